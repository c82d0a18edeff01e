/*
 * Defines up to twenty independent global ints, each present when its own macro is defined, so the
 * macro set chosen decides what gets compiled.
 */
#ifdef C0
int v0;
#endif
#ifdef C1
int v1;
#endif
#ifdef C2
int v2;
#endif
#ifdef C3
int v3;
#endif
#ifdef C4
int v4;
#endif
#ifdef C5
int v5;
#endif
#ifdef C6
int v6;
#endif
#ifdef C7
int v7;
#endif
#ifdef C8
int v8;
#endif
#ifdef C9
int v9;
#endif
#ifdef C10
int v10;
#endif
#ifdef C11
int v11;
#endif
#ifdef C12
int v12;
#endif
#ifdef C13
int v13;
#endif
#ifdef C14
int v14;
#endif
#ifdef C15
int v15;
#endif
#ifdef C16
int v16;
#endif
#ifdef C17
int v17;
#endif
#ifdef C18
int v18;
#endif
#ifdef C19
int v19;
#endif
