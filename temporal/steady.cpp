/* Steadying a shot across frames (steady.h).
 *
 * How a neighbour's pixel is weighed: the picture is cut into blocks of
 * 2x2 pixels, and for each block the change between the frame keyed and
 * the neighbour is the sum of |difference| over its 4 pixels and 3
 * colours (12 samples). Over the grain alone that sum has a known mean
 * and spread (each sample the absolute value of the difference of two
 * noisy values); a block whose change stays within kCalm spreads above
 * that mean takes the neighbour in whole, one past kCalm + kSpan not at
 * all, and in between in part. A sum over a block catches a slight change
 * all its pixels share (an edge that moves by a fraction of a pixel) that
 * a single noisy pixel would hide, and a thin strand that moves, whose
 * differences of either sign do not cancel in a sum of their sizes.
 *
 * Frames farther than the nearest are taken more warily, and a frame as
 * far before as after weighs the same as its partner (the lesser weight
 * of the two), so that whatever is taken of a subject that moves evenly
 * balances about the frame keyed instead of dragging it one way.
 *
 * Each pixel then becomes the frame's own value plus the weighted
 * differences of its neighbours over the frames used: where every
 * neighbour is taken whole that is their mean, where none is the frame's
 * own pixel, so a moving subject is left exactly as shot.
 *
 * The byte path is whole numbers throughout (weights in 16ths), in plain
 * C++, SSE2 and AVX2 forms that give the same bits; the float path is
 * the same sums in floats. */
#include "steady.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace {

/* A block's change, in spreads of the grain's from its mean, up to which
 * the nearest neighbours (kCalm) and those farther (kFarCalm) are taken
 * whole, and the further spreads over which their weight falls to
 * nothing. The fall is wide: the grain alone spreads a block's change over
 * several spreads either side of its mean, and a weight that falls slowly
 * over them changes less with each frame's noise than a steep one (on
 * moving clips the matte's temporal error is lower, its SAD the same). A
 * farther frame is taken more warily: a subject has moved farther in it,
 * by a change that hides in the grain more often. */
const float kCalm = -1.0f;
const float kFarCalm = -3.0f;
const float kSpan = 8.0f;

/* The sum of |difference| of 12 samples of two frames that differ by
 * their grain alone (standard deviation s each, the difference sqrt(2) s):
 * mean 12 sqrt(2) s sqrt(2 / pi) and spread sqrt(12) sqrt(2) s
 * sqrt(1 - 2 / pi), per unit of s. */
const float kNoiseMean = 13.541f;
const float kNoiseSpread = 2.954f;

/* The most grain measured (in values of 0..1): a frame between two cuts
 * measures the cut, which this keeps from passing for grain. */
const float kMostGrain = 16.0f / 255.0f;

/* The least grain taken (in values of 0..1): half a step of 8 bits, so
 * that a clean shot's rounding is not taken for change. */
const float kLeastGrain = 0.5f / 255.0f;

/* The least width, in 8-bit steps summed over a block, of the weight's
 * fall (the byte path's weights are 16ths: a fall over at least 17 steps
 * keeps its multiplier within 16 bits). */
const int kLeastSpanBytes = 17;

/* How far ahead, in bytes, the SIMD path asks for the rows it reads: it
 * reads a row of each frame at once, more streams than the hardware's own
 * prefetch keeps up with. */
const size_t kAhead = 256;

/* The grid, in pixels, the grain and the cut test sample. */
const int kGrid = 16;

/* The weights of the neighbours (1-based, in the plan's order) made to
 * match across the two sides: a frame as far before as after weighs the
 * least of the two, so that what is taken of a subject moving evenly
 * balances about the frame keyed rather than pulling it one way. */
template <typename W, typename Min> void even_weights(const int *partner, int nf, W *w, Min mn)
{
    W v[2 * kTemporalMaxReach + 1];
    for (int j = 1; j < nf; j++) v[j] = partner[j] ? mn(w[j], w[partner[j]]) : w[j];
    for (int j = 1; j < nf; j++) w[j] = v[j];
}

/* ---- the grain and the cut -------------------------------------------------- */


/* The shot's grain measured between two frames: the median change of the
 * green over the grid, as the standard deviation of one frame's noise (a
 * difference of two frames has sqrt(2) times it; the median of |N(0, s)|
 * is 0.6745 s). On bytes the median comes from a histogram of the whole
 * steps, exact; on floats from the values themselves. */
