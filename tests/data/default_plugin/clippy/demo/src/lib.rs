pub fn f(x: i32) -> i32 {
    return x + 1;
}

pub fn g(a: f64) -> bool {
    a == a
}
