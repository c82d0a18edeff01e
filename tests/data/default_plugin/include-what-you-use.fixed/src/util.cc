/*
 * Doubles its argument and adds the size of a local string.
 */
#include "util.h"
#include <string>

int Twice(int x) {
  std::string s;
  return x * 2 + s.size();
}
