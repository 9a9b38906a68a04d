/* The soft matte (soft_matte.h).
 *
 * Stages, each over the whole frame:
 *   1. the hard classes: plain backing (keyed out, as is every pixel within
 *      kPlain) and sure subject (kept, as is every pixel within kSure);
 *   2. the backing behind each pixel: the plate, or the plain backing's
 *      colours filled into the rest by push-pull (averaged down a pyramid
 *      of halved planes, then blended back up), which follows the light;
 *      the colour the key laid is filled in the same way;
 *   3. the subject's colour near each pixel, filled in from the sure
 *      subject the same way, its green limited to its brightest other
 *      channel (the spill the backing throws on it taken out);
 *   4. per pixel: alpha along F - B, within the grain of 0 or 1 taken as
 *      0 or 1; the subject's colour I - (1 - a) B laid over what lies
 *      under the key.
 * Floats throughout, each sum in a fixed order. */
#include "soft_matte.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

/* A keyed-out pixel is plain backing when every pixel within kPlain of it
 * is keyed out too: a soft edge reaches a few pixels past where a hard key
 * cuts it, and those mixed pixels are not the backing's colour. */
const int kPlain = 2;
/* Alphas within this many grains (over the distance from backing to
 * subject) of 0 or 1 are 0 or 1. */
const float kGrains = 2.5f;
/* A kept pixel whose colour lies farther than this many grains from every
 * mix of the subject's colour nearby and the backing is a colour of the
 * subject's own (a shadow, a dark fold): it is unmixed along its own. */
const float kMixes = 8.0f;
/* The planes of the backing behind a clean plate are its means over
 * blocks of 2^kPlateLevel pixels a side, interpolated: the plate's own
 * grain is not the shot's. */
const int kPlateLevel = 1;
/* Sure subject whose colour varies over the (2 kFlatR + 1)^2 pixels
 * around it by no more than kFlatK grains is a surface of the subject's
 * own, however green (an olive coat, a leaf), not a veil over the
 * backing: it keeps the key's alpha. Hair and fur that a hard key keeps
 * whole are never so flat. */
const int kFlatR = 2;
const float kFlatK = 2.0f;

/* A kept pixel is sure subject when every pixel within this many of it is
 * kept: the mixed pixels a hard key keeps along hair and fur reach further
 * in, the larger the frame. */
int sure_reach(int sx, int sy) { return std::max(1, (int)lround(std::min(sx, sy) / 70.0)); }

enum { GONE = 0, KEPT = 1, PARTIAL = 2 };

struct ByteValues {
    float v[256];
};
ByteValues byte_values()
{
    ByteValues t;
    for (int b = 0; b < 256; b++) t.v[b] = b / 255.0f;
    return t;
}
const ByteValues kByte = byte_values();

inline float value_of(const float *p, size_t i) { return p[i]; }
inline float value_of(const unsigned char *p, size_t i) { return kByte.v[p[i]]; }
inline void store(float *p, size_t i, float v) { p[i] = v; }
inline void store(unsigned char *p, size_t i, float v)
{
    v = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
    p[i] = (unsigned char)lrintf(v * 255.0f);
}
inline uint8_t class_of(float a) { return a >= 1.0f ? KEPT : a <= 0.0f ? GONE : PARTIAL; }
inline uint8_t class_at(const float *out, size_t i) { return class_of(out[4 * i + 3]); }
inline uint8_t class_at(const unsigned char *out, size_t i)
{
    unsigned char a = out[4 * i + 3];
    return a == 255 ? KEPT : a == 0 ? GONE : PARTIAL;
}

/* 1 where every pixel within r of the pixel (in the frame) has class k:
 * a row pass then a column pass of running counts. */
std::vector<uint8_t> all_within(const std::vector<uint8_t> &cls, int sx, int sy, uint8_t k, int r)
{
    size_t n = (size_t)sx * sy;
    std::vector<uint8_t> rows(n), res(n);
    for (int y = 0; y < sy; y++) {
        const uint8_t *c = &cls[(size_t)y * sx];
        uint8_t *o = &rows[(size_t)y * sx];
        int run = 0; /* pixels of class k ending at x */
        std::vector<int> runs(sx);
        for (int x = 0; x < sx; x++) runs[x] = run = c[x] == k ? run + 1 : 0;
        /* x is surely inside when the run through x + r reaches back to x - r */
        for (int x = 0; x < sx; x++) {
            int e = std::min(x + r, sx - 1), b = std::max(x - r, 0);
            o[x] = runs[e] >= e - b + 1;
        }
    }
    std::vector<int> col(sx, 0);
    std::vector<int> runs((size_t)sx * sy);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            size_t i = (size_t)y * sx + x;
            runs[i] = col[x] = rows[i] ? col[x] + 1 : 0;
        }
    for (int y = 0; y < sy; y++) {
        int e = std::min(y + r, sy - 1), b = std::max(y - r, 0);
        for (int x = 0; x < sx; x++) res[(size_t)y * sx + x] = runs[(size_t)e * sx + x] >= e - b + 1;
    }
    return res;
}

