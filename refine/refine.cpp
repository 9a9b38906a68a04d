/* Matte refinement (refine.h).
 *
 * Only a band around the key's edges is worked on: a pixel whose hard alpha
 * is the same over the whole reach around it keeps its bits, so the band is
 * found first (the pixels within the reach of a change of alpha) and the
 * frame is then taken in strips of rows. For each run of band columns in a
 * strip, the window sums come from summed-area tables in double of a
 * rectangle reaching `reach` pixels (or twice the radius) past it, built
 * in one fixed order, and the results are written back once no later
 * rectangle reads those rows any more. Nothing is frame-sized but two
 * byte planes. */
#include "refine.h"

#include "soft_matte.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "pixel_values.h"

namespace {

/* The colour model trusts the kept and keyed-out colours nearby only when
 * they differ by more than twice the grain of the backing; below, the
 * key's split there is noise and the majority of the window wins. */
const double kSeparated = 4.0;
/* Colour alphas within this many grain widths of 0 or 1 are 0 or 1. */
const double kGrain = 1.5;
/* A keyed-out pixel is taken for plain backing (its colour and grain) when
 * every pixel within this many of it is keyed out too: a soft edge reaches
 * up to three pixels past where the key cuts it. */
const int kPlain = 3;
/* The subject colour a keyed-out pixel is unmixed against is that of the
 * kept pixels within this many of it, where there are any: the edge of the
 * subject, lit by the backing as the soft pixels beside it are, rather
 * than its inside. */
const int kNear = 2;
/* Rows per strip. */
const int kStrip = 16;


using namespace pixel_values;

/* The hard alpha clamped to 0..1 (a NaN stays NaN and counts as partial). */
template <class T> float alpha_at(const T *out, size_t i)
{
    return std::min(std::max(value_of(out, 4 * i + 3), 0.0f), 1.0f);
}

/* Summed-area table of a w x h plane: S[(y+1)*(w+1) + x+1] is the sum over
 * [0..x] x [0..y], added row by row, left to right. */
void integrate(const float *src, int w, int h, double *S)
{
    std::fill(S, S + w + 1, 0.0);
    for (int y = 0; y < h; y++) {
        double run = 0.0;
        double *o = S + (size_t)(y + 1) * (w + 1), *up = o - (w + 1);
        o[0] = 0.0;
        for (int x = 0; x < w; x++) {
            run += (double)src[(size_t)y * w + x];
            o[x + 1] = up[x + 1] + run;
        }
    }
}

/* The sum of a summed-area table over [x0..x1] x [y0..y1]. */
inline double box(const double *S, int w, int x0, int y0, int x1, int y1)
{
    size_t W = (size_t)w + 1;
    return S[(y1 + 1) * W + x1 + 1] - S[(size_t)y0 * W + x1 + 1] - S[(y1 + 1) * W + x0] + S[(size_t)y0 * W + x0];
}

/* Solves (S + eps) a = c for the symmetric 3x3 S by its adjugate. */
void solve3(double s00, double s01, double s02, double s11, double s12, double s22, const double c[3], double a[3])
{
    double i00 = s11 * s22 - s12 * s12, i01 = s02 * s12 - s01 * s22, i02 = s01 * s12 - s02 * s11;
    double i11 = s00 * s22 - s02 * s02, i12 = s01 * s02 - s00 * s12, i22 = s00 * s11 - s01 * s01;
    double det = s00 * i00 + s01 * i01 + s02 * i02;
    a[0] = (i00 * c[0] + i01 * c[1] + i02 * c[2]) / det;
    a[1] = (i01 * c[0] + i11 * c[1] + i12 * c[2]) / det;
    a[2] = (i02 * c[0] + i12 * c[1] + i22 * c[2]) / det;
}

/* The hard class of a pixel, as alpha_at() clamps its alpha. */
template <class T> inline uint8_t class_at(const T *out, size_t i) { return class_of(out[4 * i + 3]); }

/* Marks in o[0..sx) the pixels of row c within m of a pixel that is
 * partial or differs from a neighbour left, right, above (up) or below
 * (dn); e is scratch of sx bytes. True when the row has a mark. */
bool mark_row(const uint8_t *c, const uint8_t *up, const uint8_t *dn, int sx, int m, uint8_t *e, uint8_t *o)
{
    auto own = [&](int x) { return (c[x] == PARTIAL) | (c[x] != up[x]) | (c[x] != dn[x]); };
    for (int x = 1; x + 1 < sx; x++) e[x] = own(x) | (c[x] != c[x - 1]) | (c[x] != c[x + 1]);
    e[0] = own(0) | (sx > 1 && c[0] != c[1]);
    if (sx > 1) e[sx - 1] = own(sx - 1) | (c[sx - 1] != c[sx - 2]);
    memset(o, 0, sx);
    bool any = false;
    int last = -(1 << 30); /* the last mark at or left of x */
    for (int x = 0; x < sx; x++) {
        /* eight unmarked pixels at a time */
        if (x + 8 <= sx) {
            uint64_t q;
            memcpy(&q, e + x, 8);
            if (!q) {
                x += 7;
                continue;
            }
        }
        if (!e[x]) continue;
        any = true;
        /* the pixels from x - m to x + m are within reach of this mark */
        for (int u = std::max(std::max(x - m, last + m + 1), 0); u <= std::min(x + m, sx - 1); u++) o[u] = 1;
        last = x;
    }
    return any;
}

/* The hard classes and the band: cls[i] is GONE, KEPT or PARTIAL; band[i]
 * is 1 where the (2m+1)^2 window around i holds more than one alpha (or
 * a partial one). False when the frame has no edge at all. The marks of
 * the rows (mark_row) are spread down the columns by a count of them over
 * the 2m+1 rows around, kept in a ring of the 2m+2 rows last marked. */
template <class T> bool find_band(int sx, int sy, const T *out, int m, std::vector<uint8_t> &cls, std::vector<uint8_t> &band)
{
    size_t n = (size_t)sx * sy;
    cls.resize(n);
    for (size_t i = 0; i < n; i++) cls[i] = class_at(out, i);
    band.resize(n);
    int D = 2 * m + 2;
    std::vector<uint8_t> ring((size_t)D * sx), e(sx), marked(D);
    std::vector<uint16_t> cnt(sx, 0);
    bool any = false;
    int live = 0; /* rows with a mark among those counted */
    /* marks row y into the ring and counts it in */
    auto enter = [&](int y) {
        const uint8_t *c = &cls[(size_t)y * sx], *up = y ? c - sx : c, *dn = y + 1 < sy ? c + sx : c;
        uint8_t *h = &ring[(size_t)(y % D) * sx];
        bool a = mark_row(c, up, dn, sx, m, e.data(), h);
        marked[y % D] = a;
        if (!a) return false;
        any = true, live++;
        for (int x = 0; x < sx; x++) cnt[x] += h[x];
        return true;
    };
    for (int y = 0; y < std::min(m, sy); y++) enter(y);
    for (int y = 0; y < sy; y++) {
        bool moved = false;
        if (y + m < sy) moved = enter(y + m);
        if (y - m - 1 >= 0 && marked[(y - m - 1) % D]) {
            const uint8_t *h = &ring[(size_t)((y - m - 1) % D) * sx];
            for (int x = 0; x < sx; x++) cnt[x] -= h[x];
            live--, moved = true;
        }
        uint8_t *b = &band[(size_t)y * sx];
        if (!live)
            memset(b, 0, sx);
        else if (!moved && y)
            memcpy(b, b - sx, sx);
        else
            for (int x = 0; x < sx; x++) b[x] = cnt[x] != 0;
    }
    return any;
}

/* For the columns [x0, x1) of row y, sure[x - x0] is 1 where the pixel is
 * kept and every pixel within 1 of it (in the frame) is kept too, or it
 * is keyed out and every pixel within kPlain of it is keyed out too;
 * scratch holds 2 (x1 - x0 + 2 kPlain + 2) bytes. */
void sure_row(const uint8_t *cls, int sx, int sy, int y, int x0, int x1, uint8_t *scratch, uint8_t *sure)
{
    const int E = std::max(kPlain, 1);
    const uint8_t *c = cls + (size_t)y * sx;
    /* near[u - a0], plain[u - a0]: the rows within 1 and within kPlain of
     * y hold the class of (u, y) at u */
    int a0 = std::max(x0 - E, 0), a1 = std::min(x1 + E, sx), n = a1 - a0;
    uint8_t *near = scratch, *plain = scratch + n;
    for (int u = 0; u < n; u++) near[u] = plain[u] = 1;
    for (int v = std::max(y - E, 0); v <= std::min(y + E, sy - 1); v++) {
        const uint8_t *r = cls + (size_t)v * sx;
        if (v >= y - 1 && v <= y + 1)
            for (int u = 0; u < n; u++) near[u] &= r[a0 + u] == c[a0 + u];
        if (v >= y - kPlain && v <= y + kPlain)
            for (int u = 0; u < n; u++) plain[u] &= r[a0 + u] == c[a0 + u];
    }
    for (int x = x0; x < x1; x++) {
        uint8_t k = c[x], ok = k != PARTIAL;
        int e = k == GONE ? kPlain : 1;
        const uint8_t *same = k == GONE ? plain : near;
        for (int u = std::max(x - e, 0); u <= std::min(x + e, sx - 1); u++) ok &= same[u - a0] & (c[u] == k);
        sure[x - x0] = ok;
    }
}

/* One pixel's refined colour and alpha, waiting to be stored. */
struct Pending {
    size_t i;
    float rgba[4];
};

/* The planes of one rectangle, reused from one rectangle to the next. */
struct Work {
    std::vector<double> sat;   /* the summed-area tables of the channels, interleaved */
    std::vector<uint8_t> sure; /* sure_row() of the row being summed, and its scratch */
    std::vector<float> A;      /* the guided filter's linear models, plane by plane */
    std::vector<double> asat;  /* their summed-area tables */
};

/* The channels whose window sums a rectangle needs, in their order in
 * Work::sat: the guide and the hard alpha (the guided filter), then the
 * keyed-out and kept pixels' counts and colours as keyed (and the
 * keyed-out ones' squares), then the same for the plain backing and the
 * kept pixels whose neighbours are all kept, and the colours the key
 * laid. */
enum Chan {
    C_I0, C_I1, C_I2, C_P, C_IP0, C_IP1, C_IP2, C_II00, C_II01, C_II02, C_II11, C_II12, C_II22,
    C_G, C_GI0, C_GI1, C_GI2, C_K, C_KI0, C_KI1, C_KI2, C_GII,
    C_SG, C_SK, C_SGI0, C_SGI1, C_SGI2, C_SKI0, C_SKI1, C_SKI2, C_SGII, C_LAY0, C_LAY1, C_LAY2,
    C_COUNT
};

/* The phases of a rectangle below are forced inline, into both the float
 * and the byte versions of refine_rect, so that its per-pixel loop is
 * compiled as one body, as fast as written in one piece. */

/* The rectangle the sums of one run of band columns are taken over: the
 * band rows and columns and `m` further each way, within the frame. */
struct Rect {
    int rx0, rx1, ry0, ry1; /* its columns [rx0, rx1) and rows [ry0, ry1) in the frame */
    int w, h;
    size_t W1;              /* w + 1: the tables' row of corners */
    int nc;                 /* the channels summed: without the laid colours when a background is given */
    const double *sat;      /* the tables (Work::sat) once summed */
};

Rect rect_around(int sx, int sy, const void *bg, int m, int y0, int y1, int xa, int xb)
{
    Rect rc;
    rc.rx0 = std::max(xa - m, 0), rc.rx1 = std::min(xb + m, sx);
    rc.ry0 = std::max(y0 - m, 0), rc.ry1 = std::min(y1 + m, sy);
    rc.w = rc.rx1 - rc.rx0, rc.h = rc.ry1 - rc.ry0;
    rc.W1 = (size_t)rc.w + 1;
    rc.nc = bg ? C_LAY0 : C_COUNT;
    rc.sat = nullptr;
    return rc;
}

/* The summed-area tables of all channels over the rectangle, interleaved
 * in wk.sat: the sums of one corner lie together. Every channel is summed
 * row by row, left to right, as integrate() does. */
template <class T>
__attribute__((always_inline)) inline const double *sum_channels(int sx, int sy, const T *fg, const T *bg,
                                                                 const T *out, const std::vector<uint8_t> &cls,
                                                                 const Rect &rc, Work &wk)
{
    const int rx0 = rc.rx0, ry0 = rc.ry0, rx1 = rc.rx1, w = rc.w, h = rc.h, nc = rc.nc;
    const size_t W1 = rc.W1;
    wk.sat.resize(W1 * (h + 1) * C_COUNT);
    double *sat = wk.sat.data();
    std::fill(sat, sat + W1 * C_COUNT, 0.0);
    double run[C_COUNT];
    wk.sure.resize(3 * (size_t)w + 4 * std::max(kPlain, 1) + 4);
    uint8_t *sure_at = wk.sure.data(), *scratch = sure_at + w;
    for (int y = 0; y < h; y++) {
        int fy = ry0 + y;
        double *o = sat + (size_t)(y + 1) * W1 * C_COUNT, *up = o - W1 * C_COUNT;
        for (int c = 0; c < nc; c++) run[c] = 0.0, o[c] = 0.0;
        sure_row(cls.data(), sx, sy, fy, rx0, rx1, scratch, sure_at);
        for (int x = 0; x < w; x++) {
            int fx = rx0 + x;
            size_t i = (size_t)fy * sx + fx;
            float I0 = value_of(fg, 4 * i), I1 = value_of(fg, 4 * i + 1), I2 = value_of(fg, 4 * i + 2);
            float p = alpha_at(out, i);
            uint8_t k = cls[i];
            bool sure = sure_at[x];
            float g = k == GONE, kp = k == KEPT, sg = g * sure, sk = kp * sure;
            /* each value is added to its channel's running row sum as it
             * is made */
            double *oc = o + (size_t)(x + 1) * C_COUNT;
            const double *uc = up + (size_t)(x + 1) * C_COUNT;
            auto put = [&](int c, float val) {
                run[c] += (double)val;
                oc[c] = uc[c] + run[c];
            };
            put(C_I0, I0), put(C_I1, I1), put(C_I2, I2), put(C_P, p);
            put(C_IP0, I0 * p), put(C_IP1, I1 * p), put(C_IP2, I2 * p);
            put(C_II00, I0 * I0), put(C_II01, I0 * I1), put(C_II02, I0 * I2);
            put(C_II11, I1 * I1), put(C_II12, I1 * I2), put(C_II22, I2 * I2);
            put(C_G, g), put(C_K, kp);
            put(C_GI0, g * I0), put(C_GI1, g * I1), put(C_GI2, g * I2);
            put(C_KI0, kp * I0), put(C_KI1, kp * I1), put(C_KI2, kp * I2);
            put(C_GII, k == GONE ? I0 * I0 + I1 * I1 + I2 * I2 : 0.0f);
            put(C_SG, sg), put(C_SK, sk);
            put(C_SGI0, sg * I0), put(C_SGI1, sg * I1), put(C_SGI2, sg * I2);
            put(C_SKI0, sk * I0), put(C_SKI1, sk * I1), put(C_SKI2, sk * I2);
            put(C_SGII, sg * (I0 * I0 + I1 * I1 + I2 * I2));
            if (!bg)
                for (int c = 0; c < 3; c++) put(C_LAY0 + c, sg * value_of(out, 4 * i + c));
        }
    }
    return sat;
}

/* The sums of channels [c0, c0 + count) over [x0..x1] x [y0..y1] of the
 * rectangle, from its tables. The rectangle goes by value, so that its
 * fields stay in registers over the whole of a rectangle's pixels. */
__attribute__((always_inline)) inline void rect_sums(Rect rc, int c0, int count, int x0, int yy0, int x1, int yy1,
                                                     double *res)
{
    const double *sat = rc.sat;
    const size_t W1 = rc.W1;
    const double *a = sat + ((yy1 + 1) * W1 + x1 + 1) * C_COUNT + c0, *b = sat + ((size_t)yy0 * W1 + x1 + 1) * C_COUNT + c0;
    const double *c = sat + ((yy1 + 1) * W1 + x0) * C_COUNT + c0, *d = sat + ((size_t)yy0 * W1 + x0) * C_COUNT + c0;
    for (int k = 0; k < count; k++) res[k] = a[k] - b[k] - c[k] + d[k];
}

/* Where the guided filter's models lie: the windows whose centre is within
 * the radius of the band rows and columns, A's planes and their tables. */
struct Models {
    int ax0, ay0, aw, ah;
    size_t aarea, atab;
    const double *asat; /* the tables (Work::asat) */
};

/* The guided filter's model alpha = a . I + b of every window whose
 * centre is within the radius of the band rows and columns, in wk.A plane
 * by plane, and their summed-area tables in wk.asat; where the hard alpha
 * is the same all over the window the model is that alpha, as solving
 * would give it. */
__attribute__((always_inline)) inline Models fit_models(const RefineSettings &s, int sx, int sy, Rect rc, int y0,
                                                        int y1, int xa, int xb, Work &wk)
{
    const int rx0 = rc.rx0, ry0 = rc.ry0;
    int r = s.radius;
    Models md;
    int ax0 = std::max(xa - r, 0), ax1 = std::min(xb + r, sx), ay0 = std::max(y0 - r, 0), ay1 = std::min(y1 + r, sy);
    int aw = ax1 - ax0, ah = ay1 - ay0;
    size_t aarea = (size_t)aw * ah, atab = (size_t)(aw + 1) * (ah + 1);
    md.ax0 = ax0, md.ay0 = ay0, md.aw = aw, md.ah = ah, md.aarea = aarea, md.atab = atab;
    wk.A.resize(4 * aarea);
    double eps = s.eps;
    for (int y = ay0; y < ay1; y++)
        for (int x = ax0; x < ax1; x++) {
            int u0 = std::max(x - r, 0) - rx0, u1 = std::min(x + r, sx - 1) - rx0;
            int v0 = std::max(y - r, 0) - ry0, v1 = std::min(y + r, sy - 1) - ry0;
            double cnt = (double)(u1 - u0 + 1) * (v1 - v0 + 1);
            size_t at = (size_t)(y - ay0) * aw + (x - ax0);
            double mean[C_II22 + 1];
            rect_sums(rc, C_P, 1, u0, v0, u1, v1, &mean[C_P]);
            if (mean[C_P] == 0.0 || mean[C_P] == cnt) {
                for (int c = 0; c < 3; c++) wk.A[c * aarea + at] = 0.0f;
                wk.A[3 * aarea + at] = (float)(mean[C_P] / cnt);
                continue;
            }
            rect_sums(rc, 0, C_II22 + 1, u0, v0, u1, v1, mean);
            for (int c = 0; c <= C_II22; c++) mean[c] /= cnt;
            double mI[3] = {mean[C_I0], mean[C_I1], mean[C_I2]}, cov[3], a[3];
            for (int c = 0; c < 3; c++) cov[c] = mean[C_IP0 + c] - mI[c] * mean[C_P];
            solve3(mean[C_II00] - mI[0] * mI[0] + eps, mean[C_II01] - mI[0] * mI[1], mean[C_II02] - mI[0] * mI[2],
                   mean[C_II11] - mI[1] * mI[1] + eps, mean[C_II12] - mI[1] * mI[2],
                   mean[C_II22] - mI[2] * mI[2] + eps, cov, a);
            for (int c = 0; c < 3; c++) wk.A[c * aarea + at] = (float)a[c];
            wk.A[3 * aarea + at] = (float)(mean[C_P] - (a[0] * mI[0] + a[1] * mI[1] + a[2] * mI[2]));
        }
    wk.asat.resize(4 * atab);
    for (int c = 0; c < 4; c++) integrate(wk.A.data() + c * aarea, aw, ah, wk.asat.data() + c * atab);
    md.asat = wk.asat.data();
    return md;
}

/* The guided filter's alpha at (x, y) of colour I: the mean of the models
 * of the windows over the pixel, applied to I, within 0..1. */
__attribute__((always_inline)) inline double filtered_alpha(int r, int sx, int sy, Models md, int x, int y,
                                                            const double I[3])
{
    double mA[4];
    int u0 = std::max(x - r, 0) - md.ax0, u1 = std::min(x + r, sx - 1) - md.ax0;
    int v0 = std::max(y - r, 0) - md.ay0, v1 = std::min(y + r, sy - 1) - md.ay0;
    for (int c = 0; c < 4; c++) mA[c] = box(md.asat + c * md.atab, md.aw, u0, v0, u1, v1);
    double cnt = (double)(u1 - u0 + 1) * (v1 - v0 + 1);
    double q = (mA[0] * I[0] + mA[1] * I[1] + mA[2] * I[2] + mA[3]) / cnt;
    return std::min(std::max(q, 0.0), 1.0);
}

/* The alpha q of the guided filter corrected by the colour model, for a
 * pixel of colour I and hard alpha p: st holds the window sums over the
 * reach around it (win pixels), back and fore the plain backing's and the
 * subject's colours there. Unchanged without both kept and keyed-out
 * pixels around. */
__attribute__((always_inline)) inline double colour_alpha(const double *st, double win, const double back[3],
                                                          const double fore[3], const double I[3], float p, double q)
{
    double ng = st[C_G], nk = st[C_K], nsg = st[C_SG], nsk = st[C_SK];
    if (!(ng > 0 && nk > 0)) return q;
    /* the backing's grain (that of the plain backing where there
     * is some: strands and soft pixels the key removed are not
     * grain), and how far the kept colour is from the keyed-out */
    double sep = 0, grain = st[C_GII] / ng, plain = nsg > 1 ? st[C_SGII] / nsg : 0.0;
    for (int c = 0; c < 3; c++) {
        double g = st[C_GI0 + c] / ng, d = st[C_KI0 + c] / nk - g;
        sep += d * d, grain -= g * g, plain -= back[c] * back[c];
    }
    if (nsg > 1) grain = plain;
    grain = std::max(grain, 1e-8);
    if (sep <= kSeparated * grain) {
        q = 2.0 * st[C_P] >= win ? 1.0 : 0.0;
    } else if (nsg > 0 && nsk > 0) {
        /* the composite I = a F + (1 - a) B solved for a along F - B */
        double d[3], dd = 0, dot = 0;
        for (int c = 0; c < 3; c++) {
            d[c] = fore[c] - back[c];
            dd += d[c] * d[c], dot += (I[c] - back[c]) * d[c];
        }
        /* within the grain of 0 or 1 it is 0 or 1; a keyed-out
         * pixel beyond it keeps what it shows (strands are thin
         * and faint), a kept one is stretched towards 1 */
        double lo = std::min(kGrain * sqrt(grain / (3.0 * dd)), 0.45), a = dot / dd;
        if (a <= lo || a >= 1.0 - lo) a = a <= lo ? 0.0 : 1.0;
        else if (p != 0.0f) a = (a - lo) / (1.0 - 2.0 * lo);
        q = std::max(q, std::min(std::max(a, 0.0), 1.0));
    }
    return q;
}

/* Refines the band pixels of rows [y0, y1) and columns [xa, xb) from the
 * rectangle's sums and models, into `done`: for each, the guided filter's
 * alpha, the colours kept and keyed out around it, the colour model's
 * alpha, and where the alpha changes, the subject's colour unmixed from
 * the backing around it, laid over the background (or the colour the key
 * laid around, or the keyed result's own). */
template <class T>
__attribute__((always_inline)) inline void refine_pixels(const RefineSettings &s, int sx, int sy, const T *fg,
                                                         const T *bg, const T *out, const std::vector<uint8_t> &band,
                                                         Rect rc, Models md, int y0, int y1, int xa, int xb,
                                                         std::vector<Pending> &done)
{
    const int rx0 = rc.rx0, ry0 = rc.ry0, R = s.reach;
    for (int y = y0; y < y1; y++)
        for (int x = xa; x < xb; x++) {
            size_t i = (size_t)y * sx + x;
            if (!band[i]) continue;
            double I[3] = {value_of(fg, 4 * i), value_of(fg, 4 * i + 1), value_of(fg, 4 * i + 2)};
            float p = alpha_at(out, i);
            double q = filtered_alpha(s.radius, sx, sy, md, x, y, I);

            /* the colours kept and keyed out around, over the reach */
            int U0 = std::max(x - R, 0) - rx0, U1 = std::min(x + R, sx - 1) - rx0;
            int V0 = std::max(y - R, 0) - ry0, V1 = std::min(y + R, sy - 1) - ry0;
            double st[C_COUNT];
            rect_sums(rc, C_P, 1, U0, V0, U1, V1, &st[C_P]);
            rect_sums(rc, C_G, rc.nc - C_G, U0, V0, U1, V1, &st[C_G]);
            double nsg = st[C_SG], nsk = st[C_SK];
            double back[3] = {0, 0, 0}, fore[3] = {0, 0, 0};
            if (nsg > 0)
                for (int c = 0; c < 3; c++) back[c] = st[C_SGI0 + c] / nsg;
            if (nsk > 0)
                for (int c = 0; c < 3; c++) fore[c] = st[C_SKI0 + c] / nsk;
            /* a keyed-out pixel is unmixed against the kept pixels within kNear */
            if (p == 0.0f) {
                double nr[4];
                int a0 = std::max(x - kNear, 0) - rx0, a1 = std::min(x + kNear, sx - 1) - rx0;
                int b0 = std::max(y - kNear, 0) - ry0, b1 = std::min(y + kNear, sy - 1) - ry0;
                rect_sums(rc, C_K, 4, a0, b0, a1, b1, nr);
                if (nr[0] > 0)
                    for (int c = 0; c < 3; c++) fore[c] = nr[1 + c] / nr[0];
            }
            q = colour_alpha(st, (double)(U1 - U0 + 1) * (V1 - V0 + 1), back, fore, I, p, q);

            float qf = (float)q;
            if (qf == p) continue;
            Pending pd;
            pd.i = i;
            for (int c = 0; c < 3; c++) {
                double f = I[c];
                if (qf < 1.0f && qf > 0.0f && nsg > 0)
                    f = std::min(std::max((I[c] - (1.0 - qf) * back[c]) / qf, 0.0), std::max(1.0, I[c]));
                double lay = bg ? value_of(bg, 4 * i + c) : nsg > 0 ? st[C_LAY0 + c] / nsg : value_of(out, 4 * i + c);
                pd.rgba[c] = (float)(qf * f + (1.0 - qf) * lay);
            }
            pd.rgba[3] = qf;
            done.push_back(pd);
        }
}

/* Refines the band pixels of rows [y0, y1) and columns [xa, xb), the
 * rectangle around them reaching m further (m at least the reach and
 * twice the radius), into `done`. */
template <class T>
void refine_rect(const RefineSettings &s, int sx, int sy, const T *fg, const T *bg, const T *out,
                 const std::vector<uint8_t> &cls, const std::vector<uint8_t> &band, int m, int y0, int y1, int xa,
                 int xb, Work &wk, std::vector<Pending> &done)
{
    Rect rc = rect_around(sx, sy, bg, m, y0, y1, xa, xb);
    rc.sat = sum_channels(sx, sy, fg, bg, out, cls, rc, wk);
    const Models md = fit_models(s, sx, sy, rc, y0, y1, xa, xb, wk);
    refine_pixels(s, sx, sy, fg, bg, out, band, rc, md, y0, y1, xa, xb, done);
}

template <class T> void store_pending(T *out, std::vector<Pending> &done, size_t upto)
{
    for (size_t k = 0; k < upto; k++)
        for (int c = 0; c < 4; c++) store(out, 4 * done[k].i + c, done[k].rgba[c]);
    done.erase(done.begin(), done.begin() + upto);
}

template <class T> void refine_any(const RefineSettings &s, int sx, int sy, const T *fg, const T *bg, T *out)
{
    if (sx <= 0 || sy <= 0) return;
    int m = std::max(s.reach, 2 * s.radius);
    std::vector<uint8_t> cls, band;
    if (!find_band(sx, sy, out, m, cls, band)) return;
    Work wk;
    std::vector<Pending> done;
    std::vector<uint8_t> col(sx);
    for (int y0 = 0; y0 < sy; y0 += kStrip) {
        int y1 = std::min(y0 + kStrip, sy);
        /* what is done above the rows this strip reads is stored */
        size_t upto = 0;
        while (upto < done.size() && done[upto].i < (size_t)std::max(y0 - m, 0) * sx) upto++;
        store_pending(out, done, upto);
        std::fill(col.begin(), col.end(), 0);
        for (int y = y0; y < y1; y++)
            for (int x = 0; x < sx; x++) col[x] |= band[(size_t)y * sx + x];
        for (int x = 0; x < sx;) {
            if (!col[x]) {
                x++;
                continue;
            }
            int xb = x;
            while (xb < sx && col[xb]) xb++;
            refine_rect(s, sx, sy, fg, bg, out, cls, band, m, y0, y1, x, xb, wk, done);
            x = xb;
        }
    }
    store_pending(out, done, done.size());
}

}  // namespace

