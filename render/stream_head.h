/* The first frames of a raw stream read ahead of the run, for a choice
 * made from them before the run starts (key --auto). */
#ifndef CHROMASIEVE_RENDER_STREAM_HEAD_H
#define CHROMASIEVE_RENDER_STREAM_HEAD_H

#include <string>
#include <vector>

#include "images/images.h"
#include "key_setup.h"

/* Reads the stream's first `count` frames (standard input, s.rw by s.rh,
 * bytes or floats as s.rawfloat says), fewer where it ends first, and
 * returns them, whole frames one after another, *whole of them. From a
 * pipe they are held in s.stream_head (with the part of a frame where the
 * stream ended, if it did), which the stream's reader starts with; a
 * regular file is read in place into `copy`, its offset left where it
 * was. Null, with *err, when the stream ends before its first frame is
 * whole. */
const unsigned char *read_stream_frames(KeySetup &s, int count, std::vector<unsigned char> *copy, int *whole,
                                        std::string *err);

/* The stream's first frame (read_stream_frames of one) as a picture. */
bool read_stream_head(KeySetup &s, Picture *frame, std::string *err);

#endif
