/* The effect's pixel rules, each written once: the key box, the green
 * spill and its respill, the edge merge's bounds, the grey displays and
 * the checkerboard. The whole-frame stages (spans.cpp) and the streamed,
 * block-vectorised ones (rows.cpp, fastspans.cpp) both call these, so the
 * two paths cannot drift apart. Each routine is inline and works on single
 * values, with no branch where a select does: inside the block loops the
 * compiler still runs them several pixels at a time. */
#ifndef CHROMASIEVE_RULES_H
#define CHROMASIEVE_RULES_H

#include <stdint.h>
#include <string.h>

#include "chromasieve.h"

/* flag (0 or 1) ? a : b, by the bits, so the compiler sees no branch. */
static inline float pick(int32_t flag, float a, float b)
{
    uint32_t ua, ub, mask = (uint32_t)-flag;
    memcpy(&ua, &a, 4);
    memcpy(&ub, &b, 4);
    ua = (ua & mask) | (ub & ~mask);
    memcpy(&a, &ua, 4);
    return a;
}

/* ---- the key --------------------------------------------------------------- */

/* Whether luminance y and chroma u, v lie outside the box: at or below
 * ymin, at or above ymax, at or above either chroma bound; 0 or 1. A bound
 * that is NaN lets nothing out. */
static inline int32_t outsidebox(float y, float u, float v, float ymin, float ymax, float uclip,
                                 float vclip)
{
    return (y <= ymin) | (y >= ymax) | (u >= uclip) | (v >= vclip);
}

/* 1 when the selection is inverted: the key keeps the box's inside. */
static inline int32_t inverted(const Cast *c) { return c->doit[1] != 0; }

/* Whether the key keeps a pixel of YUV y, u, v and alpha a, 0 or 1: the
 * pixels outside the block's box (inside when inverted), never one of
 * alpha 0. */
static inline int32_t keeps(const Cast *c, float y, float u, float v, float a)
{
    return (a != 0.0f) & (outsidebox(y, u, v, c->ymin, c->ymax, c->uclip, c->vclip) ^ inverted(c));
}

/* ---- green spill ----------------------------------------------------------- */

/* The ranks of a kept pixel's channels, 0 the smallest: ties put red
 * above green and green above blue. */
static inline void spillranks(float r, float g, float b, int32_t *ri, int32_t *gi, int32_t *bi)
{
    int32_t c1 = g > r, c2 = b > r, c3 = b > g;
    *ri = 2 - c1 - c2, *gi = c1 + 1 - c3, *bi = c2 + c3;
}

/* The channel of rank k: of those that have it, the last of red, green,
 * blue; 0 when none has. */
static inline float ranked(int32_t k, int32_t ri, int32_t gi, int32_t bi, float r, float g, float b)
{
    float x = ri == k ? r : 0.0f;
    x = gi == k ? g : x;
    return bi == k ? b : x;
}

/* The spill: green's excess over the mean of the two smallest channels
 * lo and mid, times the reduction factor tg. */
static inline float spillamount(float g, float lo, float mid, float tg) { return (g - (mid + lo) / 2.0f) * tg; }

/* Green loses the spill ft where it is above the smallest channel lo;
 * elsewhere it stays (g - 0 is g). */
static inline int32_t spillsgreen(float g, float lo) { return g > lo; }
static inline float despilled(float g, int32_t spills, float ft) { return g - pick(spills, ft, 0.0f); }

/* The respill of the reduced pixel's YUV by the spill ft. spill+ moves it
 * towards the background colour's by (bg - v) * ft, the luminance from the
 * unreduced foreground's yw by twice that; the manual respill adds the
 * block's offset times ft, the luminance again to yw. */
static inline float respilly(float yw, float bgy, float ft) { return yw + ((bgy - yw) * ft) * 2.0f; }
static inline float respillc(float v, float bgv, float ft) { return v + (bgv - v) * ft; }
static inline float respilladj(float v, float adj, float ft) { return v + adj * ft; }

/* ---- the edge merge -------------------------------------------------------- */

/* Whether the merge takes an edge-blurred pixel: its blurred alpha a, in
 * double precision, strictly between 0.05 and 0.95; 0 or 1. Computed as
 * the same test in single precision, so that it vectorises: against the
 * float nearest each bound, and whether the bound itself lies above or
 * below that float. */
static inline int32_t mergetakes(float a)
{
    const float lo = (float)0.05, hi = (float)0.95;
    const int32_t loin = (double)lo > 0.05, hiin = (double)hi < 0.95;
    int32_t above = loin ? a >= lo : a > lo, below = hiin ? a <= hi : a < hi;
    return above & below;
}

/* ---- displays ---------------------------------------------------------------- */

/* Displays 2 to 5 show one value as grey, alpha included. */
static inline void greypixel(float *px, float v) { px[0] = v, px[1] = v, px[2] = v, px[3] = v; }

/* ---- the checkerboard ---------------------------------------------------------- */

/* Squares of CHECKSIZE pixels, each row band's and each square's grey the
 * previous one's checkflip; the first row band's is checkflip(0.333),
 * and each row starts on the flip of its band's, so the top left square is
 * the darker. */
#define CHECKSIZE 8
static inline float checkflip(float g) { return 1.0f - g; }

/* The grey before the first square of row y. */
static inline float checkrowgrey(int32_t y)
{
    float gy = 0.333f;
    for (int32_t r = 0; r <= y; r += CHECKSIZE) gy = checkflip(gy);
    return gy;
}

/* Which of the two kinds of row band row y is in, 0 or 1. */
static inline int32_t checkband(int32_t y) { return (y / CHECKSIZE) % 2; }

#endif
