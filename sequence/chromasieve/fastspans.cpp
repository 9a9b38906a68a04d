/* Vectorisable versions of the hottest span routines.
 *
 * Each works on blocks of pixels whose channels are first gathered into
 * plain arrays, so that the compiler can run every formula several pixels
 * at a time (AVX2 chosen at load time). Every value is computed by the
 * same operations in the same order as in the plain routines of
 * chromasieve.cpp, which the reference library uses; branches become
 * selects, and pixels the key does not keep are computed and dropped. */
#include <string.h>

#include "frame.h"
#include "pixel.h"

#define CS_HOT __attribute__((target_clones("avx2", "default")))
#define BLOCK 64

static inline int32_t blocklen(int32_t x0, int32_t n) { return n - x0 < BLOCK ? n - x0 : BLOCK; }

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

CS_HOT void yuvfromfloat_fast(const float *src, float *work, int32_t n)
{
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        const float *s = src + 4 * x0;
        float *w = work + 4 * x0;
        float r[BLOCK], g[BLOCK], b[BLOCK], a[BLOCK];
        for (int32_t i = 0; i < m; i++) r[i] = s[4 * i], g[i] = s[4 * i + 1], b[i] = s[4 * i + 2], a[i] = s[4 * i + 3];
        for (int32_t i = 0; i < m; i++) {
            w[4 * i + 0] = rgb2y(r[i], g[i], b[i]);
            w[4 * i + 1] = rgb2u(r[i], g[i], b[i]);
            w[4 * i + 2] = rgb2v(r[i], g[i], b[i]);
            w[4 * i + 3] = a[i];
        }
    }
}

CS_HOT void yuvfrombytes_fast(const unsigned char *src, float *work, int32_t n)
{
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        const unsigned char *s = src + 4 * x0;
        float *w = work + 4 * x0;
        float r[BLOCK], g[BLOCK], b[BLOCK], a[BLOCK];
        for (int32_t i = 0; i < m; i++) {
            r[i] = tofloat(s[4 * i]), g[i] = tofloat(s[4 * i + 1]);
            b[i] = tofloat(s[4 * i + 2]), a[i] = tofloat(s[4 * i + 3]);
        }
        for (int32_t i = 0; i < m; i++) {
            w[4 * i + 0] = rgb2y(r[i], g[i], b[i]);
            w[4 * i + 1] = rgb2u(r[i], g[i], b[i]);
            w[4 * i + 2] = rgb2v(r[i], g[i], b[i]);
            w[4 * i + 3] = a[i];
        }
    }
}

/* The key box test of one pixel, inversion included, as 0 or 1. */
static inline int32_t keepmask(const Cast *c, float y, float u, float v)
{
    int32_t out = (y <= c->ymin) | (y >= c->ymax) | (u >= c->uclip) | (v >= c->vclip);
    return out ^ (c->doit[1] != 0);
}

CS_HOT void keepbytes(const Frame *f, const unsigned char *src, unsigned char *keep, int32_t n)
{
    const Cast *c = f->cast;
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        const unsigned char *s = src + 4 * x0;
        float r[BLOCK], g[BLOCK], b[BLOCK];
        int32_t opaque[BLOCK];
        for (int32_t i = 0; i < m; i++) {
            r[i] = tofloat(s[4 * i]), g[i] = tofloat(s[4 * i + 1]), b[i] = tofloat(s[4 * i + 2]);
            opaque[i] = s[4 * i + 3] != 0;
        }
        for (int32_t i = 0; i < m; i++)
            keep[x0 + i] = (unsigned char)(opaque[i] &
                                           keepmask(c, rgb2y(r[i], g[i], b[i]), rgb2u(r[i], g[i], b[i]),
                                                    rgb2v(r[i], g[i], b[i])));
    }
}

/* Spill reduction and respill of m pixels in place, as despill does one.
 * The float comparisons each run in a loop of their own that stores flags,
 * and the selects then act on those flags: a comparison or an arithmetic
 * operation left inside a select is not executed speculatively, which
 * would keep the loop from running several pixels at a time. */
