/* A plug-in of another interface version, for the host's loading errors. */
int plugin_seq_getversion(void) { return 4; }
void plugin_getinfo(void *info) { (void)info; }
