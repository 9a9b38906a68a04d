/* Block-vectorised routines of the row-streamed pipeline, the same to the
 * bit as the span routines of spans.h, and the non-temporal stores that
 * write its finished rows. */
#ifndef CHROMASIEVE_FASTSPANS_H
#define CHROMASIEVE_FASTSPANS_H

#include <stddef.h>
#include <stdint.h>

#include "frame.h"

/* A work row stored as planes of Y, U, V and alpha. */
typedef struct Planes {
    float *y, *u, *v, *a;
} Planes;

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

#endif
