pub fn f(x: i32) -> i32 {
    x + 1
}

pub fn g(a: f64) -> bool {
    a == a
}
