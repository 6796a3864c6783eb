/* A shared library that is no driver: the loader must refuse it. */
int not_a_driver(void) { return 0; }
