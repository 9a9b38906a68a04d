/* Where the frames of a run come from: a list of frame numbers, or the
 * raw stream on the standard input. */
#ifndef CHROMASIEVE_CLI_SOURCE_H
#define CHROMASIEVE_CLI_SOURCE_H

#include <string>
#include <vector>

#include "key_setup.h"

/* Where frames come from: a list of frame numbers, or the raw stream. */
struct Source {
    const KeySetup *s;
    std::vector<int> frames;
    size_t next = 0;
    int count = 0;   /* frames read from the stream */
    std::string err; /* why the stream stopped early */
};

/* Gives the next frame of the list; false at its end. (A raw stream's
 * frames are read by key_stream, which counts them in `count`.) */
bool next_frame(Source *src, int *frame);

#endif
