/* The arguments of one command: the words after its name, matched against
 * a table of the options the command takes, in the order given, and the
 * usage line that says what is wrong with them. */
#ifndef CHROMASIEVE_CLI_ARGUMENTS_H
#define CHROMASIEVE_CLI_ARGUMENTS_H

#include <stddef.h>

#include <functional>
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

/* One option of a command's table. `take` is given the option's value
 * (empty for a flag); it returns false, with the usage message in *msg,
 * when the value is wrong. */
struct Option {
    enum Takes {
        FLAG,     /* --name (or its alias) */
        VALUE,    /* --name VALUE or --name=VALUE (or the alias and VALUE) */
        ATTACHED, /* only --name=VALUE (beside a FLAG of the same name) */
    };
    const char *name;
    const char *alias; /* a short form, or nullptr */
    Takes takes;
    std::function<bool(const std::string &value, std::string *msg)> take;
};

/* A flag that sets *on, and an option whose value goes to *into (the last
 * given wins). */
Option flag_option(const char *name, const char *alias, bool *on);
Option value_option(const char *name, const char *alias, std::string *into);

/* What reading a command's options came to. */
enum OptionsRead {
    OPTIONS_READ,  /* every argument taken */
    OPTIONS_HELP,  /* --help (-h) came before anything wrong */
    OPTIONS_WRONG, /* *msg says what is wrong */
};

/* Reads the arguments from a.i on against `options`, stopping at the first
 * wrong one. A word no option matches is a positional argument when
 * `positional` is given and the word is not an option ("-" alone is not),
 * else it is wrong: "unknown option 'X'" beside positional arguments,
 * "unknown argument 'X'" for a command that takes none. */
OptionsRead read_options(Args &a, const std::vector<Option> &options, std::vector<std::string> *positional,
                         std::string *msg);

/* read_options for a command that answers --help with its help and wrong
 * arguments with their usage line: false when the command ends there, with
 * *status its exit status (help's, or 2). */
bool command_options(Args &a, const char *cmd, int (*help)(), const std::vector<Option> &options,
                     std::vector<std::string> *positional, int *status);

/* The line for wrong arguments, "chromasieve CMD: MSG (see chromasieve CMD
 * --help)" (without CMD for the program's own), on the standard error;
 * returns the exit status for it, 2. */
int usage_error(const std::string &cmd, const std::string &msg);

#endif
