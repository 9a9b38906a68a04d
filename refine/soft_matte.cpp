/* The soft matte (soft_matte.h).
 *
 * The frame is taken in blocks of kBlock x kBlock pixels. Stages:
 *   1. one pass over the frame: each block's class (all keyed out, all
 *      kept, or mixed) and the sums of its colours and their squares;
 *   2. on the grid of blocks: plain backing (keyed out, as is every block
 *      around it), sure subject (kept, as is every block within the sure
 *      reach), the backing's grain from the plain blocks, and the flat
 *      blocks (kept whole, their colour no more varied than the grain);
 *   3. the backing behind each block (the means of plain backing, or of
 *      the plate), the colour the key laid, and the subject's colour near
 *      it (the sure blocks' means) filled in over the grid by push-pull:
 *      averaged down a pyramid of halved grids, then blended back up;
 *   4. per pixel of the blocks that are neither plain backing nor flat,
 *      and not plain backing themselves (with a plate, the backing is
 *      known behind every pixel: only flat blocks are left out): the
 *      fields interpolated to it (sure subject is its own colour), alpha
 *      along F - B with F's spill taken out, within the grain of 0 or 1
 *      taken as 0 or 1, and the subject's colour I - (1 - a) B laid over
 *      what lies under the key.
 * Plain backing and flat subject keep their bits. Floats; a block's sums
 * added in double (whole numbers for bytes) and kept in single precision,
 * each in a fixed order. */
#include "soft_matte.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <memory>
#include <vector>

#include "pixel_values.h"

namespace {

/* The side of a block. */
const int kBlock = 4;
/* A keyed-out pixel is plain backing when every pixel within kPlain of it
 * is keyed out too. */
const int kPlain = 2;
/* Alphas within this many grains (over the distance from backing to
 * subject) of 0 or 1 are 0 or 1. */
const float kGrains = 2.5f;
/* A kept pixel whose colour lies farther than this many grains from every
 * mix of the subject's colour nearby and the backing is a colour of the
 * subject's own (a shadow, a dark fold): it is unmixed along its own. */
const float kMixes = 8.0f;
/* A block the key keeps whole whose colour varies by no more than kFlatK
 * grains is a surface of the subject's own, however green (an olive coat,
 * a leaf), not a veil over the backing: it keeps the key's alpha. Hair
 * and fur that a hard key keeps whole are never so flat. */
const float kFlatK = 1.5f;

/* A kept block is sure subject when every block within this many of it is
 * kept: the mixed pixels a hard key keeps along hair and fur reach
 * further in, the larger the frame (about a seventieth of its smaller
 * side). */
int sure_blocks(int sx, int sy)
{
    int px = std::max(1, (int)lround(std::min(sx, sy) / 70.0));
    return (px + kBlock - 1) / kBlock;
}


using namespace pixel_values;
/* Planes of C channels of a w x h level, interleaved per pixel, with a
 * weight in 0..1 first. */
struct Level {
    int w = 0, h = 0;
    int C = 3;             /* channels */
    std::vector<float> px; /* (1 + C) floats a pixel: weight, then the channels */
};

/* Fills every pixel of `lv` (weight 1 where known, 0 elsewhere; channels
 * the known values) from the known ones: push-pull. Each coarser level
 * holds the weighted means of 2x2 blocks and their weight (the sum, at
 * most 1); going back up, a pixel of weight w keeps w of its own value
 * and takes the rest from the coarser level, interpolated bilinearly. At
 * the finest level only the pixels `needed` marks (all when null) are
 * filled: each is filled alone, so that leaves the others' bits. */
template <int C> void push_pull_of(Level &lv, const std::vector<uint8_t> *needed)
{
    const int S = 1 + C;
    std::vector<Level> pyr;
    pyr.push_back(std::move(lv));
    while (pyr.back().w > 1 || pyr.back().h > 1) {
        const Level &f = pyr.back();
        Level c;
        c.w = (f.w + 1) / 2, c.h = (f.h + 1) / 2, c.C = C;
        c.px.assign((size_t)c.w * c.h * S, 0.0f);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                float *o = &c.px[((size_t)y * c.w + x) * S];
                float wsum = 0.0f, acc[C] = {};
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) {
                        int fx = 2 * x + dx, fy = 2 * y + dy;
                        if (fx >= f.w || fy >= f.h) continue;
                        const float *p = &f.px[((size_t)fy * f.w + fx) * S];
                        wsum += p[0];
                        for (int k = 0; k < C; k++) acc[k] += p[0] * p[1 + k];
                    }
                o[0] = std::min(wsum, 1.0f);
                for (int k = 0; k < C; k++) o[1 + k] = wsum > 0.0f ? acc[k] / wsum : 0.0f;
            }
        pyr.push_back(std::move(c));
    }
    for (size_t l = pyr.size() - 1; l-- > 0;) {
        Level &f = pyr[l];
        const Level &c = pyr[l + 1];
        for (int y = 0; y < f.h; y++) {
            /* the coarse pixel centres around this fine one */
            float cy = (y + 0.5f) * 0.5f - 0.5f;
            int y0 = (int)floorf(cy);
            float ty = cy - y0;
            int ya = std::max(y0, 0), yb = std::min(y0 + 1, c.h - 1);
            for (int x = 0; x < f.w; x++) {
                float *p = &f.px[((size_t)y * f.w + x) * S];
                float w = p[0];
                if (w >= 1.0f || (l == 0 && needed && !(*needed)[(size_t)y * f.w + x])) continue;
                float cx = (x + 0.5f) * 0.5f - 0.5f;
                int x0 = (int)floorf(cx);
                float tx = cx - x0;
                int xa = std::max(x0, 0), xb = std::min(x0 + 1, c.w - 1);
                const float *q00 = &c.px[((size_t)ya * c.w + xa) * S], *q01 = &c.px[((size_t)ya * c.w + xb) * S];
                const float *q10 = &c.px[((size_t)yb * c.w + xa) * S], *q11 = &c.px[((size_t)yb * c.w + xb) * S];
                for (int k = 1; k < S; k++) {
                    float top = q00[k] + tx * (q01[k] - q00[k]);
                    float bot = q10[k] + tx * (q11[k] - q10[k]);
                    float up = top + ty * (bot - top);
                    p[k] = w * p[k] + (1.0f - w) * up;
                }
                p[0] = 1.0f;
            }
        }
    }
    lv = std::move(pyr[0]);
}