float measured_grain(int sx, int sy, const unsigned char *a, const unsigned char *b)
{
    uint32_t hist[256] = {};
    uint32_t count = 0;
    for (int y = 0; y < sy; y += kGrid)
        for (int x = 0; x < sx; x += kGrid) {
            size_t i = 4 * ((size_t)y * sx + x) + 1;
            hist[abs((int)a[i] - (int)b[i])]++, count++;
        }
    uint32_t seen = 0, half = count / 2;
    int k = 0;
    while (k < 255 && seen + hist[k] <= half) seen += hist[k++];
    return (float)k / 255.0f / (0.6745f * 1.41421356f);
}

float measured_grain(int sx, int sy, const float *a, const float *b)
{
    std::vector<float> d;
    for (int y = 0; y < sy; y += kGrid)
        for (int x = 0; x < sx; x += kGrid) {
            size_t i = 4 * ((size_t)y * sx + x) + 1;
            d.push_back(fabsf(a[i] - b[i]));
        }
    if (d.empty()) return 0.0f;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2] / (0.6745f * 1.41421356f);
}

/* Whether a neighbour lies across a cut: most of the grid's pixels changed
 * by more than three spreads of a difference of grain in some colour (on
 * bytes, more than that many whole steps). */
inline float cut_change(float grain) { return 3.0f * 1.41421356f * grain; }

bool across_cut(int sx, int sy, const float *a, const float *b, float grain)
{
    float tol = cut_change(grain);
    size_t changed = 0, seen = 0;
    for (int y = 0; y < sy; y += kGrid)
        for (int x = 0; x < sx; x += kGrid) {
            size_t p = 4 * ((size_t)y * sx + x);
            float d = 0.0f;
            for (int c = 0; c < 3; c++) d = std::max(d, fabsf(a[p + c] - b[p + c]));
            changed += d > tol, seen++;
        }
    return changed * 2 > seen;
}

bool across_cut(int sx, int sy, const unsigned char *a, const unsigned char *b, float grain)
{
    int tol = (int)floorf(cut_change(grain) * 255.0f);
    size_t changed = 0, seen = 0;
    for (int y = 0; y < sy; y += kGrid)
        for (int x = 0; x < sx; x += kGrid) {
            size_t p = 4 * ((size_t)y * sx + x);
            int d = 0;
            for (int c = 0; c < 3; c++) d = std::max(d, abs((int)a[p + c] - (int)b[p + c]));
            changed += d > tol, seen++;
        }
    return changed * 2 > seen;
}

/* What a call weighs by: the neighbours used, nearest first on alternating
 * sides (the order of every sum), up to the first one across a cut on each
 * side; the change thresholds in values (floats) and in summed 8-bit steps
 * (bytes). */
struct Plan {
    int used[2 * kTemporalMaxReach];
    int nused = 0;
    /* for each used neighbour (1-based, 0 the frame keyed) the one as far
     * on the other side, 0 where that is not used */
    int partner[2 * kTemporalMaxReach + 1] = {};
    /* floats, per used neighbour: the block's change up to which it is
     * taken whole; and the width of the fall past that */
    float calm[2 * kTemporalMaxReach + 1] = {};
    float fall = 0;
    /* bytes, in 8-bit steps summed over a block: per used neighbour the
     * change past which it is not taken; the fall's width, at least
     * kLeastSpanBytes; and ceil(16 * 2^16 / width) */
    int end_b[2 * kTemporalMaxReach + 1] = {};
    int span_b = 0, mult_b = 0;
};

template <typename T>
Plan plan_for(const TemporalSettings &t, int sx, int sy, const T *const *frames, int n, int centre)
{
    Plan p;
    float grain = t.grain;
    if (grain <= 0.0f) {
        /* against the nearest frame on each side, the lesser: a neighbour
         * across a cut would measure the cut, not the grain */
        grain = kMostGrain;
        for (int j : {centre - 1, centre + 1})
            if (j >= 0 && j < n) grain = std::min(grain, measured_grain(sx, sy, frames[centre], frames[j]));
    }
    grain = std::max(grain, kLeastGrain);
    bool open[2] = {true, true};
    int reach = std::min(t.reach, kTemporalMaxReach);
    for (int k = 1; k <= reach; k++)
        for (int side = 0; side < 2; side++) {
            int j = side == 0 ? centre - k : centre + k;
            if (!open[side] || j < 0 || j >= n) continue;
            if (across_cut(sx, sy, frames[centre], frames[j], grain))
                open[side] = false;
            else
                p.used[p.nused++] = j;
        }
    for (int a = 0; a < p.nused; a++)
        for (int b = 0; b < p.nused; b++)
            if (p.used[a] - centre == centre - p.used[b]) p.partner[a + 1] = b + 1;
    float g255 = grain * 255.0f;
    p.fall = std::max(kSpan * kNoiseSpread * grain, (float)kLeastSpanBytes / 255.0f);
    p.span_b = std::max((int)lrintf(kSpan * kNoiseSpread * g255), kLeastSpanBytes);
    p.mult_b = ((16 << 16) + p.span_b - 1) / p.span_b;
    for (int a = 0; a < p.nused; a++) {
        float spreads = abs(p.used[a] - centre) > 1 ? kFarCalm : kCalm;
        p.calm[a + 1] = (kNoiseMean + spreads * kNoiseSpread) * grain;
        p.end_b[a + 1] = std::max(0, (int)lrintf((kNoiseMean + spreads * kNoiseSpread) * g255)) + p.span_b;
    }
    return p;
}

