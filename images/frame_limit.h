/* The largest frame the command reads or makes. A frame of floats takes
 * 16 bytes a pixel, and the plug-in measures its buffers in int, so it
 * refuses a frame whose 16 * width * height passes INT_MAX; the command
 * holds its inputs to the same limit, so that such a frame is turned down
 * with a clear message before any reading or rendering. */
#ifndef CHROMASIEVE_IMAGES_FRAME_LIMIT_H
#define CHROMASIEVE_IMAGES_FRAME_LIMIT_H

#include <limits.h>

/* Whether a frame of sx by sy pixels is within the limit (sides above 0). */
inline bool frame_size_ok(long long sx, long long sy)
{
    return sx > 0 && sy > 0 && 16 * sx * sy <= INT_MAX;
}

#endif