/* push_pull_of for the field's count of channels, the loops over them
 * unrolled. */
void push_pull(Level &lv, const std::vector<uint8_t> *needed = nullptr)
{
    if (lv.C == 6) push_pull_of<6>(lv, needed);
    else push_pull_of<3>(lv, needed);
}

/* G - max(R, B): how much greener than its other channels a colour is. */
inline float green_excess(const float *c) { return c[1] - std::max(c[0], c[2]); }

/* The colour with its green limited to its brightest other channel: the
 * spill of a green backing taken out. */
inline void without_spill(const float *c, float *o)
{
    o[0] = c[0], o[1] = std::min(c[1], std::max(c[0], c[2])), o[2] = c[2];
}

/* The alpha of colour I between the backing B and the subject's colour F
 * (spill taken out), within the grain of 0 or 1 taken as 0 or 1; `hard`
 * is the key's class of the pixel, `keyed` its alpha. Two estimates of
 * the composite I = a F + (1 - a) B are weighed by how far each puts
 * the backing from the subject, as their noise goes: along F - B in
 * colour, and along the green excess alone (which a colour the backing
 * tints keeps apart best). */
inline float alpha_between(const float I[3], const float B[3], const float Fs[3], float grain, uint8_t hard,
                           float keyed)
{
    float F[3];
    without_spill(Fs, F);
    float d[3] = {F[0] - B[0], F[1] - B[1], F[2] - B[2]};
    float dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    float lo = kGrains * grain / sqrtf(std::max(dd, 1e-12f));
    /* backing and subject too close for the grain: the key's own say */
    if (lo >= 0.5f) return hard == KEPT ? 1.0f : hard == GONE ? 0.0f : keyed;
    float dot = (I[0] - B[0]) * d[0] + (I[1] - B[1]) * d[1] + (I[2] - B[2]) * d[2];
    float along = dot / dd;
    float dB = green_excess(B), dF = green_excess(F), dI = green_excess(I);
    float a = along;
    if (dB - dF > 1e-6f) {
        float excess = (dB - dI) / (dB - dF), w = 0.5f * (dB - dF) * (dB - dF);
        a = (dd * along + w * excess) / (dd + w);
    }
    if (hard == KEPT) {
        float ac = std::min(std::max(a, 0.0f), 1.0f), r2 = 0.0f;
        for (int c = 0; c < 3; c++) {
            float e = I[c] - B[c] - ac * d[c];
            r2 += e * e;
        }
        if (r2 > 3.0f * kMixes * kMixes * grain * grain) {
            float O[3];
            without_spill(I, O);
            float od[3] = {O[0] - B[0], O[1] - B[1], O[2] - B[2]};
            float odd = od[0] * od[0] + od[1] * od[1] + od[2] * od[2];
            float odot = (I[0] - B[0]) * od[0] + (I[1] - B[1]) * od[1] + (I[2] - B[2]) * od[2];
            a = odd > 1e-12f ? odot / odd : 1.0f;
        }
    }
    return a <= lo ? 0.0f : a >= 1.0f - lo ? 1.0f : a;
}


