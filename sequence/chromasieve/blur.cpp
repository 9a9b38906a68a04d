/* Separable Gaussian blur of a four-channel float image: a row pass into a
 * zeroed intermediate image, then a column pass into the destination.
 *
 * Every product and every sum is rounded to single precision, the product
 * before the sum, taps in the order -rad..rad; edges repeat the edge pixel.
 * The row pass reads only fsrc and the column pass only the intermediate,
 * so fsrc may be fdest. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "chromasieve.h"

#define CS_EXPORT __attribute__((visibility("default")))

static inline int32_t clampi(int32_t v, int32_t hi)
{
    return v < 0 ? 0 : (v > hi ? hi : v);
}

/* Fills filter[0..2*rad] with the normalised kernel. */
static void makekernel(float *filter, float bfactor, int32_t rad, int32_t talk)
{
    float k = (float)(-1.0 / ((double)bfactor * 6.28318 * (double)bfactor));
    float t = 0.0f;
    for (int32_t j = -rad; j <= rad; j++) {
        float jj = (float)((int64_t)j * j); /* j * j overflows int32 beyond 46340 */
        /* the centre tap is exp(0) = 1 even when k overflowed to -inf */
        float e = j == 0 ? 0.0f : jj * k;
        filter[rad + j] = (float)exp((double)e);
        t += filter[rad + j];
    }
    float sub = 0.0f;
    for (int32_t j = -rad; j <= rad; j++) {
        filter[rad + j] /= t;
        sub += filter[rad + j];
        if (talk > 1) printf("filter %d: %f...subtotal=%f\n", j, filter[rad + j], sub);
    }
}

static void rowpass(const float *fsrc, float *fdest, float *temp, const float *filter, int32_t xo,
                    int32_t yo, int32_t rad, int32_t ch)
{
    for (int32_t y = 0; y < yo; y++) {
        const float *srow = fsrc + (size_t)4 * y * xo;
        for (int32_t x = 0; x < xo; x++) {
            size_t p = (size_t)4 * ((size_t)y * xo + x);
            if (ch != 0) memmove(fdest + p, fsrc + p, 4 * sizeof(float));
            for (int32_t j = -rad; j <= rad; j++) {
                const float *q = srow + 4 * clampi(x + j, xo - 1);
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
                const float *q = temp + (size_t)4 * ((size_t)clampi(y + j, yo - 1) * xo + x);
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

/* Sizes, radius and mode that no buffer or channel can hold are treated as
 * having nothing to blur, like a zero radius. */
static bool blurrable(int32_t xo, int32_t yo, int32_t rad, int32_t bmode)
{
    if (xo <= 0 || yo <= 0 || rad <= 0) return false;
    if (bmode == 0 || bmode < -4 || bmode > 4) return false;
    if ((int64_t)xo * yo > INT32_MAX / 16) return false;
    if ((int64_t)8 * rad + 4 > INT32_MAX) return false;
    return true;
}

extern "C" CS_EXPORT void gaussianBlur(float *fsrc, float *fdest, int32_t xo, int32_t yo,
                                       float bfactor, int32_t rad, int32_t talk, int32_t bmode)
{
    if (bfactor <= 0.0f || !blurrable(xo, yo, rad, bmode)) {
        if (talk) printf("no blur\n");
        return;
    }
    if (talk) printf("\nstart blur...");

    int32_t totopf = 16 * xo * yo;
    float *temp = (float *)mallocN(totopf, "tempbuf");
    float *filter = (float *)mallocN(8 * rad + 4, "filterbuf");
    if (!temp || !filter) {
        printf("memory allocation falure...blur aborted\n");
        if (temp) freeN(temp);
        if (filter) freeN(filter);
        return;
    }
    if (talk > 1) printf("malloc ok...");
    memset(temp, 0, (size_t)totopf);

    makekernel(filter, bfactor, rad, talk);

    int32_t ch = (bmode < 0 ? -bmode : bmode) - 1;
    if (talk && ch) printf("blur channel %d only...", ch);

    rowpass(fsrc, fdest, temp, filter, xo, yo, rad, ch);
    if (talk > 1) printf("horiz pass %dx ok...", 2 * rad + 1);

    if (bmode > 0) {
        size_t n = (size_t)4 * xo * yo;
        if (ch == 0) {
            memcpy(fdest, temp, n * sizeof(float));
        } else {
            for (size_t p = 0; p < n; p += 4) fdest[p + ch] = temp[p + ch];
        }
        if (talk) printf("no vert blur...\n");
    } else {
        colpass(temp, fdest, filter, xo, yo, rad, ch);
        if (talk > 1) printf("vert pass %dx ok\n", 2 * rad + 1);
    }
    freeN(temp);
    freeN(filter);
}
