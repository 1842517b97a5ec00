/* A library for the loader's tests: one symbol of its own, and one call
   to a function that no library defines (binding it fails at RTLD_NOW). */
int zorv_loader_fixture_answer(void) { return 42; }

#ifdef WITH_UNRESOLVED
extern int zorv_function_nobody_defines(void);
int zorv_loader_fixture_unresolved(void) { return zorv_function_nobody_defines(); }
#endif
