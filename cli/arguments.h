/* The arguments of one command: the words after its name, matched in the
 * order given, and the usage line that says what is wrong with them. */
#ifndef CHROMASIEVE_CLI_ARGUMENTS_H
#define CHROMASIEVE_CLI_ARGUMENTS_H

#include <stddef.h>

#include <string>
#include <vector>

/* Command-line arguments of one command: options with values, flags, and
 * positional arguments, in the order given. */
struct Args {
    std::vector<std::string> v;
    size_t i = 0;
    std::string error;

    bool done() const { return i >= v.size(); }
    /* Matches "--name VALUE" and "--name=VALUE" (and a short alias, as a
     * word of its own). A name without its value matches too, with
     * `error` saying so. */
    bool value(const char *name, const char *alias, std::string *out);
    /* Matches the word "--name" (or its alias) alone. */
    bool flag(const char *name, const char *alias);
};

/* The line for wrong arguments, "chromasieve CMD: MSG (see chromasieve CMD
 * --help)" (without CMD for the program's own), on the standard error;
 * returns the exit status for it, 2. */
int usage_error(const std::string &cmd, const std::string &msg);

#endif