/* What the pass over the frame finds of each block. */
enum { B_GONE = 1, B_KEPT = 2 }; /* every pixel keyed out, every pixel kept */
struct Blocks {
    int bw = 0, bh = 0;
    std::vector<uint8_t> kind;   /* B_GONE, B_KEPT or 0 */
    /* per block: count, the colour's three sums, their squares' three;
     * and the three sums of the colour the key laid (without a
     * background). Every value is written by the pass, so the buffers
     * are not cleared first. */
    std::unique_ptr<float[]> sums, laid;
    std::vector<uint8_t> plain;  /* plain backing */
    std::vector<uint8_t> sure;   /* sure subject */
    std::vector<uint8_t> flat;   /* kept whole, of flat colour */
};

/* How a block's sums are kept while the pass adds to them: bytes in
 * whole numbers (exact, and quick), floats in double; raw(v) is what is
 * added, scale what turns a sum back into values of 0..1. */
struct ByteSums {
    typedef uint32_t Acc;
    static Acc raw(const unsigned char *p, size_t i) { return p[i]; }
    static constexpr double scale = 1.0 / 255.0;
};
struct FloatSums {
    typedef double Acc;
    static Acc raw(const float *p, size_t i) { return p[i]; }
    static constexpr double scale = 1.0;
};
template <class T> struct SumsOf;
template <> struct SumsOf<unsigned char> : ByteSums {};
template <> struct SumsOf<float> : FloatSums {};

/* One row of the frame's pixels added into the blocks [0, n) that lie
 * wholly in the frame, the four pixels of a block written out; the
 * number of blocks done. Bytes only: floats take the loop of any block,
 * as does the frame's last, partial block of a row. */
