/* The command's own executable: its file, to start workers from, and the
 * files kept with it (the plug-in, the image module, the panel). */
#ifndef CHROMASIEVE_IMAGES_PROGRAM_H
#define CHROMASIEVE_IMAGES_PROGRAM_H

#include <string>

/* This program's file, to run it again. Read from /proc/self/exe rather
 * than running that link itself, because under a tool that runs the
 * program (valgrind) the link is the tool. When the file has been
 * replaced since this process started (a rebuild), the link still
 * reaches this process's own image, so then "/proc/self/exe" is given. */
std::string program_file();

/* The path of `name`, one of the files kept with this program (the
 * plug-in, a module, the panel's program), from the folder of this
 * program's file (not of a tool running it): beside it, as in the build
 * tree; else, when it is there, in the folder `cmake --install` puts them
 * in, lib/chromasieve beside the program's bin, so that an installed
 * command finds them wherever its prefix is moved. When neither holds it,
 * the path beside the program, to name in a message; "./name" when the
 * folder cannot be read. */
std::string beside_program(const std::string &name);

/* Loads the module `name` kept with this program (beside_program) and
 * calls its entry point `symbol`, which gives the module's table: the
 * table, with the module's handle in *handle (kept loaded for the life of
 * the process, or closed by a caller that refuses the table). Null when
 * it cannot be loaded, *handle null and *err the loader's one line; null
 * with *handle set when it has no such entry point. */
const void *load_module_table(const std::string &name, const char *symbol, void **handle, std::string *err);

#endif
