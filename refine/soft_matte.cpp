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
 * each in a fixed order. The grid's buffers are kept by the thread from
 * frame to frame (a run's frames are of one size), so that a frame does
 * not pay for fresh pages. */
#include "soft_matte.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "block_scan.h"
#include "pixel_values.h"

namespace {

using block_scan::B_GONE;
using block_scan::B_KEPT;
using block_scan::kBlock;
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
    std::vector<float> px;      /* (1 + C) floats a pixel: weight, then the channels */
    std::vector<uint8_t> need;  /* (coarser levels) 1 where a needed pixel below reads it */
};
/* A field of C channels over the grid of blocks: its pyramid of levels,
 * the grid first (the field itself), the coarser ones push_pull makes;
 * kept from frame to frame, so that only its first frame takes fresh
 * memory. */
struct Field {
    int C = 3;
    std::vector<Level> pyr = std::vector<Level>(1);
    const Level &grid() const { return pyr[0]; }
};

/* The first x from `x` on, below n, where m[x] is not 0 (n if none):
 * eight marks a load past the runs of 0. */
inline int next_marked(const uint8_t *m, int x, int n)
{
    while (x < n && ((uintptr_t)(m + x) & 7)) {
        if (m[x]) return x;
        x++;
    }
    for (; x + 8 <= n; x += 8) {
        uint64_t w;
        memcpy(&w, m + x, 8);
        if (w) break;
    }
    for (; x < n; x++)
        if (m[x]) return x;
    return n;
}

/* A block's value in a field where nothing is known: weight and channels
 * 0. */
template <int C> inline void unknown(float *p)
{
    for (int k = 0; k <= C; k++) p[k] = 0.0f;
}

/* Fills the field's grid at the blocks `needed` marks from the known
 * ones: push-pull. The grid's values come from src(b, p), which writes
 * block b's weight (1 where known, 0 elsewhere) and channels (the known
 * values, 0 elsewhere) into p; each is asked for once, and kept in the
 * grid only where needed (every other block is read only to make the
 * next level). Each coarser level holds the weighted means of 2x2 blocks
 * and their weight (the sum, at most 1); going back up, a pixel of weight
 * w keeps w of its own value and takes the rest from the coarser level,
 * interpolated bilinearly. At the grid only the needed blocks are filled,
 * each alone, so that leaves the others' bits; at each coarser level only
 * the pixels that a pixel filled below reads. A block b for which
 * maybe[b] & mask is 0 (where `maybe` is given) is unknown: four of them
 * make a coarse pixel of weight and channels 0 without asking src. */
template <int C, class Src>
void push_pull(Field &fd, int gw, int gh, const std::vector<uint8_t> &needed, const uint8_t *maybe, uint8_t mask,
               Src src)
{
    const int S = 1 + C;
    fd.C = C;
    std::vector<Level> &pyr = fd.pyr;
    size_t n = 1;
    for (int w = gw, h = gh; w > 1 || h > 1; w = (w + 1) / 2, h = (h + 1) / 2) n++;
    if (pyr.size() < n) pyr.resize(n);
    Level &g = pyr[0];
    g.w = gw, g.h = gh;
    /* only the needed blocks are written */
    g.px.resize((size_t)gw * gh * S);
    if (n == 1) {
        if (needed[0]) src(0, &g.px[0]);
        return;
    }
    for (size_t l = 1; l < n; l++) {
        const Level &f = pyr[l - 1];
        Level &c = pyr[l];
        c.w = (f.w + 1) / 2, c.h = (f.h + 1) / 2;
        /* every value is written below */
        c.px.resize((size_t)c.w * c.h * S);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                float *o = &c.px[((size_t)y * c.w + x) * S];
                if (l == 1 && maybe) {
                    /* the sum of nothing known: 0, as below */
                    bool any = false;
                    for (int fy = 2 * y; fy < std::min(2 * y + 2, f.h); fy++)
                        for (int fx = 2 * x; fx < std::min(2 * x + 2, f.w); fx++)
                            any = any || (maybe[(size_t)fy * f.w + fx] & mask);
                    if (!any) {
                        for (int fy = 2 * y; fy < std::min(2 * y + 2, f.h); fy++)
                            for (int fx = 2 * x; fx < std::min(2 * x + 2, f.w); fx++)
                                if (needed[(size_t)fy * f.w + fx]) unknown<C>(&g.px[((size_t)fy * f.w + fx) * S]);
                        unknown<C>(o);
                        continue;
                    }
                }
                float wsum = 0.0f, acc[C] = {};
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) {
                        int fx = 2 * x + dx, fy = 2 * y + dy;
                        if (fx >= f.w || fy >= f.h) continue;
                        size_t at = (size_t)fy * f.w + fx;
                        float own[S];
                        const float *p = &f.px[at * S];
                        if (l == 1) {
                            float *keep = needed[at] ? &g.px[at * S] : own;
                            src(at, keep);
                            p = keep;
                        }
                        wsum += p[0];
                        for (int k = 0; k < C; k++) acc[k] += p[0] * p[1 + k];
                    }
                o[0] = std::min(wsum, 1.0f);
                for (int k = 0; k < C; k++) o[1 + k] = wsum > 0.0f ? acc[k] / wsum : 0.0f;
            }
    }
    /* the pixels each level is read at: the coarse pixels around each
     * pixel to be filled below */
    for (size_t l = 0; l + 1 < n; l++) {
        const Level &f = pyr[l];
        Level &c = pyr[l + 1];
        c.need.assign((size_t)c.w * c.h, 0);
        for (int y = 0; y < f.h; y++) {
            const uint8_t *need = l == 0 ? &needed[(size_t)y * f.w] : &f.need[(size_t)y * f.w];
            int y0 = (int)floorf((y + 0.5f) * 0.5f - 0.5f);
            int ya = std::max(y0, 0), yb = std::min(y0 + 1, c.h - 1);
            for (int x = next_marked(need, 0, f.w); x < f.w; x = next_marked(need, x + 1, f.w)) {
                if (f.px[((size_t)y * f.w + x) * S] >= 1.0f) continue;
                int x0 = (int)floorf((x + 0.5f) * 0.5f - 0.5f);
                int xa = std::max(x0, 0), xb = std::min(x0 + 1, c.w - 1);
                c.need[(size_t)ya * c.w + xa] = c.need[(size_t)ya * c.w + xb] = 1;
                c.need[(size_t)yb * c.w + xa] = c.need[(size_t)yb * c.w + xb] = 1;
            }
        }
    }
    for (size_t l = n - 1; l-- > 0;) {
        Level &f = pyr[l];
        const Level &c = pyr[l + 1];
        for (int y = 0; y < f.h; y++) {
            /* the coarse pixel centres around this fine one */
            float cy = (y + 0.5f) * 0.5f - 0.5f;
            int y0 = (int)floorf(cy);
            float ty = cy - y0;
            int ya = std::max(y0, 0), yb = std::min(y0 + 1, c.h - 1);
            const uint8_t *need = l == 0 ? &needed[(size_t)y * f.w] : &f.need[(size_t)y * f.w];
            for (int x = next_marked(need, 0, f.w); x < f.w; x = next_marked(need, x + 1, f.w)) {
                float *p = &f.px[((size_t)y * f.w + x) * S];
                float w = p[0];
                if (w >= 1.0f) continue;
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
}

/* G - max(R, B): how much greener than its other channels a colour is. */
inline float green_excess(const float *c) { return c[1] - std::max(c[0], c[2]); }

/* How much greener a colour is than the backing's other two channels in
 * the backing's own proportion: G - (wr R + wb B), wr and wb the shares of
 * red and blue in the backing's red plus blue. Being linear in the colour,
 * it falls along a mix from the backing to the subject in step with the
 * alpha (G - max(R, B) bends where the mix's larger channel is not the
 * backing's, and there reads too little alpha: a warm strand over a teal
 * backing, a reddish one over a green). */
struct Excess {
    float wr, wb;
    /* the noise of the measure, in the grain's units squared: its
     * variance over one channel's */
    float noise;
};
inline Excess excess_of_backing(const float *B)
{
    Excess e;
    e.wr = std::min(std::max(B[0] / std::max(B[0] + B[2], 1e-6f), 0.0f), 1.0f);
    e.wb = 1.0f - e.wr;
    e.noise = 1.0f + e.wr * e.wr + e.wb * e.wb;
    return e;
}
inline float excess_along(const Excess &e, const float *c) { return c[1] - (e.wr * c[0] + e.wb * c[2]); }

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
 * tints keeps apart best), each by the inverse of its noise's variance. */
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
    Excess ex = excess_of_backing(B);
    float dB = excess_along(ex, B), dF = excess_along(ex, F), dI = excess_along(ex, I);
    float a = along;
    if (dB - dF > 1e-6f) {
        float excess = (dB - dI) / (dB - dF), w = (dB - dF) * (dB - dF) / ex.noise;
        a = (dd * along + w * excess) / (dd + w);
    }
    if (hard == KEPT) {
        float ac = std::min(std::max(a, 0.0f), 1.0f), r2 = 0.0f;
        for (int c = 0; c < 3; c++) {
            float e = I[c] - B[c] - ac * d[c];
            r2 += e * e;
        }
        if (r2 > 3.0f * kMixes * kMixes * grain * grain) {
            /* its own colour: as it is where it is no greener than its
             * red or blue, else with its green taken down to the backing's
             * measure of none (the excess along which its alpha is read) */
            float O[3] = {I[0], I[1], I[2]};
            if (green_excess(I) > 0.0f) O[1] = ex.wr * I[0] + ex.wb * I[2];
            float od[3] = {O[0] - B[0], O[1] - B[1], O[2] - B[2]};
            float odd = od[0] * od[0] + od[1] * od[1] + od[2] * od[2];
            float odot = (I[0] - B[0]) * od[0] + (I[1] - B[1]) * od[1] + (I[2] - B[2]) * od[2];
            a = odd > 1e-12f ? odot / odd : 1.0f;
        }
    }
    return a <= lo ? 0.0f : a >= 1.0f - lo ? 1.0f : a;
}