inline int whole_blocks(const float *, const float *, int, bool, double *, uint8_t *) { return 0; }
inline int whole_blocks(const unsigned char *f, const unsigned char *o, int n, bool laid, uint32_t *acc,
                        uint8_t *kind)
{
    static_assert(kBlock == 4, "four pixels a block");
    for (int bx = 0; bx < n; bx++) {
        const unsigned char *p = f + 16 * (size_t)bx, *q = o + 16 * (size_t)bx;
        unsigned a0 = q[3], a1 = q[7], a2 = q[11], a3 = q[15];
        uint8_t gone = (a0 | a1 | a2 | a3) == 0 ? B_GONE : 0, kept = (a0 & a1 & a2 & a3) == 255 ? B_KEPT : 0;
        kind[bx] &= gone | kept;
        uint32_t *a = acc + 9 * (size_t)bx;
#ifdef __SSE2__
        /* the same whole numbers, four pixels a load: the bytes widened to
         * 16 bits, each channel's sum and its squares' sum (at most 4 x 255
         * and 4 x 65025) added across the four */
        const __m128i zero = _mm_setzero_si128(), px = _mm_loadu_si128((const __m128i *)p);
        __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
        __m128i sum = _mm_add_epi16(lo, hi);
        sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
        __m128i lo2 = _mm_mullo_epi16(lo, lo), hi2 = _mm_mullo_epi16(hi, hi);
        __m128i sq = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo2, zero), _mm_unpackhi_epi16(lo2, zero)),
                                   _mm_add_epi32(_mm_unpacklo_epi16(hi2, zero), _mm_unpackhi_epi16(hi2, zero)));
        alignas(16) uint16_t s16[8];
        alignas(16) uint32_t s32[4];
        _mm_store_si128((__m128i *)s16, sum);
        _mm_store_si128((__m128i *)s32, sq);
        for (int ch = 0; ch < 3; ch++) a[ch] += s16[ch], a[3 + ch] += s32[ch];
#else
        for (int ch = 0; ch < 3; ch++) {
            uint32_t v0 = p[ch], v1 = p[4 + ch], v2 = p[8 + ch], v3 = p[12 + ch];
            a[ch] += v0 + v1 + v2 + v3;
            a[3 + ch] += v0 * v0 + v1 * v1 + v2 * v2 + v3 * v3;
        }
#endif
        if (laid)
            for (int ch = 0; ch < 3; ch++) a[6 + ch] += (uint32_t)q[ch] + q[4 + ch] + q[8 + ch] + q[12 + ch];
    }
    return n;
}

/* The blocks of the frame: classes and colour sums, row by row, left to
 * right within each block's rows. */
template <class T> void scan_blocks(int sx, int sy, const T *fg, const T *out, bool laid, Blocks *bk)
{
    typedef SumsOf<T> S;
    typedef typename S::Acc Acc;
    int bw = (sx + kBlock - 1) / kBlock, bh = (sy + kBlock - 1) / kBlock;
    size_t nb = (size_t)bw * bh;
    bk->bw = bw, bk->bh = bh;
    bk->kind.assign(nb, B_GONE | B_KEPT);
    bk->sums.reset(new float[nb * 7]);
    if (laid) bk->laid.reset(new float[nb * 3]);
    /* one row of blocks at a time: count, sums, squares, laid sums */
    std::vector<Acc> acc((size_t)bw * 9);
    for (int by = 0; by < bh; by++) {
        std::fill(acc.begin(), acc.end(), Acc(0));
        uint8_t *kind = &bk->kind[(size_t)by * bw];
        int y1 = std::min((by + 1) * kBlock, sy);
        for (int y = by * kBlock; y < y1; y++) {
            const T *f = fg + (size_t)4 * y * sx, *o = out + (size_t)4 * y * sx;
            int bx = whole_blocks(f, o, sx / kBlock, laid, acc.data(), kind);
            for (; bx < bw; bx++) {
                Acc *a = &acc[(size_t)bx * 9];
                uint8_t k = kind[bx];
                int x1 = std::min((bx + 1) * kBlock, sx);
                for (int x = bx * kBlock; x < x1; x++) {
                    uint8_t c = class_of(o[4 * x + 3]);
                    k &= c == GONE ? B_GONE : c == KEPT ? B_KEPT : 0;
                    for (int ch = 0; ch < 3; ch++) {
                        Acc v = S::raw(f, 4 * (size_t)x + ch);
                        a[ch] += v, a[3 + ch] += v * v;
                    }
                    if (laid)
                        for (int ch = 0; ch < 3; ch++) a[6 + ch] += S::raw(o, 4 * (size_t)x + ch);
                }
                kind[bx] = k;
            }
        }
        for (int bx = 0; bx < bw; bx++) {
            const Acc *a = &acc[(size_t)bx * 9];
            size_t b = (size_t)by * bw + bx;
            float *sm = &bk->sums[b * 7];
            sm[0] = (float)((y1 - by * kBlock) * (std::min((bx + 1) * kBlock, sx) - bx * kBlock));
            for (int ch = 0; ch < 3; ch++) {
                sm[1 + ch] = (float)((double)a[ch] * S::scale);
                sm[4 + ch] = (float)((double)a[3 + ch] * (S::scale * S::scale));
                if (laid) bk->laid[b * 3 + ch] = (float)((double)a[6 + ch] * S::scale);
            }
        }
    }
}

