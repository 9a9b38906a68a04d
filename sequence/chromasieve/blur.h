/* The blur's pieces, shared with the row-streamed frame pipeline. */
#ifndef CHROMASIEVE_BLUR_H
#define CHROMASIEVE_BLUR_H

#include <stdint.h>

/* The blur's edges repeat the edge pixel: tap v of a row or column of n
 * values reads value edgeclamp(v, n). */
static inline int32_t edgeclamp(int32_t v, int32_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

/* Largest radius the streamed passes take; the effect never asks more. */
#define BLUR_MAXROWRAD 16

/* Whether an image of xo x yo pixels, four floats each, fits into the
 * host allocator's int32 length: what the frame call and the blur take. */
static inline bool fitsimage(int32_t xo, int32_t yo)
{
    return xo > 0 && yo > 0 && (int64_t)xo * yo <= INT32_MAX / 16;
}

/* gaussianBlur's mode packs the channels and the passes into one number:
 * its magnitude is 1 for all four channels, or 1 + the one channel (1, 2
 * or 3) blurred alone; it is negative for both passes, positive for the
 * row pass alone. */
static inline int32_t blurmode(int32_t channel, bool rowsonly)
{
    return rowsonly ? channel + 1 : -(channel + 1);
}
/* The channel blurred alone (0: all four), of a mode within -4..4, not 0. */
static inline int32_t blurchannel(int32_t bmode) { return (bmode < 0 ? -bmode : bmode) - 1; }
static inline bool blurrowsonly(int32_t bmode) { return bmode > 0; }

/* One blur call between its opening and closing reports. */
typedef struct BlurRun {
    float *temp, *filter;
    int32_t rad, ch, talk;
    bool rowsonly;
} BlurRun;

/* Declines ("no blur"), reports, obtains "tempbuf" and "filterbuf" and
 * builds the kernel. False when there is nothing to blur or a buffer
 * could not be had; then nothing is held. */
bool blur_open(BlurRun *b, int32_t xo, int32_t yo, float bfactor, int32_t rad, int32_t talk,
               int32_t bmode);
/* Reports the passes and releases both buffers. */
void blur_close(BlurRun *b);

/* The streamed passes over one channel stored alone (a plane of xo
 * values), the same sums in the same order as the whole-image passes
 * compute for that channel. Row pass: dst[x] is the sum over j =
 * -rad..rad of src[clamp(x+j)] * w[rad+j], started from 0. Column pass of
 * one row from the 2*rad+1 row-pass rows around it (already clamped to
 * the image). */
void blur_row1(const float *src, float *dst, const float *w, int32_t xo, int32_t rad);
void blur_col1(const float *const *rows, float *dst, const float *w, int32_t xo, int32_t rad);
/* The column passes of two consecutive rows at once from the 2*rad+2
 * rows around them: dst0 from rows 0..2*rad, dst1 from rows 1..2*rad+1. */
void blur_col1x2(const float *const *rows, float *dst0, float *dst1, const float *w, int32_t xo,
                 int32_t rad);

#endif
