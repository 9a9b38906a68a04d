/* How a raw stream's reading ended, said in one line at the end of the
 * run when the stream did not hold what was asked for. */
#ifndef CHROMASIEVE_RENDER_STREAM_END_H
#define CHROMASIEVE_RENDER_STREAM_END_H

#include "key_setup.h"
#include "source.h"

/* After a run in which no frame failed and the stream was written: says
 * on the standard error, in one line, when the stream held no frame, was
 * cut inside a frame, or held fewer or more frames than --frames A-B
 * asked for, or when the background stream ended before the standard
 * input did; `written` frames were written. Each of these fails the run
 * (returns false): the frames not there, or not read, are lost to the
 * pipeline, which must not take the run for whole. */
bool say_stream_end(const KeySetup &s, const Source &src, int written);

#endif
