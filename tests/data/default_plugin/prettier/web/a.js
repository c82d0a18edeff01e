const a = {b:1,
  c:"x"}