bool refine_parse(const std::string &text, RefineSettings *s, std::string *err)
{
    const std::string hint = ": expected radius=R,eps=E,reach=D with R a whole number from 1 to 64, E above 0 and D "
                             "a whole number from 1 to 64, for example --refine=radius=2,eps=0.001,reach=8, or "
                             "soft,grain=G with G from 0 to 1, for example --refine=soft,grain=0.008";
    RefineSettings got = *s;
    bool guided = false, grain = false;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(at, end - at);
        size_t eq = part.find('=');
        std::string name = part.substr(0, eq), val = eq == std::string::npos ? "" : part.substr(eq + 1);
        char *stop = nullptr;
        if (part == "soft") {
            got.soft = true;
        } else if ((name == "radius" || name == "reach") && !val.empty()) {
            long v = strtol(val.c_str(), &stop, 10);
            if (*stop || v < 1 || v > 64) return *err = "--refine " + text + hint, false;
            (name == "radius" ? got.radius : got.reach) = (int)v, guided = true;
        } else if (name == "eps" && !val.empty()) {
            float v = strtof(val.c_str(), &stop);
            if (*stop || !(v > 0.0f) || !isfinite(v)) return *err = "--refine " + text + hint, false;
            got.eps = v, guided = true;
        } else if (name == "grain" && !val.empty()) {
            float v = strtof(val.c_str(), &stop);
            if (*stop || !(v >= 0.0f && v <= 1.0f)) return *err = "--refine " + text + hint, false;
            got.grain = v, grain = true;
        } else {
            return *err = "--refine " + text + hint, false;
        }
        at = end + 1;
    }
    /* the guided filter's settings and the soft matte's do not mix */
    if ((got.soft && guided) || (grain && !got.soft)) return *err = "--refine " + text + hint, false;
    *s = got;
    return true;
}

