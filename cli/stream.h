/* A raw stream keyed in one process, its reading and writing on threads
 * of their own beside the rendering. */
#ifndef CHROMASIEVE_CLI_STREAM_H
#define CHROMASIEVE_CLI_STREAM_H

#include <string>

#include "key_setup.h"
#include "progress.h"
#include "source.h"

/* Keys the raw stream in one process, as described at Pipeline
 * (stream.cpp). Returns false, having done nothing, when its buffers or
 * threads cannot be had; otherwise the failure, if any, is in *failure and
 * *failed_frame. */
bool key_stream_pipelined(const KeySetup &s, int stream, Source *src, Progress *bar, std::string *failure,
                          int *failed_frame);

#endif