/* 1 where every block within r of the block (in the grid) has kind k. */
std::vector<uint8_t> all_within(const Blocks &bk, uint8_t k, int r)
{
    int bw = bk.bw, bh = bk.bh;
    std::vector<uint8_t> rows((size_t)bw * bh), res((size_t)bw * bh);
    std::vector<int> run(std::max(bw, bh));
    for (int y = 0; y < bh; y++) {
        int n = 0;
        for (int x = 0; x < bw; x++) run[x] = n = (bk.kind[(size_t)y * bw + x] & k) ? n + 1 : 0;
        for (int x = 0; x < bw; x++) {
            int e = std::min(x + r, bw - 1), b = std::max(x - r, 0);
            rows[(size_t)y * bw + x] = run[e] >= e - b + 1;
        }
    }
    for (int x = 0; x < bw; x++) {
        int n = 0;
        for (int y = 0; y < bh; y++) run[y] = n = rows[(size_t)y * bw + x] ? n + 1 : 0;
        for (int y = 0; y < bh; y++) {
            int e = std::min(y + r, bh - 1), b = std::max(y - r, 0);
            res[(size_t)y * bw + x] = run[e] >= e - b + 1;
        }
    }
    return res;
}

/* The grain: the root mean square, over the plain blocks, of each
 * channel's deviation from the block's mean (with the mean's degree of
 * freedom taken out). */
float grain_of(const Blocks &bk)
{
    double sum = 0.0, dof = 0.0;
    for (size_t b = 0; b < bk.plain.size(); b++) {
        if (!bk.plain[b]) continue;
        const float *s = &bk.sums[b * 7];
        if (s[0] < 2.0) continue;
        for (int k = 0; k < 3; k++) sum += std::max((double)s[4 + k] - (double)s[1 + k] * s[1 + k] / s[0], 0.0);
        dof += 3.0 * (s[0] - 1.0);
    }
    return dof > 0.0 ? (float)sqrt(sum / dof) : 0.0f;
}

/* The blocks the key keeps whole whose colour varies by no more than
 * kFlatK grains. */
std::vector<uint8_t> flat_blocks(const Blocks &bk, float grain)
{
    int bw = bk.bw, bh = bk.bh;
    std::vector<uint8_t> flat((size_t)bw * bh, 0);
    double limit = (double)(kFlatK * kFlatK) * grain * grain;
    for (int y = 0; y < bh; y++)
        for (int x = 0; x < bw; x++) {
            size_t b = (size_t)y * bw + x;
            if (!(bk.kind[b] & B_KEPT)) continue;
            const float *s = &bk.sums[b * 7];
            double var = 0.0;
            for (int k = 0; k < 3; k++) {
                double m = (double)s[1 + k] / s[0];
                var += (double)s[4 + k] / s[0] - m * m;
            }
            flat[b] = var / 3.0 <= limit;
        }
    return flat;
}

/* A field over the grid of blocks, of C channels: each block's weight
 * (1 where its colours are known, else 0) and channels set by the caller,
 * then filled in everywhere by push_pull. */
Level empty_field(const Blocks &bk, int C)
{
    Level lv;
    lv.w = bk.bw, lv.h = bk.bh, lv.C = C;
    lv.px.assign((size_t)bk.bw * bk.bh * (1 + C), 0.0f);
    return lv;
}

/* Sets block b of the field known, its channels from `first` on the
 * sums given over n pixels. */
template <class Sum> inline void know(Level &lv, size_t b, int first, const Sum *sums, int count, double n)
{
    float *p = &lv.px[b * (1 + lv.C)];
    p[0] = 1.0f;
    for (int k = 0; k < count; k++) p[1 + first + k] = (float)(sums[k] / n);
}

