/* Frame-sized blocks an instance keeps from one frame to the next, so
 * that a stream of frames does not map fresh pages for every frame (the
 * C library returns large blocks to the system on release). */
#ifndef CHROMASIEVE_FREI0R_ALLOC_H
#define CHROMASIEVE_FREI0R_ALLOC_H

struct FrameBlocks;

/* An empty set of kept blocks, or null without memory (then nothing is kept). */
FrameBlocks *blocks_new();
/* Releases the kept blocks and the set. */
void blocks_free(FrameBlocks *b);

/* While a frame renders on this thread, mallocN and freeN keep and reuse
 * frame-sized blocks in b; blocks_enter(nullptr) ends that. An instance is
 * used by one thread at a time, so b is never used by two at once. */
void blocks_enter(FrameBlocks *b);

#endif
