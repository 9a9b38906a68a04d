/* Options matched in the arguments of a command (arguments.h). */
#include "arguments.h"

#include <stdio.h>

bool Args::value(const char *name, const char *alias, std::string *out)
{
    const std::string &a = v[i];
    std::string n = name;
    if (a == n || (alias && a == alias)) {
        if (i + 1 >= v.size()) {
            error = a + " needs a value";
            return true;
        }
        *out = v[i + 1];
        i += 2;
        return true;
    }
    if (a.compare(0, n.size() + 1, n + "=") == 0) {
        *out = a.substr(n.size() + 1);
        i++;
        return true;
    }
    return false;
}

bool Args::flag(const char *name, const char *alias)
{
    if (v[i] == name || (alias && v[i] == alias)) {
        i++;
        return true;
    }
    return false;
}

int usage_error(const std::string &cmd, const std::string &msg)
{
    fprintf(stderr, "chromasieve%s%s: %s (see chromasieve%s%s --help)\n", cmd.empty() ? "" : " ", cmd.c_str(),
            msg.c_str(), cmd.empty() ? "" : " ", cmd.c_str());
    return 2;
}