/* ---- floats ------------------------------------------------------------------ */

/* One block of floats: pixels x0 .. x0 + w - 1 of the rows r0 (and r1,
 * when there are two), each an array of rows: [0] the frame keyed, then
 * the neighbours in the plan's order. */
void block_floats(const Plan &p, const float *const *r0, const float *const *r1, int x0, int w, float *o0, float *o1)
{
    float weight[2 * kTemporalMaxReach + 1];
    int nf = p.nused + 1;
    for (int j = 1; j < nf; j++) {
        float s = 0.0f;
        for (int row = 0; row < 2; row++) {
            const float *const *r = row == 0 ? r0 : r1;
            if (!r) continue;
            for (int x = x0; x < x0 + w; x++)
                for (int c = 0; c < 3; c++) s += fabsf(r[j][4 * x + c] - r[0][4 * x + c]);
        }
        /* a block cut short by the frame's edge counts as whole */
        if (w == 1) s *= 2.0f;
        if (!r1) s *= 2.0f;
        weight[j] = std::min(std::max((p.calm[j] + p.fall - s) / p.fall, 0.0f), 1.0f);
    }
    even_weights(p.partner, nf, weight, [](float a, float b) { return std::min(a, b); });
    for (int row = 0; row < 2; row++) {
        const float *const *r = row == 0 ? r0 : r1;
        float *o = row == 0 ? o0 : o1;
        if (!r) continue;
        for (int x = x0; x < x0 + w; x++) {
            for (int c = 0; c < 3; c++) {
                float own = r[0][4 * x + c], sum = 0.0f;
                for (int j = 1; j < nf; j++) sum += weight[j] * (r[j][4 * x + c] - own);
                o[4 * x + c] = own + sum / (float)nf;
            }
            o[4 * x + 3] = r[0][4 * x + 3];
        }
    }
}

/* ---- bytes ------------------------------------------------------------------- */

/* floor(a / b) for b > 0 */
inline int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

/* The weight in 16ths of a block whose change is s summed 8-bit steps. */
inline int weight_bytes(const Plan &p, int j, int s)
{
    int room = std::min(std::max(p.end_b[j] - s, 0), p.span_b);
    return std::min((room * p.mult_b) >> 16, 16);
}

/* One block of bytes, as block_floats: each value the frame's own plus
 * the weighted differences (16ths) over 16 times the frames used, rounded
 * half up; the sums are whole numbers, exact. */
void block_bytes(const Plan &p, const unsigned char *const *r0, const unsigned char *const *r1, int x0, int w,
                 unsigned char *o0, unsigned char *o1)
{
    int weight[2 * kTemporalMaxReach + 1];
    int nf = p.nused + 1, den = 16 * nf;
    for (int j = 1; j < nf; j++) {
        int s = 0;
        for (int row = 0; row < 2; row++) {
            const unsigned char *const *r = row == 0 ? r0 : r1;
            if (!r) continue;
            for (int x = x0; x < x0 + w; x++)
                for (int c = 0; c < 3; c++) s += abs((int)r[j][4 * x + c] - (int)r[0][4 * x + c]);
        }
        if (w == 1) s *= 2;
        if (!r1) s *= 2;
        weight[j] = weight_bytes(p, j, s);
    }
    even_weights(p.partner, nf, weight, [](int a, int b) { return std::min(a, b); });
    for (int row = 0; row < 2; row++) {
        const unsigned char *const *r = row == 0 ? r0 : r1;
        unsigned char *o = row == 0 ? o0 : o1;
        if (!r) continue;
        for (int x = x0; x < x0 + w; x++) {
            for (int c = 0; c < 3; c++) {
                int own = r[0][4 * x + c], sum = 0;
                for (int j = 1; j < nf; j++) sum += weight[j] * ((int)r[j][4 * x + c] - own);
                int v = own + floor_div(sum + den / 2, den);
                o[4 * x + c] = (unsigned char)std::min(std::max(v, 0), 255);
            }
            o[4 * x + 3] = r[0][4 * x + 3];
        }
    }
}

