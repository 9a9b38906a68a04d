/* The plug-in's path and its loading (plugin_file.h). */
#include "plugin_file.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "images/images.h"

#ifndef CHROMASIEVE_BUILT_PLUGIN
#define CHROMASIEVE_BUILT_PLUGIN ""
#endif

const char *built_plugin() { return CHROMASIEVE_BUILT_PLUGIN; }

static bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

static std::string default_plugin()
{
    const char *env = getenv("CHROMASIEVE_PLUGIN");
    if (env && *env) return env;
    /* the one kept with the program first, so that an installed command
     * loads its own plug-in even while the build it came from is there */
    std::string kept = beside_program("chromasieve.so");
    if (exists(kept)) return kept;
    if (*CHROMASIEVE_BUILT_PLUGIN && exists(CHROMASIEVE_BUILT_PLUGIN)) return CHROMASIEVE_BUILT_PLUGIN;
    return kept;
}

bool find_plugin(const std::string &given, std::string *path, struct stat *st, std::string *err)
{
    *path = given.empty() ? default_plugin() : given;
    if (path->find('/') == std::string::npos) *path = "./" + *path;
    if (stat(path->c_str(), st) != 0) {
        *err = "plug-in " + *path + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool load_plugin(const std::string &given, HostPlugin *plug, std::string *err)
{
    std::string path;
    struct stat st;
    if (!find_plugin(given, &path, &st, err)) return false;
    if (S_ISDIR(st.st_mode)) {
        *err = "plug-in " + path + ": is a folder, not a plug-in";
        return false;
    }
    return host_load(path.c_str(), plug, err);
}
