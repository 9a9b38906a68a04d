/* Forced into every plug-in unit of the fuzz build (-include).
 *
 * The plug-in builds its hot loops twice with target_clones (AVX2 and
 * baseline) and lets the loader pick one. clang 14 names the dispatcher of
 * such a function "f.ifunc" instead of "f", so a call from another unit
 * finds no "f" and the link fails. Here the attribute's name expands to
 * nothing: each loop is built once, from the same source. */
#define target_clones(...)
