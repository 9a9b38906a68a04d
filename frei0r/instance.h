/* One frei0r instance of the effect: its frame size and its parameters.
 * An instance is used by one thread at a time; instances share nothing
 * that a frame writes, so several may render at once. */
#ifndef CHROMASIEVE_FREI0R_INSTANCE_H
#define CHROMASIEVE_FREI0R_INSTANCE_H

#include <stdint.h>

#include "parameters.h"

struct FrameBlocks;

struct Instance {
    int32_t width, height;
    Values values;
    FrameBlocks *blocks; /* the frame routine's buffers, kept for the next frame */
};

/* A new instance for frames of width x height with the defaults, or null
 * (said on standard error) for a size the effect cannot take. */
Instance *instance_new(unsigned width, unsigned height, bool mixer);
void instance_free(Instance *in);

/* Keys the RGBA frame fg into out, over the frame bg when there is one and
 * the background is the second input. out may be the same memory as fg
 * or bg. */
void instance_render(const Instance *in, const uint32_t *fg, const uint32_t *bg, uint32_t *out);

#endif
