/* Separable Gaussian blur of a four-channel float image: a row pass into
 * an intermediate image, then a column pass into the destination.
 *
 * Every product and every sum is rounded to single precision, the product
 * before the sum, taps in the order -rad..rad starting from 0; edges repeat
 * the edge pixel. Each output value depends only on the source and the
 * kernel, so the passes may be interleaved: row y + rad + 1 is row-passed
 * just before rows y and y + 1 are column-passed, while their rows are
 * still in cache. The row pass reads only fsrc, and only rows the column
 * pass has not yet written; the column pass reads only the intermediate;
 * so fsrc may be fdest. */
#include "blur.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "chromasieve.h"
#include "build.h"
#include "states.h"


/* Fills filter[0..2*rad] with the normalised kernel and reports its taps. */
static void makekernel(float *filter, float bfactor, int32_t rad, int32_t talk)
{
    float scale = (float)(-1.0 / ((double)bfactor * 6.28318 * (double)bfactor));
    float total = 0.0f;
    for (int32_t j = -rad; j <= rad; j++) {
        float square = (float)((int64_t)j * j); /* j * j overflows int32 beyond 46340 */
        /* the centre tap is exp(0) = 1 even when scale overflowed to -inf */
        float exponent = j == 0 ? 0.0f : square * scale;
        filter[rad + j] = (float)exp((double)exponent);
        total += filter[rad + j];
    }
    float subtotal = 0.0f;
    for (int32_t j = -rad; j <= rad; j++) {
        filter[rad + j] /= total;
        subtotal += filter[rad + j];
        if (talk >= TALK_MORE) printf("filter %d: %f...subtotal=%f\n", j, filter[rad + j], subtotal);
    }
}

/* Sizes, radius and mode that no buffer or channel can hold are treated as
 * having nothing to blur, like a zero radius. */
static bool blurrable(int32_t xo, int32_t yo, int32_t rad, int32_t bmode)
{
    if (!fitsimage(xo, yo) || rad <= 0) return false;
    if (bmode == 0 || bmode < -4 || bmode > 4) return false;
    if ((int64_t)8 * rad + 4 > INT32_MAX) return false;
    return true;
}

bool blur_open(BlurRun *b, int32_t xo, int32_t yo, float bfactor, int32_t rad, int32_t talk,
               int32_t bmode)
{
    memset(b, 0, sizeof *b);
    if (bfactor <= 0.0f || !blurrable(xo, yo, rad, bmode)) {
        if (talk) printf("no blur\n");
        return false;
    }
    if (talk) printf("\nstart blur...");
    b->temp = (float *)mallocN(16 * xo * yo, "tempbuf");
    b->filter = (float *)mallocN(8 * rad + 4, "filterbuf");
    if (!b->temp || !b->filter) {
        printf("memory allocation falure...blur aborted\n");
        if (b->temp) freeN(b->temp);
        if (b->filter) freeN(b->filter);
        return false;
    }
    if (talk >= TALK_MORE) printf("malloc ok...");
    b->rad = rad, b->talk = talk;
    b->ch = blurchannel(bmode);
    b->rowsonly = blurrowsonly(bmode);
    makekernel(b->filter, bfactor, rad, talk);
    if (talk && b->ch) printf("blur channel %d only...", b->ch);
    return true;
}

void blur_close(BlurRun *b)
{
    int32_t width = 2 * b->rad + 1;
    if (b->talk >= TALK_MORE) printf("horiz pass %dx ok...", width);
    if (b->rowsonly) {
        if (b->talk) printf("no vert blur...\n");
    } else if (b->talk >= TALK_MORE) {
        printf("vert pass %dx ok\n", width);
    }
    freeN(b->temp);
    freeN(b->filter);
}

/* ---- reference passes: whole image, pixel by pixel ---------------------- */

static void rowpass(const float *fsrc, float *fdest, float *temp, const float *filter, int32_t xo,
                    int32_t yo, int32_t rad, int32_t ch)
{
    memset(temp, 0, (size_t)16 * xo * yo);
    for (int32_t y = 0; y < yo; y++) {
        const float *srow = fsrc + (size_t)4 * y * xo;
        for (int32_t x = 0; x < xo; x++) {
            size_t p = (size_t)4 * ((size_t)y * xo + x);
            if (ch != 0) memmove(fdest + p, fsrc + p, 4 * sizeof(float));
            for (int32_t j = -rad; j <= rad; j++) {
                const float *q = srow + 4 * edgeclamp(x + j, xo);
                float w = filter[rad + j];
                if (ch == 0) {
                    for (int c = 0; c < 4; c++) temp[p + c] += q[c] * w;
                } else {
                    temp[p + ch] += q[ch] * w;
                }
            }
        }
    }
}