#ifdef __SSE2__
/* Four pixels (two blocks) of two rows at a time, the same sums as
 * block_bytes: SAD over the masked colours gives each block's change, in
 * the 16-bit lanes 0 and 4; a frame and its partner on the other side
 * are weighed together, at the lesser weight, broadcast to the four lanes
 * of its block. The bytes are taken as 16-bit lanes of the even ones (red,
 * blue) and the odd ones (green, alpha), each summed as the weighted
 * values less the frame's own times the sum of the weights (the same whole
 * numbers as the sum of weighted differences); the rounded division by
 * 16 n is a shift by 4 and a multiply-high by ceil(2^16 / n), exact over
 * the sums' range once they are lifted by a multiple of 16 n to be
 * positive. The result lies between the frames' values: no clamp. From
 * pixel x on; returns the pixel where it stopped (the last 0 to 3 left). */
int rows_bytes_sse2(const Plan &p, const unsigned char *const *r0, const unsigned char *const *r1, int x, int sx,
                    bool two_rows, unsigned char *o0, unsigned char *o1)
{
    int nf = p.nused + 1, den = 16 * nf;
    int lift = (32640 + den - 1) / den; /* sums are within +-32640: lifted by lift * den >= 32640 */
    /* the neighbours in groups of a frame and its partner, or one alone */
    int group[2 * kTemporalMaxReach][2], ngroups = 0;
    for (int j = 1; j < nf; j++) {
        if (p.partner[j] && p.partner[j] < j) continue;
        group[ngroups][0] = j, group[ngroups][1] = p.partner[j], ngroups++;
    }
    __m128i end[2 * kTemporalMaxReach + 1];
    for (int j = 1; j < nf; j++) end[j] = _mm_set1_epi16((short)p.end_b[j]);
    const __m128i colours = _mm_set1_epi32(0x00FFFFFF), low = _mm_set1_epi16(0x00FF);
    const __m128i span = _mm_set1_epi16((short)p.span_b);
    const __m128i mult = _mm_set1_epi16((short)(unsigned short)p.mult_b), sixteen = _mm_set1_epi16(16);
    const __m128i offset = _mm_set1_epi16((short)(unsigned short)(lift * den + den / 2));
    const __m128i recip = _mm_set1_epi16((short)(unsigned short)((65536 + nf - 1) / nf));
    const __m128i unlift = _mm_set1_epi16((short)lift);
    auto weight = [&](__m128i m0, __m128i m1, const unsigned char *a0, const unsigned char *a1, int j) {
        __m128i s = _mm_sad_epu8(m0, _mm_and_si128(_mm_loadu_si128((const __m128i *)a0), colours));
        /* one row counted twice */
        s = _mm_add_epi64(s, two_rows ? _mm_sad_epu8(m1, _mm_and_si128(_mm_loadu_si128((const __m128i *)a1), colours))
                                      : s);
        __m128i w = _mm_min_epi16(_mm_subs_epu16(end[j], s), span);
        return _mm_min_epi16(_mm_mulhi_epu16(w, mult), sixteen);
    };
    auto finish = [&](__m128i sum, __m128i own) {
        __m128i u = _mm_srli_epi16(_mm_add_epi16(sum, offset), 4);
        return _mm_add_epi16(own, _mm_sub_epi16(_mm_mulhi_epu16(u, recip), unlift));
    };
    for (; x + 4 <= sx; x += 4) {
        size_t at = 4 * (size_t)x;
        if ((x & 15) == 0)
            for (int j = 0; j < nf; j++) {
                _mm_prefetch((const char *)(r0[j] + at + kAhead), _MM_HINT_T0);
                _mm_prefetch((const char *)(r1[j] + at + kAhead), _MM_HINT_T0);
            }
        __m128i c0 = _mm_loadu_si128((const __m128i *)(r0[0] + at));
        __m128i c1 = _mm_loadu_si128((const __m128i *)(r1[0] + at));
        __m128i m0 = _mm_and_si128(c0, colours), m1 = _mm_and_si128(c1, colours);
        __m128i e0 = _mm_setzero_si128(), d0 = e0, e1 = e0, d1 = e0, wsum = e0;
        for (int g = 0; g < ngroups; g++) {
            int j = group[g][0], k = group[g][1];
            __m128i w = weight(m0, m1, r0[j] + at, r1[j] + at, j);
            if (k) w = _mm_min_epi16(w, weight(m0, m1, r0[k] + at, r1[k] + at, k));
            w = _mm_shufflehi_epi16(_mm_shufflelo_epi16(w, 0), 0);
            for (int q = 0; q < (k ? 2 : 1); q++) {
                int f = q ? k : j;
                __m128i a0 = _mm_loadu_si128((const __m128i *)(r0[f] + at));
                __m128i a1 = _mm_loadu_si128((const __m128i *)(r1[f] + at));
                wsum = _mm_add_epi16(wsum, w);
                e0 = _mm_add_epi16(e0, _mm_mullo_epi16(_mm_and_si128(a0, low), w));
                d0 = _mm_add_epi16(d0, _mm_mullo_epi16(_mm_srli_epi16(a0, 8), w));
                e1 = _mm_add_epi16(e1, _mm_mullo_epi16(_mm_and_si128(a1, low), w));
                d1 = _mm_add_epi16(d1, _mm_mullo_epi16(_mm_srli_epi16(a1, 8), w));
            }
        }
        __m128i ce = _mm_and_si128(c0, low), cd = _mm_srli_epi16(c0, 8);
        __m128i ve = finish(_mm_sub_epi16(e0, _mm_mullo_epi16(ce, wsum)), ce);
        __m128i vd = finish(_mm_sub_epi16(d0, _mm_mullo_epi16(cd, wsum)), cd);
        __m128i v = _mm_or_si128(ve, _mm_slli_epi16(vd, 8));
        _mm_storeu_si128((__m128i *)(o0 + at), _mm_or_si128(_mm_and_si128(v, colours), _mm_andnot_si128(colours, c0)));
        if (two_rows) {
            ce = _mm_and_si128(c1, low), cd = _mm_srli_epi16(c1, 8);
            ve = finish(_mm_sub_epi16(e1, _mm_mullo_epi16(ce, wsum)), ce);
            vd = finish(_mm_sub_epi16(d1, _mm_mullo_epi16(cd, wsum)), cd);
            v = _mm_or_si128(ve, _mm_slli_epi16(vd, 8));
            _mm_storeu_si128((__m128i *)(o1 + at),
                             _mm_or_si128(_mm_and_si128(v, colours), _mm_andnot_si128(colours, c1)));
        }
    }
    return x;
}
#endif
#ifdef __x86_64__
/* The same on AVX2, eight pixels (four blocks) of two rows at a time: its
 * SAD, shuffles and 16-bit arithmetic work on each 128-bit half as SSE2's
 * do on the whole, so each half holds what one step of rows_bytes_sse2
 * does. From pixel x on; returns the pixel where it stopped. Called only
 * where the processor has AVX2. */
