pub async fn f(){let x=1;}