/* v / n, for a block's count n of pixels: a whole block's 16 is a power
 * of two, so that the division is the exact multiplication by 1 / 16 (the
 * same double), and much quicker. */
static_assert(kBlock * kBlock == 16, "a whole block of 16 pixels");
inline double over(double v, double n) { return n == 16.0 ? v * (1.0 / 16.0) : v / n; }

/* What the pass over the frame finds of each block, and the buffers of
 * the grid that follow from it: kept by the thread from frame to frame
 * (work()), every value the frame reads written by the frame. */
struct Blocks {
    int bw = 0, bh = 0;
    std::vector<uint8_t> kind;   /* B_GONE, B_KEPT or 0 */
    /* per block: count, the colour's three sums, their squares' three
     * (not written for a mixed block, which never reads them); and the
     * three sums of the colour the key laid (without a background,
     * written only for a block keyed out whole) */
    std::vector<float> sums, laid;
    bool laid_any = false;       /* some block keyed out whole has a laid colour not 0 */
    std::vector<uint8_t> plain;  /* plain backing */
    std::vector<uint8_t> sure;   /* sure subject */
    std::vector<uint8_t> flat;   /* kept whole, of flat colour */
};
struct Work {
    Blocks bk;
    std::vector<uint8_t> rows, pad;   /* the erosions' rows and padded row */
    std::vector<uint8_t> visit, needed;
    Field back, fore, laid;
};
Work &work()
{
    static thread_local Work w;
    return w;
}

