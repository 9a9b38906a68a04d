/* Vectorisable versions of the hottest span routines, for the streamed
 * pipeline, whose work rows hold Y, U, V and alpha as planes.
 *
 * Each works on blocks of pixels whose channels sit in plain arrays, so
 * that the compiler can run every formula several pixels at a time (AVX2
 * chosen at load time). Every value is computed by the
 * same operations in the same order as in the plain routines of
 * spans.cpp, which the reference library uses; branches become
 * selects, and pixels the key does not keep are computed and dropped. */
#include <immintrin.h>
#include <math.h>
#include <string.h>

#include "fastspans.h"

#include "build.h"
#include "pixel.h"
#include "rules.h"

#define BLOCK KEYBLOCK

static inline int32_t blocklen(int32_t x0, int32_t n) { return n - x0 < BLOCK ? n - x0 : BLOCK; }

CS_HOT void planesfromfloat(const float *src, const Planes *p, int32_t n)
{
    /* one pass: each pixel's channels stay in registers */
    float *__restrict y = p->y, *__restrict u = p->u, *__restrict v = p->v, *__restrict a = p->a;
    const float *__restrict s = src;
    for (int32_t x = 0; x < n; x++) {
        float r = s[4 * x], g = s[4 * x + 1], b = s[4 * x + 2];
        y[x] = rgb2y(r, g, b);
        u[x] = rgb2u(r, g, b);
        v[x] = rgb2v(r, g, b);
        a[x] = s[4 * x + 3];
    }
}

CS_HOT void planesfrombytes(const unsigned char *src, const Planes *p, int32_t n)
{
    /* one pass, each pixel read as a word: its channels stay in registers */
    float *__restrict y = p->y, *__restrict u = p->u, *__restrict v = p->v, *__restrict a = p->a;
    for (int32_t x = 0; x < n; x++) {
        uint32_t px;
        memcpy(&px, src + 4 * x, 4);
        float r = tofloat((unsigned char)px), g = tofloat((unsigned char)(px >> 8));
        float b = tofloat((unsigned char)(px >> 16));
        y[x] = rgb2y(r, g, b);
        u[x] = rgb2u(r, g, b);
        v[x] = rgb2v(r, g, b);
        a[x] = tofloat((unsigned char)(px >> 24));
    }
}

CS_HOT void interleave(const Planes *p, float *rgba, int32_t n)
{
    for (int32_t x = 0; x < n; x++)
        rgba[4 * x] = p->y[x], rgba[4 * x + 1] = p->u[x], rgba[4 * x + 2] = p->v[x], rgba[4 * x + 3] = p->a[x];
}

/* The key decides by comparisons alone, so most pixels need not have
 * their YUV in double precision. Single precision on the bytes themselves
 * (no division) gives 255 Y, 255 U and 255 V within 3e-4 of 255 times the
 * exact values (a few roundings of 2^-24 of sums below 512); each
 * comparison with a bound moved KEYNEAR towards the pixel's side comes out
 * as the exact one. So the box test with the bounds moved inwards says
 * which pixels are surely out of the box, with them moved outwards which
 * may be; where the two differ, the block is decided by the exact
 * arithmetic. A bound that is NaN fails both tests, as it fails the exact
 * one. */
#define KEYNEAR 2.5e-3f

/* keybytes over one block of m pixels into dst; inlined with m the constant
 * BLOCK for full blocks, as keyblock is. The pixels stay 32-bit words
 * throughout, so the loop runs as many pixels at once as the vector
 * holds words. */
__attribute__((always_inline)) static inline void keybytesblock(const Cast *c, const float *sure,
                                                                const float *maybe, const uint32_t *src,
                                                                const uint32_t *bg, uint32_t *dst, int32_t m)
{
    const uint32_t inv = (uint32_t)inverted(c);
    uint32_t unsure = 0;
    for (int32_t i = 0; i < m; i++) {
        uint32_t px = src[i];
        float r = (float)(px & 255), g = (float)((px >> 8) & 255), b = (float)((px >> 16) & 255);
        float y = 0.299f * r + 0.587f * g + 0.114f * b;
        float u = -0.147f * r - 0.289f * g + 0.436f * b + 127.5f;
        float v = 0.615f * r - 0.515f * g - 0.1f * b + 127.5f;
        uint32_t out = (uint32_t)outsidebox(y, u, v, sure[0], sure[1], sure[2], sure[3]);
        uint32_t may = (uint32_t)outsidebox(y, u, v, maybe[0], maybe[1], maybe[2], maybe[3]);
        unsure |= out ^ may;
        uint32_t mask = 0u - (((px >> 24) != 0) & (out ^ inv));
        dst[i] = (px & mask) | (bg[i] & ~mask);
    }
    if (!unsure) return;
    const unsigned char *srcbytes = (const unsigned char *)src;
    for (int32_t i = 0; i < m; i++) {
        double r = tofloat(srcbytes[4 * i]), g = tofloat(srcbytes[4 * i + 1]), b = tofloat(srcbytes[4 * i + 2]);
        uint32_t mask =
            0u - (uint32_t)keeps(c, rgb2y(r, g, b), rgb2u(r, g, b), rgb2v(r, g, b), tofloat(srcbytes[4 * i + 3]));
        dst[i] = (src[i] & mask) | (bg[i] & ~mask);
    }
}