static void colpass(const float *temp, float *fdest, const float *filter, int32_t xo, int32_t yo,
                    int32_t rad, int32_t ch)
{
    for (int32_t y = 0; y < yo; y++) {
        for (int32_t x = 0; x < xo; x++) {
            size_t p = (size_t)4 * ((size_t)y * xo + x);
            float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int32_t j = -rad; j <= rad; j++) {
                const float *q = temp + (size_t)4 * ((size_t)edgeclamp(y + j, yo) * xo + x);
                float w = filter[rad + j];
                for (int c = 0; c < 4; c++) acc[c] += q[c] * w;
            }
            if (ch == 0) {
                for (int c = 0; c < 4; c++) fdest[p + c] = acc[c];
            } else {
                fdest[p + ch] = acc[ch];
            }
        }
    }
}

static void rowcopy(const float *temp, float *fdest, size_t n, int32_t ch)
{
    if (ch == 0) {
        memcpy(fdest, temp, n * sizeof(float));
    } else {
        for (size_t p = 0; p < n; p += 4) fdest[p + ch] = temp[p + ch];
    }
}

static void blur_reference(const BlurRun *b, float *fsrc, float *fdest, int32_t xo, int32_t yo)
{
    rowpass(fsrc, fdest, b->temp, b->filter, xo, yo, b->rad, b->ch);
    if (b->rowsonly)
        rowcopy(b->temp, fdest, (size_t)4 * xo * yo, b->ch);
    else
        colpass(b->temp, fdest, b->filter, xo, yo, b->rad, b->ch);
}

/* ---- streamed passes: row by row, vectorisable -------------------------- */

/* Row pass over rows of xo pixels of step channels: dst[step*x+c] is the
 * sum over j of src[step*clamp(x+j)+c] * w[rad+j], started from 0. Inlined
 * with a constant radius, the taps unroll and each output value keeps its
 * running sum in a register, several values at once. */
__attribute__((always_inline)) static inline void rowsum(const float *src, float *dst,
                                                          const float *w, int32_t xo, int32_t rad,
                                                          int32_t step)
{
    /* the kernel in a local copy: the stores to dst could otherwise be
     * writing it, and every tap would be loaded again for every value */
    float k[2 * BLUR_MAXROWRAD + 1];
    for (int32_t j = 0; j <= 2 * rad; j++) k[j] = w[j];
    /* interior: every tap inside the row */
    int32_t lo = rad < xo ? rad : xo, hi = xo - rad > lo ? xo - rad : lo;
    for (int32_t i = step * lo; i < step * hi; i++) {
        float acc = 0.0f;
#pragma GCC unroll 16
        for (int32_t j = -rad; j <= rad; j++) acc += src[i + step * j] * k[rad + j];
        dst[i] = acc;
    }
    /* the two ends, whose taps repeat the edge pixel */
    for (int32_t x = 0; x < xo; x++) {
        if (x == lo) x = hi;
        if (x >= xo) break;
        for (int32_t c = 0; c < step; c++) {
            float acc = 0.0f;
            for (int32_t j = -rad; j <= rad; j++) acc += src[step * edgeclamp(x + j, xo) + c] * w[rad + j];
            dst[step * x + c] = acc;
        }
    }
}

/* Column pass of n values from the 2*rad+1 rows, the same way. */
__attribute__((always_inline)) static inline void colsum(const float *const *rows, float *dst,
                                                          const float *w, int32_t n, int32_t rad)
{
    /* the kernel and the row pointers in local copies, as in rowsum */
    float k[2 * BLUR_MAXROWRAD + 1];
    const float *r[2 * BLUR_MAXROWRAD + 1];
    for (int32_t j = 0; j <= 2 * rad; j++) k[j] = w[j], r[j] = rows[j];
    /* dst is none of the rows: with eleven of them the compiler would
     * otherwise give up checking at run time */
#pragma GCC ivdep
    for (int32_t i = 0; i < n; i++) {
        float acc = 0.0f;
#pragma GCC unroll 16
        for (int32_t j = 0; j <= 2 * rad; j++) acc += r[j][i] * k[j];
        dst[i] = acc;
    }
}

/* The column pass of two consecutive rows from the 2*rad+2 rows around
 * them: dst0 from rows 0..2*rad, dst1 from rows 1..2*rad+1, each summed as
 * colsum sums it. Each row is read once for both, which halves what the
 * pass reads from the ring. */