static inline void despillblock(const Frame *f, const float *yw, float *r, float *g, float *b,
                                int32_t m)
{
    const Cast *c = f->cast;
    float tg = c->tgfact;
    int32_t ri[BLOCK], gi[BLOCK], bi[BLOCK], above[BLOCK];
    float m0[BLOCK], m1[BLOCK], ft[BLOCK], y[BLOCK], u[BLOCK], v[BLOCK];
    /* ranks: ties put red above green and green above blue */
    for (int32_t i = 0; i < m; i++) {
        int32_t c1 = g[i] > r[i], c2 = b[i] > r[i], c3 = b[i] > g[i];
        ri[i] = 2 - c1 - c2, gi[i] = c1 + 1 - c3, bi[i] = c2 + c3;
    }
    /* the smallest and the middle value; the ranks' last writer wins, as
     * when they are stored in turn */
    for (int32_t i = 0; i < m; i++) {
        float R = r[i], G = g[i], B = b[i];
        float x = ri[i] == 0 ? R : 0.0f;
        x = gi[i] == 0 ? G : x;
        m0[i] = bi[i] == 0 ? B : x;
    }
    for (int32_t i = 0; i < m; i++) {
        float R = r[i], G = g[i], B = b[i];
        float x = ri[i] == 1 ? R : 0.0f;
        x = gi[i] == 1 ? G : x;
        m1[i] = bi[i] == 1 ? B : x;
    }
    for (int32_t i = 0; i < m; i++) {
        float t = (m1[i] + m0[i]) / 2.0f;
        ft[i] = (g[i] - t) * tg;
        above[i] = g[i] > m0[i];
    }
    /* green loses the spill where it is not the smallest; g - 0 is g */
    for (int32_t i = 0; i < m; i++) {
        float t = ft[i];
        g[i] = g[i] - pick(above[i], t, 0.0f);
    }
    for (int32_t i = 0; i < m; i++) {
        y[i] = rgb2y(r[i], g[i], b[i]);
        u[i] = rgb2u(r[i], g[i], b[i]);
        v[i] = rgb2v(r[i], g[i], b[i]);
    }
    if (f->bleed >= 2) {
        float by = f->fcol[0], bu = f->fcol[1], bv = f->fcol[2];
        for (int32_t i = 0; i < m; i++) {
            y[i] = yw[i] + ((by - yw[i]) * ft[i]) * 2.0f;
            u[i] = u[i] + (bu - u[i]) * ft[i];
            v[i] = v[i] + (bv - v[i]) * ft[i];
        }
    } else {
        for (int32_t i = 0; i < m; i++) {
            y[i] = yw[i] + c->yadj * ft[i];
            u[i] = u[i] + c->uadj * ft[i];
            v[i] = v[i] + c->vadj * ft[i];
        }
    }
    for (int32_t i = 0; i < m; i++) {
        r[i] = yuv2r(y[i], u[i], v[i]);
        g[i] = yuv2g(y[i], u[i], v[i]);
        b[i] = yuv2b(y[i], u[i], v[i]);
    }
}

CS_HOT void keyspan_fast(const Frame *f, const float *work, float *back, int32_t n)
{
    const Cast *c = f->cast;
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        const float *w = work + 4 * x0;
        float *o = back + 4 * x0;
        float y[BLOCK], u[BLOCK], v[BLOCK], r[BLOCK], g[BLOCK], b[BLOCK];
        int32_t kept[BLOCK], any = 0;
        for (int32_t i = 0; i < m; i++) {
            y[i] = w[4 * i], u[i] = w[4 * i + 1], v[i] = w[4 * i + 2];
            kept[i] = (w[4 * i + 3] != 0.0f) & keepmask(c, y[i], u[i], v[i]);
            any |= kept[i];
        }
        if (!any) continue;
        for (int32_t i = 0; i < m; i++) r[i] = yuv2r(y[i], u[i], v[i]), g[i] = yuv2g(y[i], u[i], v[i]), b[i] = yuv2b(y[i], u[i], v[i]);
        if (f->bleed) despillblock(f, y, r, g, b, m);
        for (int32_t i = 0; i < m; i++) {
            float R = r[i], G = g[i], B = b[i], A = w[4 * i + 3];
            float o0 = o[4 * i], o1 = o[4 * i + 1], o2 = o[4 * i + 2], o3 = o[4 * i + 3];
            o[4 * i + 0] = pick(kept[i], R, o0);
            o[4 * i + 1] = pick(kept[i], G, o1);
            o[4 * i + 2] = pick(kept[i], B, o2);
            o[4 * i + 3] = pick(kept[i], A, o3);
        }
    }
}

CS_HOT void pickbytes(const unsigned char *src, const unsigned char *keep, unsigned char *dst, int32_t n)
{
    const uint32_t *s = (const uint32_t *)src;
    uint32_t *d = (uint32_t *)dst;
    for (int32_t x = 0; x < n; x++) {
        uint32_t mask = (uint32_t)-(int32_t)keep[x];
        d[x] = (s[x] & mask) | (d[x] & ~mask);
    }
}
