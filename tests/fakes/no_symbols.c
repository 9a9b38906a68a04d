/* A shared library that is no plug-in at all. */
int not_a_plugin(void) { return 0; }
