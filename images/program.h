/* The command's own executable: its file, to start workers from, and the
 * files kept beside it (the plug-in, the image module). */
#ifndef CHROMASIEVE_IMAGES_PROGRAM_H
#define CHROMASIEVE_IMAGES_PROGRAM_H

#include <string>

/* This program's file, to run it again. Read from /proc/self/exe rather
 * than running that link itself, because under a tool that runs the
 * program (valgrind) the link is the tool. When the file has been
 * replaced since this process started (a rebuild), the link still
 * reaches this process's own image, so then "/proc/self/exe" is given. */
std::string program_file();

/* The path of `name` in the folder of this program's file (not of a tool
 * running it); "./name" when the folder cannot be read. */
std::string beside_program(const std::string &name);

#endif
