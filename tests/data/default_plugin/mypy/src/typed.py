def f(x: int) -> str:
    return x


reveal_type(f)
