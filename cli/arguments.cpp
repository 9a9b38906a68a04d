/* Options matched from a command's table (arguments.h). */
#include "arguments.h"

#include <stdio.h>

#include "settings/settings.h"

// Walks a command's words from left to right with one cursor, i, and hands each to the table row
// that matches it. read_options tries --help first, then the rows in table order through matches,
// which consumes the word (and its value) before the row's take runs. A name lacking its value
// still counts as matched and leaves its message in error, so error has to be looked at before
// take is called. command_options turns the outcome into an exit status for the command.
bool Args::value(const char *name, const char *alias, std::string *out)
{
    const std::string &a = v[i];
    std::string n = name;
    if (a == n || (alias && a == alias)) {
        // i stays on the name here; read_options returns as soon as it sees error set, so the word
        // is not read again.
        if (i + 1 >= v.size()) {
            error = a + " needs a value";
            return true;
        }
        *out = v[i + 1];
        i += 2;
        return true;
    }
    // Comparing one character more than the name takes in the '=': for --set, the word
    // --set=ymin=0.2 gives ymin=0.2, --set= gives an empty value, and --settings does not match.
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

Option flag_option(const char *name, const char *alias, bool *on)
{
    // The lambda keeps the bare pointer, so the bool must outlive the table.
    return {name, alias, Option::FLAG, [on](const std::string &, std::string *) {
                *on = true;
                return true;
            }};
}

Option value_option(const char *name, const char *alias, std::string *into)
{
    return {name, alias, Option::VALUE, [into](const std::string &value, std::string *) {
                *into = value;
                return true;
            }};
}

/* Whether the word at a.i is `o`; if so it is consumed, with its value. */
static bool matches(Args &a, const Option &o, std::string *value)
{
    switch (o.takes) {
    case Option::FLAG:
        return a.flag(o.name, o.alias);
    case Option::VALUE:
        return a.value(o.name, o.alias, value);
    case Option::ATTACHED: {
        // A bare --name does not match here and is left for the FLAG row of that name.
        std::string prefix = std::string(o.name) + "=";
        if (a.v[a.i].compare(0, prefix.size(), prefix) != 0) return false;
        *value = a.v[a.i++].substr(prefix.size());
        return true;
    }
    }
    return false;
}

OptionsRead read_options(Args &a, const std::vector<Option> &options, std::vector<std::string> *positional,
                         std::string *msg)
{
    while (!a.done()) {
        if (a.flag("--help", "-h")) return OPTIONS_HELP;
        const Option *found = nullptr;
        std::string value;
        for (const Option &o : options)
            if (matches(a, o, &value)) {
                found = &o;
                break;
            }
        if (found) {
            if (!a.error.empty()) {
                *msg = a.error;
                return OPTIONS_WRONG;
            }
            if (!found->take(value, msg)) return OPTIONS_WRONG;
            continue;
        }
        const std::string &word = a.v[a.i];
        if (!positional) {
            *msg = "unknown argument '" + shown_value(word) + "'";
            return OPTIONS_WRONG;
        }
        if (word.size() > 1 && word[0] == '-') {
            *msg = "unknown option '" + shown_value(word) + "'";
            return OPTIONS_WRONG;
        }
        positional->push_back(a.v[a.i++]);
    }
    return OPTIONS_READ;
}

int usage_error(const std::string &cmd, const std::string &msg)
{
    fprintf(stderr, "chromasieve%s%s: %s (see chromasieve%s%s --help)\n", cmd.empty() ? "" : " ", cmd.c_str(),
            msg.c_str(), cmd.empty() ? "" : " ", cmd.c_str());
    return 2;
}

bool command_options(Args &a, const char *cmd, int (*help)(), const std::vector<Option> &options,
                     std::vector<std::string> *positional, int *status)
{
    std::string msg;
    switch (read_options(a, options, positional, &msg)) {
    case OPTIONS_HELP:
        *status = help();
        return false;
    case OPTIONS_WRONG:
        *status = usage_error(cmd, msg);
        return false;
    case OPTIONS_READ:
        break;
    }
    return true;
}
