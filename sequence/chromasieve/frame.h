/* One frame call of the effect: its decoded parameters and buffers, as
 * the stages (chromasieve.cpp) decide them and the pixel routines over
 * spans (spans.h), the whole frame (wholeframe.h) and rows (rows.h) read
 * them. */
#ifndef CHROMASIEVE_FRAME_H
#define CHROMASIEVE_FRAME_H

#include <stdint.h>

#include "chromasieve.h"
#include "states.h"

/* The rows either side the DV pre-filter's blur reads, and the largest
 * radius of the edge softening's, which the panel offers. */
#define DV_RADIUS 2
#define EDGE_MAXRADIUS 5

/* Which stages a frame's display runs, and along which path its pixels
 * go: decided once, when the frame is decoded, from the parameters. The
 * stages, the whole-frame pixel work and the row-streamed pipeline all
 * read it. */
typedef struct DisplayPlan {
    int32_t display;    /* SHOW_*; a selector outside them shows the composite */
    bool keyed;         /* the key composited over the background: the
                         * composite and the matte */
    bool matte;         /* the composite's alpha shown as grey */
    bool edge;          /* the composite's edge softened: keyed with edgeblur on */
    int32_t edgeradius; /* its radius; 0 when not softened */
    int32_t channel;    /* the Y, U and V displays: the work image's channel shown */
    bool dvfilter;      /* the DV 4:1:1 pre-filter smooths U and V */
    bool streamed;      /* the pixels go row by row (rows.h) once the stages
                         * have reported, not through the whole frame */
} DisplayPlan;

typedef struct Frame {
    Cast *cast;
    int32_t talk, check, bleed; /* the three-state selectors' states */
    int32_t showchannel; /* as stored; the plan holds the display shown */
    DisplayPlan plan;
    int32_t sx, sy;
    int32_t pixels;     /* sx * sy */
    int32_t values;     /* four per pixel: also a byte image's length in bytes */
    int32_t floatbytes; /* a float image's length in bytes */
    const unsigned char *csrc;
    unsigned char *cdest;
    const float *fsrc;
    float *fdest;
    float *fwork, *fback;
    float bgrgb[4]; /* the background colour */
    float bgyuv[4]; /* the same in YUV */
    ImBuf *ibuf2; /* the usable second input when check is BACKGROUND_SECOND */

    /* When the pixels are streamed, the stages only report, allocate and
     * decide, and note here what the blurs they would have run are. */
    bool dvfilteredu, dvfilteredv;      /* DV pre-filter of U, of V obtained its buffers */
    float dvkernel[2 * DV_RADIUS + 1];  /* its kernel */
    bool edgeblurred;                   /* edge softening blurred */
    float edgekernel[2 * EDGE_MAXRADIUS + 1]; /* its kernel */
} Frame;

/* The edge blur's radius: a corrupted block's is held to what the panel
 * offers. */
static inline int32_t edgeradius(const Cast *c)
{
    return c->erad < 0 ? 0 : (c->erad > EDGE_MAXRADIUS ? EDGE_MAXRADIUS : c->erad);
}

#endif
