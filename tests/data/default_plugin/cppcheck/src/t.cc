// A single main works with a two-int array and a char pointer.
int main() {
  int a[2];
  a[3] = 1;
  char *p;
  return *p;
}