/* The subject's field: the means of the sure blocks' colours. */
Level subject_field(const Blocks &bk, const std::vector<uint8_t> *needed)
{
    Level lv = empty_field(bk, 3);
    for (size_t b = 0; b < bk.sure.size(); b++)
        if (bk.sure[b]) know(lv, b, 0, &bk.sums[b * 7 + 1], 3, bk.sums[b * 7]);
    push_pull(lv, needed);
    return lv;
}

/* The plate's field: the means of its colours over every block. */
template <class T>
Level plate_field(int sx, int sy, const T *plate, const Blocks &bk, const std::vector<uint8_t> *needed)
{
    std::vector<double> sums((size_t)bk.bw * bk.bh * 3, 0.0);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            size_t i = (size_t)y * sx + x, b = (size_t)(y / kBlock) * bk.bw + x / kBlock;
            for (int k = 0; k < 3; k++) sums[b * 3 + k] += value_of(plate, 4 * i + k);
        }
    Level lv = empty_field(bk, 3);
    for (size_t b = 0; b < sums.size() / 3; b++) know(lv, b, 0, &sums[b * 3], 3, bk.sums[b * 7]);
    push_pull(lv, needed);
    return lv;
}

/* A field's value at pixel (x, y), interpolated bilinearly between the
 * centres of the blocks around it. */
struct Taps {
    size_t i00, i01, i10, i11; /* the four blocks */
    float tx, ty;
};
inline Taps taps_at(const Level &f, int x, int y)
{
    const float half = 0.5f * (kBlock - 1);
    float u = (x - half) / kBlock, v = (y - half) / kBlock;
    int u0 = (int)floorf(u), v0 = (int)floorf(v);
    Taps t;
    t.tx = u - u0, t.ty = v - v0;
    int ua = std::max(u0, 0), ub = std::min(u0 + 1, f.w - 1), va = std::max(v0, 0), vb = std::min(v0 + 1, f.h - 1);
    if (u0 < 0) t.tx = 0.0f;
    if (v0 < 0) t.ty = 0.0f;
    t.i00 = (size_t)va * f.w + ua, t.i01 = (size_t)va * f.w + ub;
    t.i10 = (size_t)vb * f.w + ua, t.i11 = (size_t)vb * f.w + ub;
    return t;
}
inline void sample(const Level &f, const Taps &t, int first, float *o)
{
    const size_t S = 1 + f.C;
    for (int k = 1 + first; k < 4 + first; k++) {
        const float *p00 = &f.px[t.i00 * S], *p01 = &f.px[t.i01 * S], *p10 = &f.px[t.i10 * S],
                    *p11 = &f.px[t.i11 * S];
        float top = p00[k] + t.tx * (p01[k] - p00[k]);
        float bot = p10[k] + t.tx * (p11[k] - p10[k]);
        o[k - 1 - first] = top + t.ty * (bot - top);
    }
}

/* Whether every pixel within kPlain of (x, y), in the frame, is keyed
 * out: plain backing, whose alpha stays 0 (a soft edge reaches a few
 * pixels past where a hard key cuts it; beyond, what is left is grain). */
template <class T> bool gone_around(int sx, int sy, const T *out, int x, int y)
{
    for (int v = std::max(y - kPlain, 0); v <= std::min(y + kPlain, sy - 1); v++)
        for (int u = std::max(x - kPlain, 0); u <= std::min(x + kPlain, sx - 1); u++)
            if (class_of(out[4 * ((size_t)v * sx + u) + 3]) != GONE) return false;
    return true;
}

/* The backing's field: the means of the plain blocks, and of the blocks
 * keyed out whole along the key's edges, each of these from its pixels
 * that are plain backing themselves (a soft edge's mixed pixels left
 * out), so that the backing is known up to a few pixels from the edge and
 * follows a shadow's edge there. With `laid`, three channels more: the
 * colour the key laid there. */
