/*
 * Passes 1 to Twice, since p is null, and returns the result.
 */
#include "util.h"

int main() {
  int* p = 0;
  return Twice(p == 0 ? 1 : 2);
}
