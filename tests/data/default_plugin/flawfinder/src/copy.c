/*
 * Copies a C string, terminator included, into a buffer the caller owns.
 */
#include <string.h>
void f(char *d, char *s) { strcpy(d, s); }
