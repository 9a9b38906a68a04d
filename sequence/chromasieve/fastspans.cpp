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

/* Spill reduction and respill of m pixels in place, as despill does one. */
static inline void despillblock(const Frame *f, const float *yw, float *r, float *g, float *b, int32_t m)
{
    const Cast *c = f->cast;
    float tg = c->tgfact;
    bool plus = f->bleed >= 2;
    float by = f->fcol[0], bu = f->fcol[1], bv = f->fcol[2];
    for (int32_t i = 0; i < m; i++) {
        float R = r[i], G = g[i], B = b[i];
        int32_t c1 = G > R, c2 = B > R, c3 = B > G;
        int32_t ri = !c1 + !c2, gi = c1 + !c3, bi = c2 + c3;
        /* the ranks' last writer wins, as when they are stored in turn */
        float m0 = bi == 0 ? B : (gi == 0 ? G : (ri == 0 ? R : 0.0f));
        float m1 = bi == 1 ? B : (gi == 1 ? G : (ri == 1 ? R : 0.0f));
        float ft = (m1 + m0) / 2.0f;
        ft = (G - ft) * tg;
        G = G > m0 ? G - ft : G;
        float y = rgb2y(R, G, B), u = rgb2u(R, G, B), v = rgb2v(R, G, B);
        if (plus) {
            y = yw[i] + ((by - yw[i]) * ft) * 2.0f;
            u = u + (bu - u) * ft;
            v = v + (bv - v) * ft;
        } else {
            y = yw[i] + c->yadj * ft;
            u = u + c->uadj * ft;
            v = v + c->vadj * ft;
        }
        r[i] = yuv2r(y, u, v), g[i] = yuv2g(y, u, v), b[i] = yuv2b(y, u, v);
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
        for (int32_t i = 0; i < m; i++)
            if (kept[i]) o[4 * i] = r[i], o[4 * i + 1] = g[i], o[4 * i + 2] = b[i], o[4 * i + 3] = w[4 * i + 3];
    }
}

CS_HOT void pickbytes(const unsigned char *src, const unsigned char *keep, unsigned char *dst, int32_t n)
{
    const uint32_t *s = (const uint32_t *)src;
    uint32_t *d = (uint32_t *)dst;
    for (int32_t x = 0; x < n; x++) d[x] = keep[x] ? s[x] : d[x];
}