struct Avx2Constants {
    __m256i colours, low, span, mult, sixteen, offset, recip, unlift;
};

/* A block's weight, 16ths in lanes 0, 4, 8 and 12 (rows_bytes_sse2's
 * weight, per half). */
__attribute__((target("avx2"))) inline __m256i weight_avx2(const Avx2Constants &k, __m256i end, __m256i m0, __m256i m1,
                                                           const unsigned char *a0, const unsigned char *a1,
                                                           bool two_rows)
{
    __m256i s = _mm256_sad_epu8(m0, _mm256_and_si256(_mm256_loadu_si256((const __m256i *)a0), k.colours));
    /* one row counted twice */
    __m256i t = two_rows ? _mm256_sad_epu8(m1, _mm256_and_si256(_mm256_loadu_si256((const __m256i *)a1), k.colours))
                         : s;
    __m256i w = _mm256_min_epi16(_mm256_subs_epu16(end, _mm256_add_epi64(s, t)), k.span);
    return _mm256_min_epi16(_mm256_mulhi_epu16(w, k.mult), k.sixteen);
}

/* The frame's own values plus the rounded quotient of the lanes' sums. */
__attribute__((target("avx2"))) inline __m256i finish_avx2(const Avx2Constants &k, __m256i sum, __m256i own)
{
    __m256i u = _mm256_srli_epi16(_mm256_add_epi16(sum, k.offset), 4);
    return _mm256_add_epi16(own, _mm256_sub_epi16(_mm256_mulhi_epu16(u, k.recip), k.unlift));
}

/* One row's eight pixels put together from their even and odd lanes'
 * sums, the frame's own alpha kept. */