/* The blocks of the frame: classes and colour sums, a block at a time
 * (within it, row by row, left to right). */
template <class T> void scan_blocks(int sx, int sy, const T *fg, const T *out, bool laid, Blocks *bk)
{
    typedef typename block_scan::SumsOf<T>::Acc Acc;
    const double scale = std::is_same<T, unsigned char>::value ? 1.0 / 255.0 : 1.0;
    int bw = (sx + kBlock - 1) / kBlock, bh = (sy + kBlock - 1) / kBlock;
    size_t nb = (size_t)bw * bh;
    bk->bw = bw, bk->bh = bh;
    bk->kind.resize(nb);
    bk->sums.resize(nb * 7);
    if (laid) bk->laid.resize(nb * 3);
    bk->laid_any = false;
    for (int by = 0; by < bh; by++) {
        int rows = std::min(kBlock, sy - by * kBlock);
        for (int bx = 0; bx < bw; bx++) {
            int cols = std::min(kBlock, sx - bx * kBlock);
            size_t at = 4 * ((size_t)by * kBlock * sx + (size_t)bx * kBlock), b = (size_t)by * bw + bx;
            Acc a[9];
            uint8_t k = rows == kBlock && cols == kBlock
                            ? block_scan::scan_whole_block(fg + at, out + at, sx, laid, a)
                            : block_scan::scan_block(fg + at, out + at, sx, cols, rows, laid, a);
            bk->kind[b] = k;
            float *sm = &bk->sums[b * 7];
            sm[0] = (float)(rows * cols);
            if (!k) continue;
            block_scan::sums_to_floats(a, scale, sm + 1);
            if (laid && (k & B_GONE)) {
                float *l = &bk->laid[b * 3];
                /* (a sum of 0 is the +0 its product gives) */
                if (a[6] == Acc(0) && a[7] == Acc(0) && a[8] == Acc(0)) {
                    l[0] = l[1] = l[2] = 0.0f;
                    continue;
                }
                for (int ch = 0; ch < 3; ch++) l[ch] = (float)((double)a[6 + ch] * scale);
                if (l[0] != 0.0f || l[1] != 0.0f || l[2] != 0.0f) bk->laid_any = true;
            }
        }
    }
}

