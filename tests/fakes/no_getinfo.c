/* A library with the version query but no registration entry. */
int plugin_seq_getversion(void) { return 5; }
