/* One frame call of the effect: its decoded parameters and buffers, and
 * the stage routines, each over a span of n pixels: the whole-frame
 * pipeline runs them over the whole frame, the row-streamed one over rows,
 * with block-vectorised versions of the hottest (fastspans.cpp). */
#ifndef CHROMASIEVE_FRAME_H
#define CHROMASIEVE_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "chromasieve.h"

typedef struct Frame {
    Cast *cast;
    int32_t talk, check, bleed;
    int32_t showchannel; /* as stored; the dispatch uses sc */
    int32_t sc;          /* display 0..5 */
    int32_t sx, sy, totpix, totop, totopf;
    int32_t bmode;
    const unsigned char *csrc;
    unsigned char *cdest;
    const float *fsrc;
    float *fdest;
    float *fwork, *fback;
    float fcol[4];
    float fbg[4]; /* the background colour in RGB, kept when fcol turns YUV */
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

/* Stage routines over spans; work, back and the other spans point at the
 * first pixel of n. */
void yuvfromfloat(const float *src, float *work, int32_t n);
void yuvfrombytes(const unsigned char *src, float *work, int32_t n);
void colorspan(const Frame *f, float *back, int32_t n);
void checkspan(float *back, int32_t n, float gy);
void secondspan(const Frame *f, int32_t first, float *back, int32_t n);
void selectspan(const Frame *f, const float *work, float *back, int32_t n);
void yuvspan(const Frame *f, const float *work, float *back, int32_t n);
void keyspan(const Frame *f, const float *work, float *back, int32_t n);
void mergespan(const float *blurred, float *back, int32_t n);
void maskspan(const float *src, float *back, int32_t n);
/* A work row stored as planes of Y, U, V and alpha. */
typedef struct Planes {
    float *y, *u, *v, *a;
} Planes;

/* Block-vectorised routines of the streamed pipeline, the same to the bit
 * as the span routines above. */
void planesfromfloat(const float *src, const Planes *p, int32_t n);
void planesfrombytes(const unsigned char *src, const Planes *p, int32_t n);
void interleave(const Planes *p, float *rgba, int32_t n);
/* keyspan from planes over the background row bg (whose alpha is 0, as
 * every background's is), into back; alpha, when
 * not null, receives the composite's alpha; keptblocks[k] says whether
 * block k of KEYBLOCK pixels kept any. Blocks that kept none are filled
 * with bg only when fill is set: otherwise they are left for the reader
 * to take from bg. */
#define KEYBLOCK 64
void keyplanes(const Frame *f, const Planes *p, const float *bg, float *back, float *alpha,
               unsigned char *keptblocks, bool fill, int32_t n);

/* The key of a byte span straight into bytes, for frames where nothing
 * else changes kept pixels: since fl2ch(fyuv2frgb) of a kept pixel is its
 * own bytes, dst's pixels become src's where the key keeps them and bg's
 * elsewhere. dst is written with non-temporal stores, which streamdone
 * orders once the frame is written. */
void keybytes(const Frame *f, const unsigned char *src, const unsigned char *bg, unsigned char *dst,
              int32_t n);
/* fl2ch of a composite row laid over a colour or checkerboard whose bytes
 * are bgbytes: the blocks where the key kept nothing are its bytes already. */
void compbytes(const float *comp, const unsigned char *keptblocks, const unsigned char *bgbytes,
               unsigned char *dst, int32_t n);
/* Orders the frame's non-temporal stores before whatever follows it. */
void streamdone(void);
/* len bytes from src to dst, which is on 16 bytes, with non-temporal
 * stores. */
void streamrow(void *dst, const void *src, size_t len);

/* The checkerboard's grey at the start of row y. */
float checkrowgrey(int32_t y);

/* Whether the work image has room for the streamed pipeline's rows. */
bool streamable(const Frame *f);
/* Runs stages 4 to 12's pixel work row by row. */
void stream_frame(Frame *f);

#endif