/* `res` 1 where every block within r of the block (in the grid) has kind
 * k: the marks eroded along each row (beyond the grid's ends counts as
 * kind k), then down each column, a row at a time. */
void all_within(const Blocks &bk, uint8_t k, int r, std::vector<uint8_t> &res)
{
    int bw = bk.bw, bh = bk.bh;
    Work &w = work();
    std::vector<uint8_t> &rows = w.rows, &pad = w.pad;
    rows.resize((size_t)bw * bh);
    res.resize((size_t)bw * bh);
    pad.assign((size_t)bw + 2 * r, 1);
    for (int y = 0; y < bh; y++) {
        const uint8_t *kind = &bk.kind[(size_t)y * bw];
        uint8_t *__restrict row = &rows[(size_t)y * bw];
        uint8_t *__restrict p = &pad[0];
        for (int x = 0; x < bw; x++) p[r + x] = (kind[x] & k) != 0;
        memcpy(row, p, bw);
        for (int d = 1; d <= 2 * r; d++)
            for (int x = 0; x < bw; x++) row[x] &= p[x + d];
    }
    for (int y = 0; y < bh; y++) {
        int b = std::max(y - r, 0), e = std::min(y + r, bh - 1);
        uint8_t *__restrict o = &res[(size_t)y * bw];
        memcpy(o, &rows[(size_t)b * bw], bw);
        for (int v = b + 1; v <= e; v++) {
            const uint8_t *__restrict row = &rows[(size_t)v * bw];
            for (int x = 0; x < bw; x++) o[x] &= row[x];
        }
    }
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
        for (int k = 0; k < 3; k++)
            sum += std::max((double)s[4 + k] - over((double)s[1 + k] * s[1 + k], s[0]), 0.0);
        dof += 3.0 * (s[0] - 1.0);
    }
    return dof > 0.0 ? (float)sqrt(sum / dof) : 0.0f;
}

/* The blocks the key keeps whole whose colour varies by no more than
 * kFlatK grains. */
void flat_blocks(Blocks &bk, float grain)
{
    int bw = bk.bw, bh = bk.bh;
    bk.flat.assign((size_t)bw * bh, 0);
    double limit = (double)(kFlatK * kFlatK) * grain * grain;
    for (size_t b = 0; b < bk.flat.size(); b++) {
        if (!(bk.kind[b] & B_KEPT)) continue;
        const float *s = &bk.sums[b * 7];
        double var = 0.0;
        for (int k = 0; k < 3; k++) {
            double m = over(s[1 + k], s[0]);
            var += over(s[4 + k], s[0]) - m * m;
        }
        bk.flat[b] = var / 3.0 <= limit;
    }
}

/* Block b's value in a field, known: its channels from `first` on the
 * sums given over n pixels. */
template <class Sum> inline void know(float *p, int first, const Sum *sums, int count, double n)
{
    p[0] = 1.0f;
    for (int k = 0; k < count; k++) p[1 + first + k] = (float)over((double)sums[k], n);
}

/* The subject's field: the means of the sure blocks' colours. */
void subject_field(const Blocks &bk, const std::vector<uint8_t> &needed, Field &lv)
{
    push_pull<3>(lv, bk.bw, bk.bh, needed, bk.sure.data(), 1, [&](size_t b, float *p) {
        if (bk.sure[b]) know(p, 0, &bk.sums[b * 7 + 1], 3, bk.sums[b * 7]);
        else unknown<3>(p);
    });
}

/* The plate's field: the means of its colours over every block (each
 * block's sums added row by row, left to right). */