template <class T>
Level backing_field(int sx, int sy, const T *fg, const T *out, const Blocks &bk, bool laid,
                    const std::vector<uint8_t> *needed)
{
    Level lv = empty_field(bk, laid ? 6 : 3);
    for (int by = 0; by < bk.bh; by++)
        for (int bx = 0; bx < bk.bw; bx++) {
            size_t b = (size_t)by * bk.bw + bx;
            const double n = bk.sums[b * 7];
            if (bk.plain[b]) {
                know(lv, b, 0, &bk.sums[b * 7 + 1], 3, n);
                if (laid) know(lv, b, 3, &bk.laid[b * 3], 3, n);
                continue;
            }
            if (!(bk.kind[b] & B_GONE)) continue;
            double sm[4] = {0, 0, 0, 0};
            for (int y = by * kBlock; y < std::min((by + 1) * kBlock, sy); y++)
                for (int x = bx * kBlock; x < std::min((bx + 1) * kBlock, sx); x++) {
                    if (!gone_around(sx, sy, out, x, y)) continue;
                    size_t i = (size_t)y * sx + x;
                    sm[0] += 1.0;
                    for (int k = 0; k < 3; k++) sm[1 + k] += value_of(fg, 4 * i + k);
                }
            if (sm[0] < 1.0) continue;
            know(lv, b, 0, sm + 1, 3, sm[0]);
            if (laid) know(lv, b, 3, &bk.laid[b * 3], 3, n);
        }
    push_pull(lv, needed);
    return lv;
}

/* The blocks and what is found of them, for soft_any and the grain. */
template <class T> void find_blocks(int sx, int sy, const T *fg, const T *out, bool laid, Blocks *bk)
{
    scan_blocks(sx, sy, fg, out, laid, bk);
    bk->plain = all_within(*bk, B_GONE, 1);
    bk->sure = all_within(*bk, B_KEPT, sure_blocks(sx, sy));
    /* a subject too small for the reach: its blocks kept whole */
    if (std::find(bk->sure.begin(), bk->sure.end(), 1) == bk->sure.end()) bk->sure = all_within(*bk, B_KEPT, 0);
}