__attribute__((always_inline)) static inline void colsum2(const float *const *rows, float *dst0,
                                                           float *dst1, const float *w, int32_t n,
                                                           int32_t rad)
{
    float k[2 * BLUR_MAXROWRAD + 1];
    const float *r[2 * BLUR_MAXROWRAD + 2];
    for (int32_t j = 0; j <= 2 * rad; j++) k[j] = w[j];
    for (int32_t j = 0; j <= 2 * rad + 1; j++) r[j] = rows[j];
#pragma GCC ivdep
    for (int32_t i = 0; i < n; i++) {
        float a0 = 0.0f, a1 = 0.0f;
        a0 += r[0][i] * k[0];
#pragma GCC unroll 16
        for (int32_t j = 1; j <= 2 * rad; j++) {
            float v = r[j][i];
            a0 += v * k[j];
            a1 += v * k[j - 1];
        }
        a1 += r[2 * rad + 1][i] * k[2 * rad];
        dst0[i] = a0;
        dst1[i] = a1;
    }
}

/* Each radius the effect uses gets its own unrolled copy. */
#define BY_RADIUS(rad, call)                                                                      \
    switch (rad) {                                                                                \
    case 1: call(1); break;                                                                       \
    case 2: call(2); break;                                                                       \
    case 3: call(3); break;                                                                       \
    case 4: call(4); break;                                                                       \
    case 5: call(5); break;                                                                       \
    default: call(rad); break;                                                                    \
    }

CS_HOT void blur_row1(const float *src, float *dst, const float *w, int32_t xo, int32_t rad)
{
#define ROW1(r) rowsum(src, dst, w, xo, r, 1)
    BY_RADIUS(rad, ROW1)
#undef ROW1
}

CS_HOT void blur_col1(const float *const *rows, float *dst, const float *w, int32_t xo, int32_t rad)
{
#define COL1(r) colsum(rows, dst, w, xo, r)
    BY_RADIUS(rad, COL1)
#undef COL1
}

CS_HOT void blur_col1x2(const float *const *rows, float *dst0, float *dst1, const float *w, int32_t xo,
                        int32_t rad)
{
#define COL1X2(r) colsum2(rows, dst0, dst1, w, xo, r)
    BY_RADIUS(rad, COL1X2)
#undef COL1X2
}

#ifndef CS_REFERENCE
/* Row pass of one row, all four channels: dst[4x+c] is the sum over
 * j = -rad..rad of src[4*clamp(x+j)+c] * w[rad+j], started from 0. */
CS_HOT static void blur_row(const float *src, float *dst, const float *w, int32_t xo, int32_t rad)
{
#define ROW4(r) rowsum(src, dst, w, xo, r, 4)
    BY_RADIUS(rad, ROW4)
#undef ROW4
}

/* Column pass of one row from the 2*rad+1 row-pass rows (already clamped
 * to the image), all four channels. */
CS_HOT static void blur_col(const float *const *rows, float *dst, const float *w, int32_t xo, int32_t rad)
{
    int32_t n = 4 * xo;
#define COL4(r) colsum(rows, dst, w, n, r)
    BY_RADIUS(rad, COL4)
#undef COL4
}

/* The column passes of two rows at once, all four channels, as
 * blur_col1x2 makes them for one. */
CS_HOT static void blur_colx2(const float *const *rows, float *dst0, float *dst1, const float *w, int32_t xo,
                              int32_t rad)
{
    int32_t n = 4 * xo;
#define COL4X2(r) colsum2(rows, dst0, dst1, w, n, r)
    BY_RADIUS(rad, COL4X2)
#undef COL4X2
}

/* Floats from one intermediate row of the ring to the next, for rows of
 * len floats, n of them followed by extra floats in room: the row rounded
 * up to whole 64-byte cache lines, then one line more at a time until the
 * stride is no multiple of 512 bytes. The column pass reads all n rows at
 * the same offset at once; at a stride that is a multiple of 4 KiB (rows
 * of all four channels of a width that is a multiple of 256 pixels, a 4K
 * frame's 3840 among them; one channel's of 1024) they would all fall
 * into one set of the 8-way level-1 data cache and evict each other on
 * every load. A stride of k lines, k no multiple of 8, puts any 16
 * consecutive rows into 16 different sets, so the ring spans the whole
 * width of the image at any width, which is not cut into vertical strips
 * (docs/performance.md has the figures). Where room cannot hold the wider
 * rows (an image hardly taller than the ring) they stay back to back. */
