/* The setup of a run from or into a clip (video/), read by the command
 * and by each of its workers: the frames' size and path, and how the
 * output clip is encoded. */
#ifndef CHROMASIEVE_RENDER_CLIP_SETUP_H
#define CHROMASIEVE_RENDER_CLIP_SETUP_H

#include <string>
#include <vector>

#include "key_setup.h"

/* Fills in a clip run's frame size (rw, rh), depth and path (rawfloat)
 * from the foreground clip (its frames numbered from 1 to its end unless
 * --frames says otherwise) or from the first file of the frames that go
 * into an output clip, and checks a background clip's size. With `plan`,
 * also plans the output clip (clip_line): a codec without alpha for the
 * key, or an encoder that is not there, is a mistake in the command line
 * (*mistake). False, with *err, when the run cannot be. */
bool clip_setup(KeySetup &s, bool plan, std::string *err, bool *mistake);

/* The frame size, depth and path alone, as clip_setup fills them in,
 * without its checks of the background and the output: for a look at the
 * run's frames before it is set up (key --auto). */
bool clip_frame_shape(KeySetup &s, std::string *err);

/* The first `count` frames of a clip run from s.first (set up by
 * clip_frame_shape or clip_setup), read as the run's reader reads them,
 * one after another into *frames: *whole of them, fewer where the clip or
 * the sequence ends or a frame cannot be read. */
void clip_first_frames(const KeySetup &s, int count, std::vector<unsigned char> *frames, int *whole);

#endif
