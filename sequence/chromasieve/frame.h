/* One frame call of the effect: its decoded parameters and buffers, as
 * the stages (chromasieve.cpp) decide them and the pixel routines over
 * spans (spans.h) and rows (rows.h) read them. */
#ifndef CHROMASIEVE_FRAME_H
#define CHROMASIEVE_FRAME_H

#include <stdint.h>

#include "chromasieve.h"

typedef struct Frame {
    Cast *cast;
    int32_t talk, check, bleed;
    int32_t showchannel; /* as stored; the dispatch uses sc */
    int32_t sc;          /* display 0..5 */
    int32_t sx, sy, totpix, totop, totopf;
    const unsigned char *csrc;
    unsigned char *cdest;
    const float *fsrc;
    float *fdest;
    float *fwork, *fback;
    float bgrgb[4]; /* the background colour */
    float bgyuv[4]; /* the same in YUV */
    ImBuf *ibuf2; /* the usable second input when check is 2 */

    /* Set when the pixels are left to the row-streamed pipeline: the
     * stages then only report, allocate and decide, and note here what
     * the blurs they would have run are. */
    bool streamed;
    bool dvu, dvv;    /* DV pre-filter of U, of V obtained its buffers */
    float dvk[5];     /* its kernel */
    bool edge;        /* edge softening blurred */
    int32_t erad;     /* with this radius */
    float ek[11];     /* and this kernel */
} Frame;

/* The edge blur's radius: a corrupted block's is held to what the panel
 * offers. */
static inline int32_t edgeradius(const Cast *c)
{
    return c->erad < 0 ? 0 : (c->erad > 5 ? 5 : c->erad);
}

#endif