template <class T>
void soft_any(const SoftMatteSettings &s, int sx, int sy, const T *fg, const T *plate, const T *bg, T *out)
{
    if (sx <= 0 || sy <= 0) return;
    Blocks bk;
    find_blocks(sx, sy, fg, out, !bg, &bk);
    bool any_back = std::find(bk.plain.begin(), bk.plain.end(), 1) != bk.plain.end();
    bool any_fore = std::find(bk.sure.begin(), bk.sure.end(), 1) != bk.sure.end();
    /* nothing to say where the backing is, or what the subject's colour */
    if ((!plate && !any_back) || !any_fore) return;
    float grain = s.grain > 0.0f ? s.grain : grain_of(bk);
    bk.flat = flat_blocks(bk, grain);

    /* the colour the key laid, beside the backing (with a plate, beside
     * nothing: it is laid only where the backing was keyed out) */
    bool lay_laid = !bg && any_back;
    /* the blocks visited pixel by pixel, and the fields' blocks their
     * pixels are interpolated from */
    std::vector<uint8_t> visit(bk.plain.size()), needed(bk.plain.size(), 0);
    for (size_t b = 0; b < visit.size(); b++) visit[b] = !((bk.plain[b] && !plate) || bk.flat[b]);
    for (int by = 0; by < bk.bh; by++)
        for (int bx = 0; bx < bk.bw; bx++)
            if (visit[(size_t)by * bk.bw + bx])
                for (int v = std::max(by - 1, 0); v <= std::min(by + 1, bk.bh - 1); v++)
                    for (int u = std::max(bx - 1, 0); u <= std::min(bx + 1, bk.bw - 1); u++)
                        needed[(size_t)v * bk.bw + u] = 1;
    Level back = plate ? plate_field(sx, sy, plate, bk, &needed)
                       : backing_field(sx, sy, fg, out, bk, lay_laid, &needed);
    Level fore = subject_field(bk, &needed), laid;
    if (plate && lay_laid) {
        laid = empty_field(bk, 3);
        for (size_t b = 0; b < bk.plain.size(); b++)
            if (bk.plain[b]) know(laid, b, 0, &bk.laid[b * 3], 3, bk.sums[b * 7]);
        push_pull(laid, &needed);
    }
    const Level &lays = plate ? laid : back;
    const int lay_first = plate ? 0 : 3;

    for (int by = 0; by < bk.bh; by++)
        for (int bx = 0; bx < bk.bw; bx++) {
            size_t b = (size_t)by * bk.bw + bx;
            if (!visit[b]) continue;
            for (int y = by * kBlock; y < std::min((by + 1) * kBlock, sy); y++)
                for (int x = bx * kBlock; x < std::min((bx + 1) * kBlock, sx); x++) {
                    size_t i = (size_t)y * sx + x;
                    float old = value_of(out, 4 * i + 3);
                    uint8_t cls = class_of(out[4 * i + 3]);
                    if (cls == GONE && !plate && gone_around(sx, sy, out, x, y)) continue;
                    float I[3] = {value_of(fg, 4 * i), value_of(fg, 4 * i + 1), value_of(fg, 4 * i + 2)};
                    /* sure subject of no green excess is its own colour, spill
                     * and all: alpha_between gives it 1, as the key did */
                    if (bk.sure[b] && cls == KEPT && green_excess(I) <= 0.0f) continue;
                    Taps t = taps_at(back, x, y);
                    float B[3], F[3], L[3] = {0.0f, 0.0f, 0.0f};
                    sample(back, t, 0, B);
                    sample(fore, t, 0, F);
                    /* sure subject is its own colour */
                    if (bk.sure[b]) F[0] = I[0], F[1] = I[1], F[2] = I[2];
                    float a = alpha_between(I, B, F, grain, cls, old);
                    if (a == old && (a == 0.0f || a == 1.0f)) continue;
                    if (lay_laid) sample(lays, t, lay_first, L);
                    for (int c = 0; c < 3; c++) {
                        /* the subject's own colour times its alpha */
                        float own = std::min(std::max(I[c] - (1.0f - a) * B[c], 0.0f), a * std::max(1.0f, I[c]));
                        float lay = bg ? value_of(bg, 4 * i + c) : L[c];
                        store(out, 4 * i + c, own + (1.0f - a) * lay);
                    }
                    store(out, 4 * i + 3, a);
                }
        }
}

}  // namespace

void soft_matte_frame(const SoftMatteSettings &s, int sx, int sy, const float *fg, const float *plate,
                      const float *bg, float *out)
{
    soft_any(s, sx, sy, fg, plate, bg, out);
}

void soft_matte_frame_bytes(const SoftMatteSettings &s, int sx, int sy, const unsigned char *fg,
                            const unsigned char *plate, const unsigned char *bg, unsigned char *out)
{
    soft_any(s, sx, sy, fg, plate, bg, out);
}

float soft_matte_grain(int sx, int sy, const float *fg, const float *out)
{
    Blocks bk;
    find_blocks(sx, sy, fg, out, false, &bk);
    return grain_of(bk);
}

float soft_matte_grain_bytes(int sx, int sy, const unsigned char *fg, const unsigned char *out)
{
    Blocks bk;
    find_blocks(sx, sy, fg, out, false, &bk);
    return grain_of(bk);
}

size_t soft_matte_memory(int sx, int sy)
{
    size_t bw = (size_t)(sx + kBlock - 1) / kBlock, nb = bw * ((sy + kBlock - 1) / kBlock);
    /* per block: its kind and its plain, sure and flat marks, the sums
     * (7 doubles) and the laid colour's (3), the erosions' runs; the
     * backing's field (with the laid colour, 7 floats), the subject's (4)
     * and a plate's laid colour (4), each with its pyramid (a third more);
     * one row of blocks' running sums */
    return nb * (4 + 10 * sizeof(double) + 2 * sizeof(int)) + nb * (7 + 4 + 4) * sizeof(float) * 4 / 3 +
           bw * 9 * sizeof(double);
}