/* The output goes to the frame with non-temporal stores (streamrow), a
 * block of pixels at a time: the frame is far larger than the caches, and
 * ordinary stores would first read every line of it from memory only to
 * overwrite it. A row that does not start on 16 bytes is stored plainly. */
CS_HOT void keybytes(const Frame *f, const unsigned char *src, const unsigned char *bg, unsigned char *dst,
                     int32_t n)
{
    const Cast *c = f->cast;
    const float ymin = c->ymin * 255.0f, ymax = c->ymax * 255.0f;
    const float uclip = c->uclip * 255.0f, vclip = c->vclip * 255.0f;
    const float sure[4] = {ymin - KEYNEAR, ymax + KEYNEAR, uclip + KEYNEAR, vclip + KEYNEAR};
    const float maybe[4] = {ymin + KEYNEAR, ymax - KEYNEAR, uclip - KEYNEAR, vclip - KEYNEAR};
    const uint32_t *srcwords = (const uint32_t *)src, *bgwords = (const uint32_t *)bg;
    uint32_t *dstwords = (uint32_t *)dst;
    const bool stream = ((uintptr_t)dstwords & 15) == 0;
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        alignas(64) uint32_t keyed[BLOCK];
        if (m == BLOCK)
            keybytesblock(c, sure, maybe, srcwords + x0, bgwords + x0, keyed, BLOCK);
        else
            keybytesblock(c, sure, maybe, srcwords + x0, bgwords + x0, keyed, m);
        if (stream)
            streamrow(dstwords + x0, keyed, (size_t)4 * m);
        else
            memcpy(dstwords + x0, keyed, (size_t)4 * m);
    }
}

/* Spill reduction and respill of m pixels in place, as despill does one.
 * The float comparisons each run in a loop of their own that stores flags,
 * and the selects then act on those flags: a comparison or an arithmetic
 * operation left inside a select is not executed speculatively, which
 * would keep the loop from running several pixels at a time. */
__attribute__((always_inline)) static inline void despillblock(const Frame *f, const float *yw, float *r, float *g, float *b,
                                int32_t m)
{
    const Cast *c = f->cast;
    float tg = c->tgfact;
    int32_t ri[BLOCK], gi[BLOCK], bi[BLOCK], above[BLOCK];
    float lo[BLOCK], mid[BLOCK], ft[BLOCK], y[BLOCK], u[BLOCK], v[BLOCK];
    for (int32_t i = 0; i < m; i++) spillranks(r[i], g[i], b[i], &ri[i], &gi[i], &bi[i]);
    /* the smallest and the middle value */
    for (int32_t i = 0; i < m; i++) lo[i] = ranked(0, ri[i], gi[i], bi[i], r[i], g[i], b[i]);
    for (int32_t i = 0; i < m; i++) mid[i] = ranked(1, ri[i], gi[i], bi[i], r[i], g[i], b[i]);
    for (int32_t i = 0; i < m; i++) {
        ft[i] = spillamount(g[i], lo[i], mid[i], tg);
        above[i] = spillsgreen(g[i], lo[i]);
    }
    for (int32_t i = 0; i < m; i++) g[i] = despilled(g[i], above[i], ft[i]);
    for (int32_t i = 0; i < m; i++) {
        y[i] = rgb2y(r[i], g[i], b[i]);
        u[i] = rgb2u(r[i], g[i], b[i]);
        v[i] = rgb2v(r[i], g[i], b[i]);
    }
    if (f->bleed >= SPILL_AUTO) {
        float by = f->bgyuv[0], bu = f->bgyuv[1], bv = f->bgyuv[2];
        for (int32_t i = 0; i < m; i++) {
            y[i] = respilly(yw[i], by, ft[i]);
            u[i] = respillc(u[i], bu, ft[i]);
            v[i] = respillc(v[i], bv, ft[i]);
        }
    } else {
        for (int32_t i = 0; i < m; i++) {
            y[i] = respilladj(yw[i], c->yadj, ft[i]);
            u[i] = respilladj(u[i], c->uadj, ft[i]);
            v[i] = respilladj(v[i], c->vadj, ft[i]);
        }
    }
    for (int32_t i = 0; i < m; i++) {
        r[i] = yuv2r(y[i], u[i], v[i]);
        g[i] = yuv2g(y[i], u[i], v[i]);
        b[i] = yuv2b(y[i], u[i], v[i]);
    }
}

/* keyplanes over one block of m pixels, inlined twice: once with m the
 * constant BLOCK, so that each loop over a full block compiles without
 * the peeling and remainder code a loop of unknown length needs. */
