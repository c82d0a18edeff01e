/*
 * The pointer is null, so main returns the result of Twice(1).
 */
#include "util.h"

int main() {
  int* p = nullptr;
  return Twice(p == nullptr ? 1 : 2);
}
