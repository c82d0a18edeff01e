/* Doubles an int; a result beyond int's range is undefined behaviour. */
int twice(int x) {
return 2*x;
}
