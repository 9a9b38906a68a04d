/* The first frame of a raw stream read ahead of the run, for a choice
 * made from it before the run starts (key --auto). */
#ifndef CHROMASIEVE_RENDER_STREAM_HEAD_H
#define CHROMASIEVE_RENDER_STREAM_HEAD_H

#include <string>

#include "images/images.h"
#include "key_setup.h"

/* Reads the stream's first frame (standard input, s.rw by s.rh, bytes or
 * floats as s.rawfloat says) into `frame`. From a pipe its bytes are then
 * held in s.stream_head, which the stream's reader starts with; a regular
 * file is read in place and its offset left where it was. False, with
 * *err, when the stream ends before the frame is whole. */
bool read_stream_head(KeySetup &s, Picture *frame, std::string *err);

#endif