__attribute__((target("avx2"))) inline void store_avx2(const Avx2Constants &k, __m256i even, __m256i odd, __m256i wsum,
                                                       __m256i c, unsigned char *o)
{
    __m256i ce = _mm256_and_si256(c, k.low), cd = _mm256_srli_epi16(c, 8);
    __m256i ve = finish_avx2(k, _mm256_sub_epi16(even, _mm256_mullo_epi16(ce, wsum)), ce);
    __m256i vd = finish_avx2(k, _mm256_sub_epi16(odd, _mm256_mullo_epi16(cd, wsum)), cd);
    __m256i v = _mm256_or_si256(ve, _mm256_slli_epi16(vd, 8));
    _mm256_storeu_si256((__m256i *)o,
                        _mm256_or_si256(_mm256_and_si256(v, k.colours), _mm256_andnot_si256(k.colours, c)));
}

__attribute__((target("avx2"))) int rows_bytes_avx2(const Plan &p, const unsigned char *const *r0,
                                                    const unsigned char *const *r1, int x, int sx, bool two_rows,
                                                    unsigned char *o0, unsigned char *o1)
{
    int nf = p.nused + 1, den = 16 * nf;
    int lift = (32640 + den - 1) / den; /* sums are within +-32640: lifted by lift * den >= 32640 */
    /* the neighbours in groups of a frame and its partner, or one alone */
    int group[2 * kTemporalMaxReach][2], ngroups = 0;
    for (int j = 1; j < nf; j++) {
        if (p.partner[j] && p.partner[j] < j) continue;
        group[ngroups][0] = j, group[ngroups][1] = p.partner[j], ngroups++;
    }
    __m256i end[2 * kTemporalMaxReach + 1];
    for (int j = 1; j < nf; j++) end[j] = _mm256_set1_epi16((short)p.end_b[j]);
    Avx2Constants k;
    k.colours = _mm256_set1_epi32(0x00FFFFFF), k.low = _mm256_set1_epi16(0x00FF);
    k.span = _mm256_set1_epi16((short)p.span_b);
    k.mult = _mm256_set1_epi16((short)(unsigned short)p.mult_b), k.sixteen = _mm256_set1_epi16(16);
    k.offset = _mm256_set1_epi16((short)(unsigned short)(lift * den + den / 2));
    k.recip = _mm256_set1_epi16((short)(unsigned short)((65536 + nf - 1) / nf));
    k.unlift = _mm256_set1_epi16((short)lift);
    for (; x + 8 <= sx; x += 8) {
        size_t at = 4 * (size_t)x;
        if ((x & 15) == 0)
            for (int j = 0; j < nf; j++) {
                _mm_prefetch((const char *)(r0[j] + at + kAhead), _MM_HINT_T0);
                _mm_prefetch((const char *)(r1[j] + at + kAhead), _MM_HINT_T0);
            }
        __m256i c0 = _mm256_loadu_si256((const __m256i *)(r0[0] + at));
        __m256i c1 = _mm256_loadu_si256((const __m256i *)(r1[0] + at));
        __m256i m0 = _mm256_and_si256(c0, k.colours), m1 = _mm256_and_si256(c1, k.colours);
        __m256i e0 = _mm256_setzero_si256(), d0 = e0, e1 = e0, d1 = e0, wsum = e0;
        for (int g = 0; g < ngroups; g++) {
            int j = group[g][0], q = group[g][1];
            __m256i w = weight_avx2(k, end[j], m0, m1, r0[j] + at, r1[j] + at, two_rows);
            if (q) w = _mm256_min_epi16(w, weight_avx2(k, end[q], m0, m1, r0[q] + at, r1[q] + at, two_rows));
            w = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(w, 0), 0);
            for (int i = 0; i < (q ? 2 : 1); i++) {
                int f = i ? q : j;
                __m256i a0 = _mm256_loadu_si256((const __m256i *)(r0[f] + at));
                __m256i a1 = _mm256_loadu_si256((const __m256i *)(r1[f] + at));
                wsum = _mm256_add_epi16(wsum, w);
                e0 = _mm256_add_epi16(e0, _mm256_mullo_epi16(_mm256_and_si256(a0, k.low), w));
                d0 = _mm256_add_epi16(d0, _mm256_mullo_epi16(_mm256_srli_epi16(a0, 8), w));
                e1 = _mm256_add_epi16(e1, _mm256_mullo_epi16(_mm256_and_si256(a1, k.low), w));
                d1 = _mm256_add_epi16(d1, _mm256_mullo_epi16(_mm256_srli_epi16(a1, 8), w));
            }
        }
        store_avx2(k, e0, d0, wsum, c0, o0 + at);
        if (two_rows) store_avx2(k, e1, d1, wsum, c1, o1 + at);
    }
    return x;
}
#endif

/* The frame's rows two at a time (the last alone when their number is
 * odd), each row's pixels a block of two at a time, the last alone when
 * their number is odd. */
