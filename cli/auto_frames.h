/* The first frame of a run whose frames are steadied (--temporal), as its
 * key will see it: what `key --auto` finds its key on. */
#ifndef CHROMASIEVE_CLI_AUTO_FRAMES_H
#define CHROMASIEVE_CLI_AUTO_FRAMES_H

#include <string>

#include "images/images.h"
#include "render/render.h"

/* The run's first frame (s.first) steadied across the neighbours the run
 * gives it, with s.temporal_with, in the encoding `cs` the key works in:
 * a sequence keyed into files takes the files beside it; a raw stream
 * (read ahead into s.stream_head, which the run's reader then starts
 * with), a clip or a sequence keyed into a clip take the run's next
 * frames within reach. False, with the line to say in *err, when the
 * first frame cannot be read. */
bool steadied_first_frame(KeySetup &s, ColourSpace cs, Picture *pic, std::string *err);

#endif
