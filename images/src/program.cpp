/* The command's own executable (program.h). */
#include "program.h"

#include <dlfcn.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#ifndef CHROMASIEVE_FILES_FROM_PROGRAM
#define CHROMASIEVE_FILES_FROM_PROGRAM "../lib/chromasieve"
#endif

static const char self_link[] = "/proc/self/exe";

/* What the link names, or "" when it cannot be read. */
static std::string link_target()
{
    char buf[PATH_MAX];
    ssize_t n = readlink(self_link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::string program_file()
{
    std::string path = link_target();
    const std::string gone = " (deleted)";
    if (path.empty() ||
        (path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0))
        return self_link;
    return path;
}

static bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string beside_program(const std::string &name)
{
    std::string path = link_target();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "./" + name;
    std::string beside = path.substr(0, slash + 1) + name;
    if (exists(beside)) return beside;
    /* the link names the file itself, symbolic links resolved, so ".."
     * from its folder is its parent folder */
    std::filesystem::path installed =
        std::filesystem::path(path.substr(0, slash + 1)) / CHROMASIEVE_FILES_FROM_PROGRAM / name;
    std::string normal = installed.lexically_normal().string();
    return exists(normal) ? normal : beside;
}

const void *load_module_table(const std::string &name, const char *symbol, void **handle, std::string *err)
{
    std::string path = beside_program(name);
    *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!*handle) {
        const char *why = dlerror();
        *err = why ? why : path + ": cannot be loaded";
        for (char &c : *err)
            if (c == '\n') c = ' ';
        return nullptr;
    }
    typedef const void *(*Entry)(void);
    Entry entry = (Entry)dlsym(*handle, symbol);
    return entry ? entry() : nullptr;
}
