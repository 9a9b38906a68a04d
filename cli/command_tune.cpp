/* `chromasieve tune`: the tuning panel, a program of its own beside this
 * one (chromasieve-tune), so that the web server's libraries load only for
 * it. It is started with the plug-in found here, the same one `key` would
 * load; its help is its own. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "images/images.h"
#include "plugin_file.h"

int help_tune()
{
    Args a;
    a.v = {"--help"};
    return cmd_tune(a);
}

int cmd_tune(Args &a)
{
    std::string plugin, err;
    std::vector<std::string> rest;
    bool help = false;
    while (!a.done()) {
        if (a.value("--plugin", nullptr, &plugin)) {
            if (!a.error.empty()) return usage_error("tune", a.error);
            continue;
        }
        help = help || a.v[a.i] == "--help" || a.v[a.i] == "-h";
        rest.push_back(a.v[a.i++]);
    }
    std::string program = beside_program("chromasieve-tune");
    std::vector<std::string> args = {program};
    if (!help) {
        std::string path;
        struct stat st;
        if (!find_plugin(plugin, &path, &st, &err)) {
            fail_line(err);
            return 1;
        }
        args.push_back("--plugin");
        args.push_back(path);
    }
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char *> argv;
    for (std::string &s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    fail_line("cannot start " + program + ": " + strerror(errno));
    return 1;
}
