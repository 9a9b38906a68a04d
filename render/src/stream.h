/* A raw stream keyed in this process or in worker processes, its reading
 * and writing on threads of their own beside the keying. */
#ifndef CHROMASIEVE_RENDER_STREAM_H
#define CHROMASIEVE_RENDER_STREAM_H

#include <string>

#include "key_setup.h"
#include "progress.h"
#include "source.h"

struct ClipEnds;

/* Keys the raw stream from the standard input to `stream` with `njobs`
 * jobs (1: in this process), as described in stream.cpp; or, with `clip`,
 * the frames read from a clip (or files) and written into a clip (or
 * files) by its routines (clip_run.h), `stream` unused. Returns false,
 * having done nothing, when its buffers, threads or workers cannot be
 * had, with *failure saying why; otherwise the failure, if any, is in
 * *failure and *failed_frame (0 when it is no frame's), how the input
 * ended in *src (the frames read, where it was cut, whether it went on
 * past --frames A-B), and the number of frames written in *written. */
bool key_stream(const KeySetup &s, int njobs, int stream, Source *src, Progress *bar, std::string *failure,
                int *failed_frame, int *written, ClipEnds *clip = nullptr);

#endif