/* Planes of C channels of a w x h level, interleaved per pixel, with a
 * weight in 0..1 first. */
struct Level {
    int w = 0, h = 0;
    std::vector<float> px; /* (1 + C) floats a pixel: weight, then the channels */
};

/* Fills every pixel of `lv` (weight 1 where known, 0 elsewhere; channels
 * the known values) from the known ones: push-pull. Each coarser level
 * holds the weighted means of 2x2 blocks and their weight (the sum, at
 * most 1); going back up, a pixel of weight w keeps w of its own value
 * and takes the rest from the coarser level, interpolated bilinearly. */
void push_pull(Level &lv, int C, int own_from = 0)
{
    const int S = 1 + C;
    std::vector<Level> pyr;
    pyr.push_back(std::move(lv));
    while (pyr.back().w > 1 || pyr.back().h > 1) {
        const Level &f = pyr.back();
        Level c;
        c.w = (f.w + 1) / 2, c.h = (f.h + 1) / 2;
        c.px.assign((size_t)c.w * c.h * S, 0.0f);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                float *o = &c.px[((size_t)y * c.w + x) * S];
                float wsum = 0.0f, acc[8] = {0};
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
                float w = (int)l < own_from ? 0.0f : p[0];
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
    lv = std::move(pyr[0]);
}

/* The grain of the plain backing: the root mean square, over 2x2 blocks
 * of it, of each channel's deviation from the block's mean, corrected for
 * the mean taken out (4 values, 3 degrees of freedom). */
template <class T> float grain_of(int sx, int sy, const T *fg, const std::vector<uint8_t> &plain)
{
    double sum = 0.0;
    size_t blocks = 0;
    for (int y = 0; y + 1 < sy; y += 2)
        for (int x = 0; x + 1 < sx; x += 2) {
            size_t i[4] = {(size_t)y * sx + x, (size_t)y * sx + x + 1, (size_t)(y + 1) * sx + x,
                           (size_t)(y + 1) * sx + x + 1};
            if (!(plain[i[0]] & plain[i[1]] & plain[i[2]] & plain[i[3]])) continue;
            for (int c = 0; c < 3; c++) {
                float v[4], m = 0.0f;
                for (int k = 0; k < 4; k++) v[k] = value_of(fg, 4 * i[k] + c), m += v[k];
                m *= 0.25f;
                for (int k = 0; k < 4; k++) sum += (double)((v[k] - m) * (v[k] - m));
            }
            blocks++;
        }
    return blocks ? (float)sqrt(sum / (9.0 * blocks)) : 0.0f;
}

template <class T> std::vector<uint8_t> classes(int sx, int sy, const T *out)
{
    size_t n = (size_t)sx * sy;
    std::vector<uint8_t> cls(n);
    for (size_t i = 0; i < n; i++) cls[i] = class_at(out, i);
    return cls;
}

/* 1 where the colour over the (2r+1)^2 window around a pixel varies no
 * more than `limit` (its variance, the mean over the channels, within the
 * frame): flat, as grain alone would leave it. Window sums in double by
 * running sums along the rows, then down the columns. */
template <class T> std::vector<uint8_t> flat_colour(int sx, int sy, const T *fg, int r, double limit)
{
    size_t n = (size_t)sx * sy;
    const int C = 6; /* the three channels and their squares */
    std::vector<double> rows(n * C), cols(n * C);
    std::vector<double> run(C);
    for (int y = 0; y < sy; y++) {
        std::fill(run.begin(), run.end(), 0.0);
        auto value = [&](int x, int c) {
            double v = value_of(fg, 4 * ((size_t)y * sx + x) + c % 3);
            return c < 3 ? v : v * v;
        };
        for (int x = 0; x < std::min(r, sx); x++)
            for (int c = 0; c < C; c++) run[c] += value(x, c);
        for (int x = 0; x < sx; x++) {
            if (x + r < sx)
                for (int c = 0; c < C; c++) run[c] += value(x + r, c);
            if (x - r - 1 >= 0)
                for (int c = 0; c < C; c++) run[c] -= value(x - r - 1, c);
            for (int c = 0; c < C; c++) rows[((size_t)y * sx + x) * C + c] = run[c];
        }
    }
    std::vector<double> colrun((size_t)sx * C, 0.0);
    for (int y = 0; y < std::min(r, sy); y++)
        for (size_t k = 0; k < (size_t)sx * C; k++) colrun[k] += rows[(size_t)y * sx * C + k];
    std::vector<uint8_t> flat(n);
    for (int y = 0; y < sy; y++) {
        if (y + r < sy)
            for (size_t k = 0; k < (size_t)sx * C; k++) colrun[k] += rows[(size_t)(y + r) * sx * C + k];
        if (y - r - 1 >= 0)
            for (size_t k = 0; k < (size_t)sx * C; k++) colrun[k] -= rows[(size_t)(y - r - 1) * sx * C + k];
        int h = std::min(y + r, sy - 1) - std::max(y - r, 0) + 1;
        for (int x = 0; x < sx; x++) {
            int w = std::min(x + r, sx - 1) - std::max(x - r, 0) + 1;
            double cnt = (double)w * h, var = 0.0;
            const double *s = &colrun[(size_t)x * C];
            for (int c = 0; c < 3; c++) var += s[3 + c] / cnt - (s[c] / cnt) * (s[c] / cnt);
            flat[(size_t)y * sx + x] = var / 3.0 <= limit;
        }
    }
    return flat;
}

/* The colour channels of `src`, weighted by `known` (all 1 when null),
 * filled in by push_pull from level `own_from` on. */
template <class T> Level filled(int sx, int sy, const T *src, const std::vector<uint8_t> *known, int own_from)
{
    Level lv;
    lv.w = sx, lv.h = sy;
    size_t n = (size_t)sx * sy;
    lv.px.resize(n * 4);
    for (size_t i = 0; i < n; i++) {
        float *p = &lv.px[i * 4];
        p[0] = known ? (float)(*known)[i] : 1.0f;
        for (int c = 0; c < 3; c++) p[1 + c] = value_of(src, 4 * i + c);
    }
    push_pull(lv, 3, own_from);
    return lv;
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

template <class T>
void soft_any(const SoftMatteSettings &s, int sx, int sy, const T *fg, const T *plate, const T *bg, T *out)
{
    if (sx <= 0 || sy <= 0) return;
    size_t n = (size_t)sx * sy;
    std::vector<uint8_t> cls = classes(sx, sy, out);
    std::vector<uint8_t> plain = all_within(cls, sx, sy, GONE, kPlain);
    std::vector<uint8_t> sure = all_within(cls, sx, sy, KEPT, sure_reach(sx, sy));
    bool any_back = std::find(plain.begin(), plain.end(), 1) != plain.end();
    bool any_fore = std::find(sure.begin(), sure.end(), 1) != sure.end();
    /* nothing to say where the backing is, or what the subject's colour */
    if ((!plate && !any_back) || !any_fore) return;
    float grain = s.grain > 0.0f ? s.grain : grain_of(sx, sy, fg, plain);

    /* the backing behind each pixel, the colour the key laid there, the
     * subject's colour near it */
    Level back = plate ? filled(sx, sy, plate, nullptr, kPlateLevel) : filled(sx, sy, fg, &plain, 0);
    Level fore = filled(sx, sy, fg, &sure, 0), laid;
    /* the sure subject whose colour is flat keeps the key's alpha */
    std::vector<uint8_t> flat = flat_colour(sx, sy, fg, kFlatR, (double)(kFlatK * kFlatK) * grain * grain);
    for (size_t i = 0; i < n; i++) flat[i] &= sure[i];
    if (!bg && any_back) laid = filled(sx, sy, out, &plain, 0);

    for (size_t i = 0; i < n; i++) {
        const float *B = &back.px[i * 4 + 1];
        float I[3] = {value_of(fg, 4 * i), value_of(fg, 4 * i + 1), value_of(fg, 4 * i + 2)};
        float old = value_of(out, 4 * i + 3);
        float a = flat[i] ? old : alpha_between(I, B, &fore.px[i * 4 + 1], grain, cls[i], old);
        if (a == old && (a == 0.0f || a == 1.0f)) continue;
        for (int c = 0; c < 3; c++) {
            /* the subject's own colour times its alpha */
            float own = std::min(std::max(I[c] - (1.0f - a) * B[c], 0.0f), a * std::max(1.0f, I[c]));
            float lay = bg ? value_of(bg, 4 * i + c) : any_back ? laid.px[i * 4 + 1 + c] : 0.0f;
            store(out, 4 * i + c, own + (1.0f - a) * lay);
        }
        store(out, 4 * i + 3, a);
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
    std::vector<uint8_t> cls = classes(sx, sy, out);
    return grain_of(sx, sy, fg, all_within(cls, sx, sy, GONE, kPlain));
}

float soft_matte_grain_bytes(int sx, int sy, const unsigned char *fg, const unsigned char *out)
{
    std::vector<uint8_t> cls = classes(sx, sy, out);
    return grain_of(sx, sy, fg, all_within(cls, sx, sy, GONE, kPlain));
}

size_t soft_matte_memory(int sx, int sy)
{
    size_t n = (size_t)sx * sy;
    /* classes, plain and sure bytes and the passes' runs; the backing, laid
     * and subject planes with their pyramids (a third more) */
    return n * (3 + 1 + 4) + n * sizeof(float) * (4 + 4 + 4) * 4 / 3 * 2;
}