size_t refine_memory(const RefineSettings &s, int sx, int sy)
{
    if (s.soft) return soft_matte_memory(sx, sy);
    size_t m = (size_t)std::max(s.reach, 2 * s.radius), w = (size_t)sx;
    size_t h = std::min((size_t)sy, (size_t)kStrip + 2 * m), area = w * h, tab = (w + 1) * (h + 1);
    /* the classes and the band, and while the band is found the ring of
     * marked rows, a row of marks and the columns' counts; the strips'
     * columns after */
    size_t marks = 2 * (size_t)sx * sy + std::max((2 * m + 2) * (w + 1) + 3 * w, w);
    /* Work: sat (C_COUNT tables, interleaved), A (4 floats a pixel at
     * most) and asat (4 tables) */
    size_t rect = area * 4 * sizeof(float) + tab * (C_COUNT + 4) * sizeof(double);
    /* a strip's pixels and the rows above it that wait, in a vector that
     * may have doubled */
    size_t pending = 2 * w * std::min((size_t)sy, (size_t)kStrip + m) * sizeof(Pending);
    return marks + rect + pending;
}

void refine_frame(const RefineSettings &s, int sx, int sy, const float *fg, const float *plate, const float *bg,
                  float *out)
{
    if (s.soft) return soft_matte_frame({s.grain}, sx, sy, fg, plate, bg, out);
    refine_any(s, sx, sy, fg, bg, out);
}

void refine_frame_bytes(const RefineSettings &s, int sx, int sy, const unsigned char *fg,
                        const unsigned char *plate, const unsigned char *bg, unsigned char *out)
{
    if (s.soft) return soft_matte_frame_bytes({s.grain}, sx, sy, fg, plate, bg, out);
    refine_any(s, sx, sy, fg, bg, out);
}