/* The byte path's SIMD the build and the processor have (steady.h's
 * SteadyForm), the best first. */
bool form_runs(SteadyForm form)
{
    switch (form) {
    case STEADY_PLAIN: return true;
#ifdef __SSE2__
    case STEADY_SSE2: return true;
#endif
#ifdef __x86_64__
    case STEADY_AVX2: return __builtin_cpu_supports("avx2");
#endif
    default: return false;
    }
}

SteadyForm best_form()
{
    static const SteadyForm best = form_runs(STEADY_AVX2)   ? STEADY_AVX2
                                   : form_runs(STEADY_SSE2) ? STEADY_SSE2
                                                            : STEADY_PLAIN;
    return best;
}

template <typename T, typename Block>
void steady_rows(const Plan &p, int sx, int sy, const T *const *frames, int centre, T *out, SteadyForm form,
                 Block block)
{
    int nf = p.nused + 1;
    const T *r0[2 * kTemporalMaxReach + 1], *r1[2 * kTemporalMaxReach + 1];
    size_t row = 4 * (size_t)sx;
    for (int y = 0; y < sy; y += 2) {
        bool two = y + 1 < sy;
        for (int j = 0; j < nf; j++) {
            const T *f = frames[j == 0 ? centre : p.used[j - 1]];
            r0[j] = f + (size_t)y * row;
            r1[j] = two ? r0[j] + row : r0[j];
        }
        T *o0 = out + (size_t)y * row, *o1 = two ? o0 + row : nullptr;
        int x = 0;
        if constexpr (sizeof(T) == 1) {
#ifdef __x86_64__
            if (form == STEADY_AVX2) x = rows_bytes_avx2(p, r0, r1, x, sx, two, o0, two ? o1 : o0);
#endif
#ifdef __SSE2__
            if (form != STEADY_PLAIN) x = rows_bytes_sse2(p, r0, r1, x, sx, two, o0, two ? o1 : o0);
#endif
        }
        (void)form;
        for (; x < sx; x += 2) block(p, r0, two ? r1 : nullptr, x, std::min(2, sx - x), o0, o1);
    }
}

template <typename T>
void steady(const TemporalSettings &t, int sx, int sy, const T *const *frames, int n, int centre, T *out,
            SteadyForm form)
{
    size_t npix = (size_t)sx * sy;
    Plan p;
    if (n > 1 && t.reach > 0) p = plan_for(t, sx, sy, frames, n, centre);
    if (p.nused == 0) {
        memcpy(out, frames[centre], 4 * npix * sizeof(T));
        return;
    }
    if constexpr (sizeof(T) == 1)
        steady_rows(p, sx, sy, frames, centre, out, form, block_bytes);
    else
        steady_rows(p, sx, sy, frames, centre, out, STEADY_PLAIN, block_floats);
}

}  // namespace

