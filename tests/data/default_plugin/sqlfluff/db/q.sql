SELECT a from t