__attribute__((always_inline)) static inline void keyblock(const Frame *f, const float *y, const float *u,
                                                            const float *v, const float *a, const float *bg,
                                                            float *out, float *alpha, unsigned char *keptblock,
                                                            bool fill, int32_t m)
{
    const Cast *c = f->cast;
    float r[BLOCK], g[BLOCK], b[BLOCK], keptalpha[BLOCK];
    int32_t kept[BLOCK], any = 0;
    for (int32_t i = 0; i < m; i++) {
        kept[i] = keeps(c, y[i], u[i], v[i], a[i]);
        any |= kept[i];
    }
    *keptblock = (unsigned char)any;
    /* the composite's alpha: every background's alpha is 0 */
    if (alpha)
        for (int32_t i = 0; i < m; i++) alpha[i] = pick(kept[i], a[i], 0.0f);
    if (!any) {
        /* a plain loop: memcpy of a block this size is inlined as a slow
         * string instruction */
        if (fill)
            for (int32_t i = 0; i < 4 * m; i++) out[i] = bg[i];
        return;
    }
    for (int32_t i = 0; i < m; i++) r[i] = yuv2r(y[i], u[i], v[i]), g[i] = yuv2g(y[i], u[i], v[i]), b[i] = yuv2b(y[i], u[i], v[i]);
    if (f->bleed) despillblock(f, y, r, g, b, m);
    /* the picks as planes, then stored as pixels: picking straight into
     * the interleaved row is compiled to one store per value */
    for (int32_t i = 0; i < m; i++) {
        r[i] = pick(kept[i], r[i], bg[4 * i]);
        g[i] = pick(kept[i], g[i], bg[4 * i + 1]);
        b[i] = pick(kept[i], b[i], bg[4 * i + 2]);
        keptalpha[i] = pick(kept[i], a[i], 0.0f);
    }
    for (int32_t i = 0; i < m; i++)
        out[4 * i] = r[i], out[4 * i + 1] = g[i], out[4 * i + 2] = b[i], out[4 * i + 3] = keptalpha[i];
}

CS_HOT void keyplanes(const Frame *f, const Planes *p, const float *bg, float *back, float *alpha,
                      unsigned char *keptblocks, bool fill, int32_t n)
{
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        const float *y = p->y + x0, *u = p->u + x0, *v = p->v + x0, *a = p->a + x0;
        float *al = alpha ? alpha + x0 : NULL;
        if (m == BLOCK)
            keyblock(f, y, u, v, a, bg + 4 * x0, back + 4 * x0, al, keptblocks + x0 / BLOCK, fill, BLOCK);
        else
            keyblock(f, y, u, v, a, bg + 4 * x0, back + 4 * x0, al, keptblocks + x0 / BLOCK, fill, m);
    }
}

/* len bytes from src to dst, which is on 16 bytes, with non-temporal
 * stores, for finished rows of the output: 16 at a time, with SSE2's. */
static void stream16(unsigned char *d, const unsigned char *s, size_t len)
{
    size_t i = 0;
    for (; i + 16 <= len; i += 16) _mm_stream_si128((__m128i *)(d + i), _mm_loadu_si128((const __m128i *)(s + i)));
    memcpy(d + i, s + i, len - i);
}

#if defined(CS_BASELINE) || defined(CS_AVX2)
void streamrow(void *dst, const void *src, size_t len)
{
    stream16((unsigned char *)dst, (const unsigned char *)src, len);
}
#else
/* A whole cache line per store where the processor has AVX-512: from the
 * first line boundary in dst on (the store needs one). */
__attribute__((target("avx512f"))) static void stream64(unsigned char *d, const unsigned char *s, size_t len)
{
    size_t i = 0;
    for (; i + 16 <= len && ((uintptr_t)(d + i) & 63); i += 16)
        _mm_stream_si128((__m128i *)(d + i), _mm_loadu_si128((const __m128i *)(s + i)));
    for (; i + 64 <= len; i += 64) _mm512_stream_si512((__m512i *)(d + i), _mm512_loadu_si512(s + i));
    stream16(d + i, s + i, len - i);
}

void streamrow(void *dst, const void *src, size_t len)
{
    if (__builtin_cpu_supports("avx512f"))
        stream64((unsigned char *)dst, (const unsigned char *)src, len);
    else
        stream16((unsigned char *)dst, (const unsigned char *)src, len);
}
#endif

/* Orders the non-temporal stores before whatever follows the frame. */
void streamdone(void) { _mm_sfence(); }

CS_HOT void compbytes(const float *comp, const unsigned char *keptblocks, const unsigned char *bgbytes,
                      unsigned char *dst, int32_t n)
{
    for (int32_t x0 = 0; x0 < n; x0 += BLOCK) {
        int32_t m = blocklen(x0, n);
        if (keptblocks[x0 / BLOCK]) {
            fl2ch(comp + 4 * x0, dst + 4 * x0, 4 * m);
        } else {
            /* word by word: memcpy of a block this size is inlined as a
             * slow string instruction */
            const uint32_t *q = (const uint32_t *)bgbytes + x0;
            uint32_t *d = (uint32_t *)dst + x0;
            for (int32_t i = 0; i < m; i++) d[i] = q[i];
        }
    }
}
