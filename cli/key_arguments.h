/* The arguments of `chromasieve key` read into the setup of the run: by
 * the command itself, and by each of its workers again from the same
 * arguments. */
#ifndef CHROMASIEVE_CLI_KEY_ARGUMENTS_H
#define CHROMASIEVE_CLI_KEY_ARGUMENTS_H

#include <string>

#include "arguments.h"
#include "render/render.h"

/* What reading the arguments of `key` came to. */
enum KeyRead {
    KEY_READY,  /* the setup is complete, the plug-in loaded */
    KEY_HELP,   /* --help was asked for */
    KEY_USAGE,  /* the arguments are wrong: *msg says how */
    KEY_FAILED, /* they cannot be carried out: *msg says why */
};

/* Reads the arguments from a.i on into `s`: the options as given, the
 * rules between them, the settings applied onto the loaded plug-in's
 * defaults, and the checks of what the run will read and write, in that
 * order, so that of several wrong things the same one is always said. A
 * worker (`in_worker`) leaves out what only the command does: numbering a
 * stream from the files on disk, and saving --save-params. */
KeyRead read_key(Args &a, KeySetup &s, bool in_worker, std::string *msg);

#endif