static size_t ringstride(size_t len, int32_t n, size_t extra, size_t room)
{
    size_t lines = (len + 15) / 16;
    while (lines % 8 == 0) lines++;
    size_t stride = 16 * lines;
    return (size_t)n * stride + extra <= room ? stride : len;
}

/* The column pass of output rows yc and, when count is 2, yc + 1 from the ring
 * of n rows; a channel alone goes through the planes. */
static void colrows(const BlurRun *b, float *fdest, int32_t xo, int32_t yo, int32_t n, size_t stride,
                    float *const *planes, int32_t yc, int32_t count)
{
    int32_t rad = b->rad, ch = b->ch;
    size_t rowlen = (size_t)4 * xo;
    const float *rows[2 * BLUR_MAXROWRAD + 2];
    for (int32_t j = 0; j <= 2 * rad + count - 1; j++)
        rows[j] = b->temp + (size_t)(edgeclamp(yc - rad + j, yo) % n) * stride;
    float *d0 = fdest + rowlen * yc, *d1 = d0 + rowlen;
    if (!ch) {
        if (count == 2)
            blur_colx2(rows, d0, d1, b->filter, xo, rad);
        else
            blur_col(rows, d0, b->filter, xo, rad);
        return;
    }
    if (count == 2)
        blur_col1x2(rows, planes[0], planes[1], b->filter, xo, rad);
    else
        blur_col1(rows, planes[0], b->filter, xo, rad);
    for (int32_t k = 0; k < count; k++) {
        float *d = k ? d1 : d0;
        for (int32_t x = 0; x < xo; x++) d[4 * x + ch] = planes[k][x];
    }
}

/* The passes interleaved row by row. The intermediate rows live in a ring
 * of 2 * rad + 2 rows at the start of temp, so they stay in cache and the
 * rest of temp is never touched; the column pass makes two rows at a time
 * as soon as their rows are in it. One channel alone goes through as a
 * plane of its own. */
static void blur_streamed(const BlurRun *b, float *fsrc, float *fdest, int32_t xo, int32_t yo)
{
    int32_t rad = b->rad, ch = b->ch;
    int32_t n = yo < 2 * rad + 2 ? yo : 2 * rad + 2;
    size_t rowlen = (size_t)4 * xo;
    size_t len = ch ? (size_t)xo : rowlen; /* floats per intermediate row */
    size_t stride = ringstride(len, n, ch ? (size_t)2 * xo : 0, (size_t)4 * xo * yo);
    /* one channel's rows, in and out */
    float *planes[2] = {b->temp + (size_t)n * stride, b->temp + (size_t)n * stride + xo};
    int32_t next = 0; /* the next row of the column pass */
    for (int32_t y = 0; y < yo + rad; y++) {
        if (y < yo) {
            const float *s = fsrc + rowlen * y;
            float *t = b->temp + (size_t)(y % n) * stride;
            if (ch) {
                if (fsrc != fdest) memcpy(fdest + rowlen * y, s, rowlen * sizeof(float));
                for (int32_t x = 0; x < xo; x++) planes[0][x] = s[4 * x + ch];
                blur_row1(planes[0], t, b->filter, xo, rad);
                if (b->rowsonly)
                    for (int32_t x = 0; x < xo; x++) fdest[rowlen * y + 4 * x + ch] = t[x];
            } else {
                blur_row(s, t, b->filter, xo, rad);
                if (b->rowsonly) memcpy(fdest + rowlen * y, t, rowlen * sizeof(float));
            }
        }
        if (b->rowsonly) continue;
        /* the last row whose rows have all been row-passed */
        int32_t ready = y - rad < yo - 1 ? y - rad : yo - 1;
        for (; next + 1 <= ready; next += 2) colrows(b, fdest, xo, yo, n, stride, planes, next, 2);
    }
    if (!b->rowsonly && next == yo - 1) colrows(b, fdest, xo, yo, n, stride, planes, next, 1);
}
#endif

extern "C" CS_EXPORT void gaussianBlur(float *fsrc, float *fdest, int32_t xo, int32_t yo,
                                       float bfactor, int32_t rad, int32_t talk, int32_t bmode)
{
    BlurRun b;
    if (!blur_open(&b, xo, yo, bfactor, rad, talk, bmode)) return;
#ifdef CS_REFERENCE
    blur_reference(&b, fsrc, fdest, xo, yo);
#else
    if (rad <= BLUR_MAXROWRAD)
        blur_streamed(&b, fsrc, fdest, xo, yo);
    else
        blur_reference(&b, fsrc, fdest, xo, yo);
#endif
    blur_close(&b);
}
