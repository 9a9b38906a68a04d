/* The setup of a run from or into a clip (video/), read by the command
 * and by each of its workers: the frames' size and path, and how the
 * output clip is encoded. */
#ifndef CHROMASIEVE_RENDER_CLIP_SETUP_H
#define CHROMASIEVE_RENDER_CLIP_SETUP_H

#include <string>

#include "key_setup.h"

/* Fills in a clip run's frame size (rw, rh), depth and path (rawfloat)
 * from the foreground clip (its frames numbered from 1 to its end unless
 * --frames says otherwise) or from the first file of the frames that go
 * into an output clip, and checks a background clip's size. With `plan`,
 * also plans the output clip (clip_line): a codec without alpha for the
 * key, or an encoder that is not there, is a mistake in the command line
 * (*mistake). False, with *err, when the run cannot be. */
bool clip_setup(KeySetup &s, bool plan, std::string *err, bool *mistake);

#endif