template <class T>
void plate_field(int sx, int sy, const T *plate, const Blocks &bk, const std::vector<uint8_t> &needed, Field &lv)
{
    push_pull<3>(lv, bk.bw, bk.bh, needed, nullptr, 0, [&](size_t b, float *p) {
        int bx = (int)(b % bk.bw), by = (int)(b / bk.bw);
        double sums[3] = {0.0, 0.0, 0.0};
        for (int y = by * kBlock; y < std::min((by + 1) * kBlock, sy); y++)
            for (int x = bx * kBlock; x < std::min((bx + 1) * kBlock, sx); x++)
                for (int k = 0; k < 3; k++) sums[k] += value_of(plate, 4 * ((size_t)y * sx + x) + k);
        know(p, 0, sums, 3, bk.sums[b * 7]);
    });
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
inline void sample(const Field &fd, const Taps &t, int first, float *o)
{
    const Level &f = fd.grid();
    const size_t S = 1 + fd.C;
    const float *p00 = &f.px[t.i00 * S], *p01 = &f.px[t.i01 * S], *p10 = &f.px[t.i10 * S], *p11 = &f.px[t.i11 * S];
    for (int k = 1 + first; k < 4 + first; k++) {
        float top = p00[k] + t.tx * (p01[k] - p00[k]);
        float bot = p10[k] + t.tx * (p11[k] - p10[k]);
        o[k - 1 - first] = top + t.ty * (bot - top);
    }
}

/* The pixels keyed out around block (bx, by) as `out` holds them now:
 * bit u of row v for pixel (bx kBlock - kPlain + u, by kBlock - kPlain
 * + v), beyond the frame counting as keyed out. */
const int kNear = kBlock + 2 * kPlain;
/* The bits of kNear pixels of a row from p on: 1 where keyed out. */
inline unsigned gone_bits(const float *p)
{
    unsigned bits = 0;
    for (int u = 0; u < kNear; u++) bits |= (unsigned)(class_of(p[4 * u + 3]) == GONE) << u;
    return bits;
}
inline unsigned gone_bits(const unsigned char *p)
{
#ifdef __SSE2__
    /* the alpha bytes of 2 x 4 pixels compared with 0, their four marks
     * of each load gathered */
    static_assert(kNear == 8, "two loads of four pixels");
    const __m128i zero = _mm_setzero_si128();
    unsigned m0 = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), zero));
    unsigned m1 = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), zero));
    unsigned a0 = (m0 >> 3 & 1) | (m0 >> 6 & 2) | (m0 >> 9 & 4) | (m0 >> 12 & 8);
    unsigned a1 = (m1 >> 3 & 1) | (m1 >> 6 & 2) | (m1 >> 9 & 4) | (m1 >> 12 & 8);
    return a0 | a1 << 4;
#else
    unsigned bits = 0;
    for (int u = 0; u < kNear; u++) bits |= (unsigned)(p[4 * u + 3] == 0) << u;
    return bits;
#endif
}
template <class T> void gone_near(int sx, int sy, const T *out, int bx, int by, uint16_t g[kNear])
{
    const int x0 = bx * kBlock - kPlain, y0 = by * kBlock - kPlain;
    if (x0 >= 0 && y0 >= 0 && x0 + kNear <= sx && y0 + kNear <= sy) {
        /* within the frame: each row's marks at once */
        for (int v = 0; v < kNear; v++) g[v] = (uint16_t)gone_bits(out + 4 * ((size_t)(y0 + v) * sx + x0));
        return;
    }
    for (int v = 0; v < kNear; v++) {
        int y = y0 + v;
        unsigned bits = 0;
        for (int u = 0; u < kNear; u++) {
            int x = x0 + u;
            bool gone = y < 0 || y >= sy || x < 0 || x >= sx || class_of(out[4 * ((size_t)y * sx + x) + 3]) == GONE;
            bits |= (unsigned)gone << u;
        }
        g[v] = (uint16_t)bits;
    }
}
/* Whether pixel (c, r) of the block is plain backing: keyed out, as is
 * every pixel within kPlain of it in the frame (a soft edge reaches a few
 * pixels past where a hard key cuts it; beyond, what is left is grain). */
