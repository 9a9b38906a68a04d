/* Which plug-in file the command loads, or hands on to the tuning panel:
 * the one rule every command follows. */
#ifndef CHROMASIEVE_CLI_PLUGIN_FILE_H
#define CHROMASIEVE_CLI_PLUGIN_FILE_H

#include <sys/stat.h>

#include <string>

#include "host.h"

/* The chromasieve.so built with this program ("" when unknown), as the
 * top-level help names it. */
const char *built_plugin();

/* The plug-in's path: `given` (--plugin PATH) when not empty, else
 * $CHROMASIEVE_PLUGIN when set, else chromasieve.so kept with the
 * executable (beside it, or installed in ../lib/chromasieve: beside_program)
 * when it is there, else the built plug-in when it is there, else
 * chromasieve.so beside the executable. A bare name is taken from the
 * current folder ("./name": the loader would search the library path for
 * it). On success *st is what is at the path; false, with *err, when
 * nothing is there. */
bool find_plugin(const std::string &given, std::string *path, struct stat *st, std::string *err);

/* Loads the plug-in find_plugin names, as the editor does (host_load),
 * refusing a folder; on failure *err says why. */
bool load_plugin(const std::string &given, HostPlugin *plug, std::string *err);

#endif