bool temporal_parse(const std::string &text, TemporalSettings *t, std::string *err)
{
    TemporalSettings r = *t;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t eq = part.find('=');
        std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
        char *end = nullptr;
        if (key == "reach" && !value.empty()) {
            long v = strtol(value.c_str(), &end, 10);
            if (*end || v < 1 || v > kTemporalMaxReach) {
                *err = "reach=" + value + ": the frames on each side must be a whole number from 1 to " +
                       std::to_string(kTemporalMaxReach);
                return false;
            }
            r.reach = (int)v;
        } else if (key == "grain" && !value.empty()) {
            float v = strtof(value.c_str(), &end);
            if (*end || !(v >= 0.0f && v <= 0.5f)) {
                *err = "grain=" + value + ": the noise must be a number from 0 (measured) to 0.5";
                return false;
            }
            r.grain = v;
        } else {
            *err = "'" + part + "': expected reach=R or grain=G";
            return false;
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    *t = r;
    return true;
}

void steady_frame(const TemporalSettings &t, int sx, int sy, const float *const *frames, int n, int centre, float *out)
{
    steady(t, sx, sy, frames, n, centre, out, STEADY_PLAIN);
}

void steady_frame_bytes(const TemporalSettings &t, int sx, int sy, const unsigned char *const *frames, int n,
                        int centre, unsigned char *out)
{
    steady(t, sx, sy, frames, n, centre, out, best_form());
}

bool steady_frame_bytes_form(SteadyForm form, const TemporalSettings &t, int sx, int sy,
                             const unsigned char *const *frames, int n, int centre, unsigned char *out)
{
    if (!form_runs(form)) return false;
    steady(t, sx, sy, frames, n, centre, out, form);
    return true;
}

void regrain(int sx, int sy, const float *shot, const float *steady, float *out)
{
    size_t npix = (size_t)sx * sy;
    for (size_t p = 0; p < npix; p++) {
        float a = std::min(std::max(out[4 * p + 3], 0.0f), 1.0f);
        for (int c = 0; c < 3; c++) {
            size_t i = 4 * p + c;
            float v = out[i] + a * (shot[i] - steady[i]);
            out[i] = std::min(std::max(v, 0.0f), 1.0f);
        }
    }
}

namespace {

/* One pixel's regrain on bytes: a (shot - steady) in steps of 1/255,
 * rounded half away from zero, added to each colour within 0..255. */
inline void regrain_pixel(size_t p, const unsigned char *shot, const unsigned char *steady, unsigned char *out)
{
    int a = out[4 * p + 3];
    for (int c = 0; c < 3; c++) {
        size_t i = 4 * p + c;
        int d = (int)shot[i] - (int)steady[i];
        int grain = (a * abs(d) + 127) / 255;
        out[i] = (unsigned char)std::min(std::max((int)out[i] + (d < 0 ? -grain : grain), 0), 255);
    }
}

#ifdef __SSE2__
/* Two pixels' regrain in 16-bit lanes, as regrain_pixel: a |d| + 127 is
 * at most 65152, whose division by 255 is exact as a multiply-high by
 * 0x8081 and a shift by 7 (for every 16-bit value); the alpha lanes gain
 * nothing, and the pack clamps to 0..255. */
inline __m128i regrain_lanes(__m128i s, __m128i t, __m128i o, __m128i a)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i colours = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    __m128i d = _mm_sub_epi16(s, t);
    __m128i neg = _mm_cmpgt_epi16(zero, d);
    __m128i ad = _mm_sub_epi16(_mm_xor_si128(d, neg), neg);
    __m128i y = _mm_add_epi16(_mm_mullo_epi16(ad, a), _mm_set1_epi16(127));
    __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(y, _mm_set1_epi16((short)0x8081)), 7);
    q = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(q, neg), neg), colours);
    return _mm_add_epi16(o, q);
}

/* Four pixels a step; returns the pixels done. Where the key removed all
 * four (alpha 0) nothing changes, and the shot and the steadied frame
 * are not read there: most of a green-screen frame is backing. */
size_t regrain_bytes_sse2(size_t npix, const unsigned char *shot, const unsigned char *steady, unsigned char *out)
{
    const __m128i zero = _mm_setzero_si128();
    size_t p = 0;
    for (; p + 4 <= npix; p += 4) {
        __m128i o = _mm_loadu_si128((const __m128i *)(out + 4 * p));
        if ((_mm_movemask_epi8(_mm_cmpeq_epi8(o, zero)) & 0x8888) == 0x8888) continue;
        __m128i s = _mm_loadu_si128((const __m128i *)(shot + 4 * p));
        __m128i t = _mm_loadu_si128((const __m128i *)(steady + 4 * p));
        /* each pixel's alpha in all four of its bytes */
        __m128i a = _mm_srli_epi32(o, 24);
        a = _mm_or_si128(a, _mm_slli_epi32(a, 8));
        a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
        __m128i lo = regrain_lanes(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(t, zero),
                                   _mm_unpacklo_epi8(o, zero), _mm_unpacklo_epi8(a, zero));
        __m128i hi = regrain_lanes(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(t, zero),
                                   _mm_unpackhi_epi8(o, zero), _mm_unpackhi_epi8(a, zero));
        _mm_storeu_si128((__m128i *)(out + 4 * p), _mm_packus_epi16(lo, hi));
    }
    return p;
}
#endif

} // namespace

bool regrain_bytes_form(SteadyForm form, int sx, int sy, const unsigned char *shot, const unsigned char *steady,
                        unsigned char *out)
{
    if (form == STEADY_AVX2 || !form_runs(form)) return false;
    size_t npix = (size_t)sx * sy, p = 0;
#ifdef __SSE2__
    if (form == STEADY_SSE2) p = regrain_bytes_sse2(npix, shot, steady, out);
#endif
    for (; p < npix; p++) regrain_pixel(p, shot, steady, out);
    return true;
}

void regrain_bytes(int sx, int sy, const unsigned char *shot, const unsigned char *steady, unsigned char *out)
{
    regrain_bytes_form(form_runs(STEADY_SSE2) ? STEADY_SSE2 : STEADY_PLAIN, sx, sy, shot, steady, out);
}

size_t steady_memory(int sx, int sy) { return ((size_t)sx / kGrid + 1) * ((size_t)sy / kGrid + 1) * sizeof(float); }
