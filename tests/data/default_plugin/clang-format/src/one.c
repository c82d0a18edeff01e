/* Supplies a constant function that takes nothing and yields 1. */
int one(void) { return 1; }
