export default [{rules: {semi: "error", "no-unused-vars": "warn"}}];
