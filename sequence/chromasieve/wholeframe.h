/* The whole-frame pipeline: a frame's pixel work in passes over the whole
 * frame, in the three steps its blurs separate. The stages (chromasieve.cpp)
 * report, allocate and decide around them and run the blurs in between. */
#ifndef CHROMASIEVE_WHOLEFRAME_H
#define CHROMASIEVE_WHOLEFRAME_H

#include "frame.h"

/* Before the DV pre-filter: the foreground to YUV in the work image, then
 * the background laid into the composite. */
void whole_lay(const Frame *f);
/* Between the blurs: the display of the work image, or the key over the
 * background and, for the edge softening, the composite copied into the
 * work image to be blurred. */
void whole_display(const Frame *f);
/* After the edge softening: the matte, or the softened edge merged into
 * the composite; then a byte output gets the composite as bytes. */
void whole_finish(const Frame *f);

#endif