inline bool plain_at(const uint16_t g[kNear], int c, int r)
{
    const unsigned all = (1u << (2 * kPlain + 1)) - 1;
    for (int d = 0; d <= 2 * kPlain; d++)
        if (((g[r + d] >> c) & all) != all) return false;
    return true;
}
/* Marks pixel (c, r) of the block keyed out or not, as its alpha now is. */
inline void set_gone(uint16_t g[kNear], int c, int r, bool gone)
{
    uint16_t bit = (uint16_t)(1u << (c + kPlain));
    g[r + kPlain] = gone ? (uint16_t)(g[r + kPlain] | bit) : (uint16_t)(g[r + kPlain] & ~bit);
}

/* The backing's field: the means of the plain blocks, and of the blocks
 * keyed out whole along the key's edges, each of these from its pixels
 * that are plain backing themselves (a soft edge's mixed pixels left
 * out), so that the backing is known up to a few pixels from the edge and
 * follows a shadow's edge there. With L = 6, three channels more: the
 * colour the key laid there. */
template <int L, class T>
void backing_field(int sx, int sy, const T *fg, const T *out, const Blocks &bk, const std::vector<uint8_t> &needed,
                   Field &lv)
{
    const bool laid = L == 6;
    push_pull<L>(lv, bk.bw, bk.bh, needed, bk.kind.data(), B_GONE, [&](size_t b, float *p) {
        const double n = bk.sums[b * 7];
        if (bk.plain[b]) {
            know(p, 0, &bk.sums[b * 7 + 1], 3, n);
            if (laid) know(p, 3, &bk.laid[b * 3], 3, n);
            return;
        }
        if (!(bk.kind[b] & B_GONE)) return unknown<L>(p);
        int bx = (int)(b % bk.bw), by = (int)(b / bk.bw);
        uint16_t g[kNear];
        gone_near(sx, sy, out, bx, by, g);
        double sm[4] = {0, 0, 0, 0};
        for (int y = by * kBlock; y < std::min((by + 1) * kBlock, sy); y++)
            for (int x = bx * kBlock; x < std::min((bx + 1) * kBlock, sx); x++) {
                if (!plain_at(g, x - bx * kBlock, y - by * kBlock)) continue;
                size_t i = (size_t)y * sx + x;
                sm[0] += 1.0;
                for (int k = 0; k < 3; k++) sm[1 + k] += value_of(fg, 4 * i + k);
            }
        if (sm[0] < 1.0) return unknown<L>(p);
        know(p, 0, sm + 1, 3, sm[0]);
        if (laid) know(p, 3, &bk.laid[b * 3], 3, n);
    });
}

/* The blocks and what is found of them, for soft_any and the grain. */
template <class T> void find_blocks(int sx, int sy, const T *fg, const T *out, bool laid, Blocks *bk)
{
    scan_blocks(sx, sy, fg, out, laid, bk);
    all_within(*bk, B_GONE, 1, bk->plain);
    all_within(*bk, B_KEPT, sure_blocks(sx, sy), bk->sure);
    /* a subject too small for the reach: its blocks kept whole */
    if (std::find(bk->sure.begin(), bk->sure.end(), 1) == bk->sure.end()) all_within(*bk, B_KEPT, 0, bk->sure);
}

