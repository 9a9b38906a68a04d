/* The commands of chromasieve: the table that main dispatches on and the
 * top-level help lists, one row per command, each defined in a file of its
 * own (command_NAME.cpp). */
#ifndef CHROMASIEVE_CLI_COMMANDS_H
#define CHROMASIEVE_CLI_COMMANDS_H

#include <stdio.h>

#include <string>

#include "arguments.h"
#include "render/render.h"

/* One command. `help` prints its help on the standard output (for
 * `chromasieve NAME --help` and `chromasieve help NAME`) and returns the
 * exit status; `run` runs it on the arguments from a.i on (the word after
 * its name). */
struct Command {
    const char *name;
    const char *summary; /* its line in the top-level help; nullptr: not listed */
    int (*help)();       /* nullptr: none of its own (the top-level help) */
    int (*run)(Args &a);
};

int help_info();
int cmd_info(Args &a);
int help_key();
int cmd_key(Args &a);
int cmd_worker(Args &a);
int help_sample();
int cmd_sample(Args &a);
int help_suggest();
int cmd_suggest(Args &a);
int help_tune();
int cmd_tune(Args &a);

/* In the order the top-level help lists them. (Static: the worker's name
 * is a constant of each file that includes workers.h.) */
static const Command commands[] = {
    {"info", "show the plug-in's parameters: names, kinds, defaults, bounds", help_info, cmd_info},
    {"key", "key an image, a numbered sequence or a raw video stream", help_key, cmd_key},
    {"sample", "write the built-in green-screen sample frame", help_sample, cmd_sample},
    {"suggest", "find the backing of a shot and the key box that removes it", help_suggest, cmd_suggest},
    {"tune", "a live tuning panel for a shot in the browser", help_tune, cmd_tune},
    /* started by `key --jobs N` (workers.h), for no person to type */
    {worker_command, nullptr, nullptr, cmd_worker},
};

/* The line a command ends with when it cannot do what it was asked. */
inline void fail_line(const std::string &msg) { fprintf(stderr, "chromasieve: %s\n", msg.c_str()); }

#endif
