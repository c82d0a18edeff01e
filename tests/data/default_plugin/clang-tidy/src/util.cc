/*
 * Doubles an int, defining the function that callers reach through util.h.
 */
#include "util.h"

int Twice(int x) { return x * 2; }