template <class T>
void soft_any(const SoftMatteSettings &s, int sx, int sy, const T *fg, const T *plate, const T *bg, T *out)
{
    if (sx <= 0 || sy <= 0) return;
    Work &w = work();
    Blocks &bk = w.bk;
    find_blocks(sx, sy, fg, out, !bg, &bk);
    bool any_back = std::find(bk.plain.begin(), bk.plain.end(), 1) != bk.plain.end();
    bool any_fore = std::find(bk.sure.begin(), bk.sure.end(), 1) != bk.sure.end();
    /* nothing to say where the backing is, or what the subject's colour */
    if ((!plate && !any_back) || !any_fore) return;
    float grain = s.grain > 0.0f ? s.grain : grain_of(bk);
    flat_blocks(bk, grain);

    /* the colour the key laid, beside the backing (with a plate, beside
     * nothing: it is laid only where the backing was keyed out) */
    bool lay_laid = !bg && any_back;
    /* the blocks visited pixel by pixel, and the fields' blocks their
     * pixels are interpolated from */
    std::vector<uint8_t> &visit = w.visit, &needed = w.needed;
    visit.resize(bk.plain.size());
    needed.assign(bk.plain.size(), 0);
    for (size_t b = 0; b < visit.size(); b++) visit[b] = !((bk.plain[b] && !plate) || bk.flat[b]);
    for (int by = 0; by < bk.bh; by++)
        for (int bx = 0; bx < bk.bw; bx++)
            if (visit[(size_t)by * bk.bw + bx])
                for (int v = std::max(by - 1, 0); v <= std::min(by + 1, bk.bh - 1); v++)
                    for (int u = std::max(bx - 1, 0); u <= std::min(bx + 1, bk.bw - 1); u++)
                        needed[(size_t)v * bk.bw + u] = 1;
    Field &back = w.back, &fore = w.fore, &laid = w.laid;
    /* a laid colour of 0 in every block keyed out whole (as over
     * nothing) is 0 wherever a field of it is filled in: the 0 the pixels
     * start from, without the field */
    if (!bk.laid_any) lay_laid = false;
    if (plate) plate_field(sx, sy, plate, bk, needed, back);
    else if (lay_laid) backing_field<6>(sx, sy, fg, out, bk, needed, back);
    else backing_field<3>(sx, sy, fg, out, bk, needed, back);
    subject_field(bk, needed, fore);
    if (plate && lay_laid)
        push_pull<3>(laid, bk.bw, bk.bh, needed, bk.plain.data(), 1, [&](size_t b, float *p) {
            if (bk.plain[b]) know(p, 0, &bk.laid[b * 3], 3, bk.sums[b * 7]);
            else unknown<3>(p);
        });
    const Field &lays = plate ? laid : back;
    const int lay_first = plate ? 0 : 3;

    for (int by = 0; by < bk.bh; by++)
        for (int bx = 0; bx < bk.bw; bx++) {
            size_t b = (size_t)by * bk.bw + bx;
            if (!visit[b]) continue;
            /* the pixels keyed out around the block, read at its first
             * keyed-out pixel and kept as the block's alphas change: a
             * pixel is plain backing by the alphas as they are when it is
             * reached, those before it already refined */
            bool near_read = false;
            uint16_t g[kNear];
            for (int y = by * kBlock; y < std::min((by + 1) * kBlock, sy); y++)
                for (int x = bx * kBlock; x < std::min((bx + 1) * kBlock, sx); x++) {
                    size_t i = (size_t)y * sx + x;
                    float old = value_of(out, 4 * i + 3);
                    uint8_t cls = class_of(out[4 * i + 3]);
                    const int col = x - bx * kBlock, row = y - by * kBlock;
                    if (cls == GONE && !plate) {
                        if (!near_read) gone_near(sx, sy, out, bx, by, g), near_read = true;
                        if (plain_at(g, col, row)) continue;
                    }
                    float I[3] = {value_of(fg, 4 * i), value_of(fg, 4 * i + 1), value_of(fg, 4 * i + 2)};
                    /* sure subject of no green excess is its own colour, spill
                     * and all: alpha_between gives it 1, as the key did */
                    if (bk.sure[b] && cls == KEPT && green_excess(I) <= 0.0f) continue;
                    Taps t = taps_at(back.grid(), x, y);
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
                    if (near_read) set_gone(g, col, row, class_of(out[4 * i + 3]) == GONE);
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
    Blocks &bk = work().bk;
    find_blocks(sx, sy, fg, out, false, &bk);
    return grain_of(bk);
}

float soft_matte_grain_bytes(int sx, int sy, const unsigned char *fg, const unsigned char *out)
{
    Blocks &bk = work().bk;
    find_blocks(sx, sy, fg, out, false, &bk);
    return grain_of(bk);
}

size_t soft_matte_memory(int sx, int sy)
{
    size_t bw = (size_t)(sx + kBlock - 1) / kBlock, nb = bw * ((sy + kBlock - 1) / kBlock);
    /* what the thread keeps, at most: per block, its kind and its plain,
     * sure, flat, visited and needed marks and the erosions' row (7
     * bytes), the sums (7 floats) and the laid colour's (3); the backing's
     * field (with the laid colour, 7 floats), the subject's (4) and a
     * plate's laid colour (4), each with its pyramid and the pyramid's
     * marks (a third more); within the figure, which leaves room to
     * spare */
    return nb * (4 + 10 * sizeof(double) + 2 * sizeof(int)) + nb * (7 + 4 + 4) * sizeof(float) * 4 / 3 +
           bw * 9 * sizeof(double);
}
