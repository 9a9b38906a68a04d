/* The rule between a run's output names and its input names, checked
 * before any frame is keyed: no frame's output may be another frame's
 * input, and a frame's own input only with --overwrite-input. */
#ifndef CHROMASIEVE_RENDER_OUTPUT_NAMES_H
#define CHROMASIEVE_RENDER_OUTPUT_NAMES_H

#include <string>

#include "key_setup.h"

/* What checking the names came to. */
enum NamesCheck {
    NAMES_APART,       /* no output is an input that the run reads */
    NAMES_OWN_INPUT,   /* a frame's output is its own input, without --overwrite-input */
    NAMES_OTHER_INPUT, /* a frame's output is another frame's input: a usage mistake */
};

/* Compares the output name of every frame of --frames with every input
 * name of the run (the foreground's, the background's and the clean
 * plate's, a still being the input of every frame) as files: the same path once the folders are
 * resolved (links, `..`), or, for files that are there, the same file
 * (hard and symbolic links). Says the first output that is an input in
 * *msg. A raw stream has no names and is always apart. */
NamesCheck check_output_names(const KeySetup &s, std::string *msg);

#endif
