/* The key box from the shot: the backing's pixels, then the box.
 *
 * The backing is found in the U/V histogram of the shot: it is the biggest
 * mass of pixels in the green corner of the plane (U and V both below
 * neutral), grown over the neighbouring bins that still hold a good share
 * of its peak, which follows an unevenly lit or shadowed backing towards
 * neutral while leaving out the thin bridges of mixed pixels along the
 * subject's edges. The box is then searched for: one bound at a time, the
 * value that best removes the backing's pixels and keeps the others. */
#include "suggest.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>

#include "settings/settings.h"

namespace {

/* ---- the bounds' steps -------------------------------------------------- */

const int steps = 1000; /* bounds are k / steps, k = 0..steps */

/* The float each step is once written with "%.3f" and read back. */
const std::array<float, steps + 1> &step_values()
{
    static const std::array<float, steps + 1> table = [] {
        std::array<float, steps + 1> t{};
        for (int k = 0; k <= steps; k++) {
            char buf[16];
            snprintf(buf, sizeof buf, "%.3f", k / (double)steps);
            t[k] = strtof(buf, nullptr);
        }
        return t;
    }();
    return table;
}

/* The smallest step k with x < f[k], or steps + 1 when there is none. */
int first_above(float x)
{
    const auto &f = step_values();
    int k = (int)floorf(x * steps);
    k = std::max(0, std::min(steps, k));
    while (k > 0 && x < f[k - 1]) k--;
    while (k <= steps && !(x < f[k])) k++;
    return k;
}

/* The largest step k with f[k] < x, or -1 when there is none. */
int last_below(float x)
{
    const auto &f = step_values();
    int k = (int)ceilf(x * steps);
    k = std::max(0, std::min(steps, k));
    while (k < steps && f[k + 1] < x) k++;
    while (k >= 0 && !(f[k] < x)) k--;
    return k;
}

enum Bound { YMIN, YMAX, UCLIP, VCLIP };

float &bound_of(KeyBox &b, Bound which)
{
    switch (which) {
    case YMIN: return b.ymin;
    case YMAX: return b.ymax;
    case UCLIP: return b.uclip;
    default: return b.vclip;
    }
}

/* One line search: every other bound held, the step of `which` with the
 * lowest cost; of a run of equal lowest costs, its middle, which leaves
 * the widest margin on both sides. */
double line_search(const YuvShot &s, const std::vector<float> &gone, const std::vector<float> &kept, double wg,
                   double wk, KeyBox *box, Bound which)
{
    /* the weight removed when the bound is at step k, as histograms over
     * the step from which (or up to which) each pixel is removed */
    std::vector<double> hg(steps + 2, 0.0), hk(steps + 2, 0.0);
    size_t n = s.y.size();
    for (size_t i = 0; i < n; i++) {
        if (s.skip[i] || (gone[i] == 0.0f && kept[i] == 0.0f)) continue;
        float y = s.y[i], u = s.u[i], v = s.v[i];
        if (isnan(y) || isnan(u) || isnan(v)) continue;
        int fails = box_fails(*box, y, u, v);
        int mask = which == YMIN ? FAIL_YMIN : which == YMAX ? FAIL_YMAX : which == UCLIP ? FAIL_UCLIP : FAIL_VCLIP;
        if (fails & ~mask) continue; /* kept whatever this bound is */
        int at;
        if (which == YMIN) at = last_below(y) + 1; /* removed for k <= last_below: store at index +1 */
        else at = first_above(which == YMAX ? y : which == UCLIP ? u : v);
        hg[at] += gone[i];
        hk[at] += kept[i];
    }
    std::vector<double> cost(steps + 1);
    if (which == YMIN) {
        /* removed when k <= last_below, i.e. index at = last_below + 1 > k */
        double rg = 0, rk = 0;
        for (int k = steps; k >= 0; k--) {
            rg += hg[k + 1], rk += hk[k + 1];
            cost[k] = (wg - rg) / wg + rk / wk;
        }
    } else {
        double rg = 0, rk = 0;
        for (int k = 0; k <= steps; k++) {
            rg += hg[k], rk += hk[k];
            cost[k] = (wg - rg) / wg + rk / wk;
        }
    }
    int best = 0;
    for (int k = 1; k <= steps; k++)
        if (cost[k] < cost[best] - 1e-12) best = k;
    int end = best;
    while (end + 1 <= steps && cost[end + 1] <= cost[best] + 1e-12) end++;
    int pick = (best + end) / 2;
    bound_of(*box, which) = step_values()[pick];
    return cost[pick];
}

/* ---- the U/V histogram -------------------------------------------------------- */

const int bins = 384;          /* U and V from -0.25 to 1.25 in steps of 1/256 */
const float bin_origin = -0.25f;

/* The bin of a value; a NaN or a value past either end falls in the end bin. */
int bin_of(float x)
{
    float t = (x - bin_origin) * 256.0f;
    if (!(t >= 0.0f)) return 0;
    if (t >= (float)bins) return bins - 1;
    return (int)t;
}

float bin_centre(int b) { return bin_origin + (b + 0.5f) / 256.0f; }

/* Counts of the pixels (all, or those with a mark) per U/V bin, smoothed
 * with a small binomial kernel so that grain does not split a cluster. */
std::vector<float> uv_histogram(const YuvShot &s, const std::vector<unsigned char> *only)
{
    std::vector<float> h((size_t)bins * bins, 0.0f), t(h.size(), 0.0f);
    for (size_t i = 0; i < s.u.size(); i++) {
        if (s.skip[i] || (only && !(*only)[i])) continue;
        h[(size_t)bin_of(s.v[i]) * bins + bin_of(s.u[i])] += 1.0f;
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int v = 0; v < bins; v++)
            for (int u = 0; u < bins; u++) {
                float l = h[(size_t)v * bins + std::max(0, u - 1)], r = h[(size_t)v * bins + std::min(bins - 1, u + 1)];
                t[(size_t)v * bins + u] = 0.25f * l + 0.5f * h[(size_t)v * bins + u] + 0.25f * r;
            }
        for (int v = 0; v < bins; v++)
            for (int u = 0; u < bins; u++) {
                float a = t[(size_t)std::max(0, v - 1) * bins + u], b = t[(size_t)std::min(bins - 1, v + 1) * bins + u];
                h[(size_t)v * bins + u] = 0.25f * a + 0.5f * t[(size_t)v * bins + u] + 0.25f * b;
            }
    }
    return h;
}

/* The bins connected to the seeds through bins holding at least `floor`. */
std::vector<unsigned char> grow(const std::vector<float> &h, const std::vector<int> &seeds, float floor)
{
    std::vector<unsigned char> in(h.size(), 0);
    std::vector<int> todo;
    for (int s : seeds)
        if (!in[s]) in[s] = 1, todo.push_back(s);
    while (!todo.empty()) {
        int at = todo.back();
        todo.pop_back();
        int u = at % bins, v = at / bins;
        for (int dv = -1; dv <= 1; dv++)
            for (int du = -1; du <= 1; du++) {
                int nu = u + du, nv = v + dv;
                if (nu < 0 || nv < 0 || nu >= bins || nv >= bins) continue;
                int nb = nv * bins + nu;
                if (in[nb] || h[nb] < floor) continue;
                in[nb] = 1;
                todo.push_back(nb);
            }
    }
    return in;
}

/* The marks grown by r pixels in every direction (a square), as a running
 * maximum along the rows and then along the columns. */
std::vector<unsigned char> dilate(const std::vector<unsigned char> &m, int sx, int sy, int r)
{
    std::vector<unsigned char> t(m.size(), 0), out(m.size(), 0);
    for (int y = 0; y < sy; y++) {
        const unsigned char *row = &m[(size_t)y * sx];
        int last = -1000000; /* the last marked x seen */
        for (int x = 0; x < sx; x++) {
            if (row[x]) last = x;
            t[(size_t)y * sx + x] = x - last <= r;
        }
        last = 1000000;
        for (int x = sx - 1; x >= 0; x--) {
            if (row[x]) last = x;
            t[(size_t)y * sx + x] |= last - x <= r;
        }
    }
    for (int x = 0; x < sx; x++) {
        int last = -1000000;
        for (int y = 0; y < sy; y++) {
            if (t[(size_t)y * sx + x]) last = y;
            out[(size_t)y * sx + x] = y - last <= r;
        }
        last = 1000000;
        for (int y = sy - 1; y >= 0; y--) {
            if (t[(size_t)y * sx + x]) last = y;
            out[(size_t)y * sx + x] |= last - y <= r;
        }
    }
    return out;
}

/* The marks that lie in a (2r+1)^2 square wholly marked: the marks shrunk
 * by r and grown back, which leaves out lines and specks thinner than the
 * square. */
std::vector<unsigned char> opened(const std::vector<unsigned char> &m, int sx, int sy, int r)
{
    std::vector<unsigned char> holes(m.size());
    for (size_t i = 0; i < m.size(); i++) holes[i] = !m[i];
    std::vector<unsigned char> shrunk = dilate(holes, sx, sy, r);
    for (size_t i = 0; i < m.size(); i++) shrunk[i] = !shrunk[i];
    return dilate(shrunk, sx, sy, r);
}

float quantile(std::vector<float> x, double q)
{
    if (x.empty()) return 0.0f;
    size_t k = std::min(x.size() - 1, (size_t)(q * (double)(x.size() - 1)));
    std::nth_element(x.begin(), x.begin() + (long)k, x.end());
    return x[k];
}

float snap(float x) { return step_values()[std::max(0, std::min(steps, (int)lroundf(x * steps)))]; }

std::string percent(double share)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %%", 100.0 * share);
    return buf;
}

}  // namespace

bool yuv_shot(const HostPlugin *plug, const Picture &pic, YuvShot *out, std::string *err)
{
    auto ch2fl = (void (*)(const unsigned char *, float *, int32_t))host_symbol(plug, "ch2fl");
    auto rgb2yuv = (void (*)(const float *, float *))host_symbol(plug, "frgb2fyuv");
    auto yuv2rgb = (void (*)(const float *, float *))host_symbol(plug, "fyuv2frgb");
    if (!ch2fl || !rgb2yuv || !yuv2rgb) {
        *err = "plug-in " + plug->path + " does not export ch2fl, frgb2fyuv and fyuv2frgb";
        return false;
    }
    size_t n = (size_t)pic.sx * pic.sy;
    out->sx = pic.sx, out->sy = pic.sy;
    out->y.resize(n), out->u.resize(n), out->v.resize(n), out->skip.resize(n);
    out->to_rgb = yuv2rgb;
    out->defaults = key_box_defaults(plug);
    for (size_t i = 0; i < n; i++) {
        float rgba[4], yuv[4];
        if (pic.isfloat) rgb2yuv(&pic.floats[4 * i], yuv);
        else ch2fl(&pic.bytes[4 * i], rgba, 4), rgb2yuv(rgba, yuv);
        out->y[i] = yuv[0], out->u[i] = yuv[1], out->v[i] = yuv[2];
        out->skip[i] = yuv[3] == 0.0f;
    }
    return true;
}

size_t shot_not_numbers(const YuvShot &s)
{
    size_t n = 0;
    for (size_t i = 0; i < s.y.size(); i++)
        n += !s.skip[i] && !(isfinite(s.y[i]) && isfinite(s.u[i]) && isfinite(s.v[i]));
    return n;
}

bool region_parse(const std::string &text, Region *r)
{
    long v[4];
    const char *p = text.c_str();
    for (int i = 0; i < 4; i++) {
        char *end;
        if (!(*p >= '0' && *p <= '9')) return false;
        v[i] = strtol(p, &end, 10);
        if (v[i] > 1000000 || *end != (i < 3 ? ',' : '\0')) return false;
        p = end + (i < 3);
    }
    if (v[2] <= 0 || v[3] <= 0) return false;
    r->x = (int)v[0], r->y = (int)v[1], r->w = (int)v[2], r->h = (int)v[3];
    return true;
}

double box_search(const YuvShot &s, const std::vector<float> &gone, const std::vector<float> &kept, KeyBox *box)
{
    double wg = 0, wk = 0;
    for (size_t i = 0; i < gone.size(); i++)
        if (!s.skip[i]) wg += gone[i], wk += kept[i];
    if (wg <= 0) wg = 1;
    if (wk <= 0) wk = 1;
    for (Bound b : {YMIN, YMAX, UCLIP, VCLIP}) bound_of(*box, b) = snap(bound_of(*box, b));
    double cost = 0, last = 1e30;
    for (int round = 0; round < 6; round++) {
        for (Bound b : {UCLIP, VCLIP, YMIN, YMAX}) cost = line_search(s, gone, kept, wg, wk, box, b);
        if (cost >= last - 1e-12) break;
        last = cost;
    }
    return cost;
}

/* The pixels marked as backing: those of the regions, clipped to the
 * frame; none without regions. False when a region lies outside it. */
static bool mark_regions(const YuvShot &s, const std::vector<Region> &regions, std::vector<unsigned char> *marked,
                         std::string *err)
{
    if (regions.empty()) return true;
    marked->assign(s.y.size(), 0);
    for (const Region &r : regions) {
        int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
        int x1 = std::min(s.sx, r.x + r.w), y1 = std::min(s.sy, r.y + r.h);
        if (x0 >= x1 || y0 >= y1) {
            *err = "region " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
                   std::to_string(r.h) + " lies outside the " + std::to_string(s.sx) + "x" + std::to_string(s.sy) +
                   " frame";
            return false;
        }
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) (*marked)[(size_t)y * s.sx + x] = 1;
    }
    return true;
}

/* The backing's bins of the U/V histogram h, grown from the biggest mass
 * of low V (little red: greens, blues) away from neutral grey over the
 * bins holding at least `floor` of its peak. */
static std::vector<unsigned char> backing_bins(const std::vector<float> &h, float floor)
{
    int best = -1;
    float best_w = 0;
    for (int v = 0; v < bins; v++)
        for (int u = 0; u < bins; u++) {
            float cu = bin_centre(u), cv = bin_centre(v);
            if (cv >= 0.48f || fabsf(cu - 0.5f) + (0.5f - cv) < 0.04f) continue;
            /* a screen is a strong colour: the count weighed by how far
             * below neutral V is, so that a subject of duller yellow-greens
             * or olives filling the frame does not pass for the backing */
            float w = (0.5f - cv) * (0.5f - cv);
            if (best < 0 || h[(size_t)v * bins + u] * w > best_w) best = v * bins + u, best_w = h[best] * w;
        }
    if (best < 0 || h[best] <= 0) return std::vector<unsigned char>(h.size(), 0);
    return grow(h, {best}, floor * h[best]);
}

/* ---- the backing's model: its colour as a smooth function of position ---- */

namespace {

/* A low-order surface over the frame, x and y from -0.5 to 0.5: 1 term
 * (a constant), 3 (a plane) or 6 (a quadratic). */
struct Surface {
    int terms = 1;
    double c[6] = {0, 0, 0, 0, 0, 0};
};

void surface_terms(double x, double y, double *t)
{
    t[0] = 1, t[1] = x, t[2] = y, t[3] = x * x, t[4] = x * y, t[5] = y * y;
}

double surface_at(const Surface &f, double x, double y)
{
    double t[6], r = 0;
    surface_terms(x, y, t);
    for (int k = 0; k < f.terms; k++) r += f.c[k] * t[k];
    return r;
}

/* The least-squares surface through the samples (x, y, value), by the
 * normal equations; a constant when they do not hold the terms apart. */
Surface surface_fit(const std::vector<float> &xs, const std::vector<float> &ys, const std::vector<float> &vals,
                    int terms)
{
    Surface f;
    f.terms = terms;
    double a[6][7] = {};
    for (size_t i = 0; i < vals.size(); i++) {
        double t[6];
        surface_terms(xs[i], ys[i], t);
        for (int r = 0; r < terms; r++) {
            for (int c = 0; c < terms; c++) a[r][c] += t[r] * t[c];
            a[r][terms] += t[r] * vals[i];
        }
    }
    for (int col = 0; col < terms; col++) {
        int piv = col;
        for (int r = col + 1; r < terms; r++)
            if (fabs(a[r][col]) > fabs(a[piv][col])) piv = r;
        if (fabs(a[piv][col]) < 1e-9 * std::max(1.0, a[0][0])) {
            /* degenerate: the mean alone */
            Surface m;
            double sum = 0;
            for (float v : vals) sum += v;
            m.c[0] = vals.empty() ? 0 : sum / vals.size();
            return m;
        }
        for (int c = 0; c <= terms; c++) std::swap(a[col][c], a[piv][c]);
        for (int r = 0; r < terms; r++) {
            if (r == col) continue;
            double k = a[r][col] / a[col][col];
            for (int c = col; c <= terms; c++) a[r][c] -= k * a[col][c];
        }
    }
    for (int k = 0; k < terms; k++) f.c[k] = a[k][terms] / a[k][k];
    return f;
}

/* The backing at a place: its Y, and its U and V away from neutral per
 * unit of Y, which light and shadow (a gain on R, G and B) leave alone;
 * and how far a backing pixel strays from it. */
struct BackingModel {
    Surface y, ru, rv;
    float tol_u = 0, tol_v = 0;
};

const float shadow_floor = 0.15f; /* the darkest shadow, as a share of the backing's light */
const float light_ceiling = 1.6f; /* the brightest hot spot */

/* The pixel's position in the frame, -0.5 to 0.5 across each side. */
void place(const YuvShot &s, size_t i, float *x, float *y)
{
    *x = ((float)(i % s.sx) + 0.5f) / s.sx - 0.5f;
    *y = ((float)(i / s.sx) + 0.5f) / s.sy - 0.5f;
}

float median_of(std::vector<float> v) { return quantile(std::move(v), 0.5); }

/* The model fitted to the pixels of the set (every one, or a regular
 * sample of them on a big frame); the fit is made twice, the second time
 * without the pixels more than 3 spreads from the first. */
BackingModel model_fit(const YuvShot &s, const std::vector<unsigned char> &set, int terms)
{
    size_t n = s.y.size(), count = 0;
    for (size_t i = 0; i < n; i++) count += set[i] && !s.skip[i];
    size_t stride = std::max<size_t>(1, count / 150000);
    std::vector<float> xs, ys, vy, vu, vv;
    size_t seen = 0;
    for (size_t i = 0; i < n; i++) {
        if (!set[i] || s.skip[i] || s.y[i] < 0.02f) continue;
        if (seen++ % stride) continue;
        float x, y;
        place(s, i, &x, &y);
        xs.push_back(x), ys.push_back(y);
        vy.push_back(s.y[i]), vu.push_back((s.u[i] - 0.5f) / s.y[i]), vv.push_back((s.v[i] - 0.5f) / s.y[i]);
    }
    BackingModel m;
    for (int pass = 0; pass < 2; pass++) {
        m.y = surface_fit(xs, ys, vy, terms);
        m.ru = surface_fit(xs, ys, vu, terms);
        m.rv = surface_fit(xs, ys, vv, terms);
        std::vector<float> eu(xs.size()), ev(xs.size()), ey(xs.size());
        for (size_t k = 0; k < xs.size(); k++) {
            eu[k] = fabsf(vu[k] - (float)surface_at(m.ru, xs[k], ys[k])) * vy[k];
            ev[k] = fabsf(vv[k] - (float)surface_at(m.rv, xs[k], ys[k])) * vy[k];
            ey[k] = fabsf(vy[k] - (float)surface_at(m.y, xs[k], ys[k]));
        }
        /* a robust spread: 1.4826 times the median distance */
        float su = 1.4826f * median_of(eu), sv = 1.4826f * median_of(ev), sy = 1.4826f * median_of(ey);
        m.tol_u = std::min(0.06f, std::max(0.01f, 3.0f * su));
        m.tol_v = std::min(0.06f, std::max(0.01f, 3.0f * sv));
        if (pass == 1) break;
        size_t w = 0;
        for (size_t k = 0; k < xs.size(); k++) {
            if (eu[k] > 3 * su + 1e-4f || ev[k] > 3 * sv + 1e-4f || ey[k] > 3 * sy + 1e-4f) continue;
            xs[w] = xs[k], ys[w] = ys[k], vy[w] = vy[k], vu[w] = vu[k], vv[w] = vv[k];
            w++;
        }
        if (w < 16) break;
        xs.resize(w), ys.resize(w), vy.resize(w), vu.resize(w), vv.resize(w);
    }
    return m;
}

/* Whether the model takes the pixel for backing: its U and V those of the
 * backing there at the pixel's own Y, within the backing's spread, and
 * its Y between a deep shadow and a hot spot of the backing there. */
bool model_backing(const YuvShot &s, const BackingModel &m, size_t i)
{
    float x, y;
    place(s, i, &x, &y);
    float py = s.y[i], my = (float)surface_at(m.y, x, y);
    if (!(py > shadow_floor * my && py < light_ceiling * my)) return false;
    float eu = s.u[i] - 0.5f - (float)surface_at(m.ru, x, y) * py;
    float ev = s.v[i] - 0.5f - (float)surface_at(m.rv, x, y) * py;
    return fabsf(eu) < m.tol_u && fabsf(ev) < m.tol_v;
}

/* How far from the backing, in pixels, the subject's soft edge reaches:
 * its pixels are part backing and no hard key is right on them. */
int subject_edge_reach(int sy) { return std::max(2, sy / 270); }

/* The backing's pixels: from the seeds, the model fitted and every pixel
 * of the histogram's cluster (`cluster`, per pixel) judged against it,
 * again from the pixels found, from a constant or a plane up to the
 * quadratic as they spread over the frame; the marked pixels always
 * count. The cluster leaves out the thin bridges of mixed pixels and the
 * rim the backing's light wraps round the subject, the model the
 * subject's colours a cluster spreads over under uneven light. */
std::vector<unsigned char> backing_pixels(const YuvShot &s, std::vector<unsigned char> seeds,
                                          const std::vector<unsigned char> &cluster,
                                          const std::vector<unsigned char> &marked, BackingModel *model)
{
    const int order[] = {1, 3, 6, 6, 6};
    std::vector<unsigned char> in = seeds;
    for (int terms : order) {
        *model = model_fit(s, in, terms);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = !s.skip[i] && ((!marked.empty() && marked[i]) || (cluster[i] && model_backing(s, *model, i)));
    }
    /* a shadow with a hard edge puts the backing's colour at a lower light
     * outside the cluster: the pixels the model takes for backing there
     * count too where they are whole regions, wider than a soft edge's
     * mixed pixels (which the model cannot tell from a shadow: a dark
     * subject over the backing has its colour at a lower light too) */
    std::vector<unsigned char> shade(in.size(), 0);
    for (size_t i = 0; i < in.size(); i++) shade[i] = !in[i] && !s.skip[i] && model_backing(s, *model, i);
    int r = 3 * subject_edge_reach(s.sy);
    std::vector<unsigned char> wide = opened(shade, s.sx, s.sy, r);
    for (size_t i = 0; i < in.size(); i++) in[i] |= wide[i] & shade[i];
    return in;
}

/* The shot's pixels split for the search: gone (backing), kept (the rest
 * away from the backing) or neither (the rest along its edges), and the
 * backing's Y, U and V. */
struct Split {
    std::vector<unsigned char> back, near;
    std::vector<float> gone, kept;
    std::vector<float> by, bu, bv;
    size_t nb = 0, nall = 0; /* the backing's pixels and all the key looks at */
};


}  // namespace

static Split split_pixels(const YuvShot &s, const std::vector<unsigned char> &back)
{
    size_t n = s.y.size();
    Split sp;
    sp.back = back;
    sp.near = dilate(back, s.sx, s.sy, subject_edge_reach(s.sy));
    sp.gone.assign(n, 0.0f), sp.kept.assign(n, 0.0f);
    for (size_t i = 0; i < n; i++) {
        if (s.skip[i]) continue;
        sp.nall++;
        if (back[i]) {
            sp.nb++;
            sp.gone[i] = 1.0f;
            sp.by.push_back(s.y[i]), sp.bu.push_back(s.u[i]), sp.bv.push_back(s.v[i]);
        } else if (!sp.near[i]) {
            sp.kept[i] = 1.0f;
        }
    }
    return sp;
}

/* The backing's median colour, in YUV and in RGB within 0..1. */
static void backing_colour(const YuvShot &s, const Split &sp, Suggestion *out)
{
    out->y = quantile(sp.by, 0.5), out->u = quantile(sp.bu, 0.5), out->v = quantile(sp.bv, 0.5);
    float yuv[4] = {out->y, out->u, out->v, 1.0f}, rgb[4];
    s.to_rgb(yuv, rgb);
    out->r = std::min(1.0f, std::max(0.0f, rgb[0]));
    out->g = std::min(1.0f, std::max(0.0f, rgb[1]));
    out->b = std::min(1.0f, std::max(0.0f, rgb[2]));
}

/* A first box round the backing's pixels, then the search. */
static KeyBox search_box(const YuvShot &s, const Split &sp)
{
    KeyBox box;
    box.ymin = quantile(sp.by, 0.0005) - 0.01f;
    box.ymax = quantile(sp.by, 0.9995) + 0.01f;
    box.uclip = quantile(sp.bu, 0.9995) + 0.005f;
    box.vclip = quantile(sp.bv, 0.9995) + 0.005f;
    box_search(s, sp.gone, sp.kept, &box);
    return box;
}

/* What the box takes: the shares of the backing and of the subject away
 * from its edges it removes, the pixels the model does not take for
 * backing that it removes, and the warning when it does not separate
 * them. */
static void judge_box(const YuvShot &s, const Split &sp, Suggestion *out)
{
    const KeyBox &box = out->box;
    double wg = 0, rg = 0, wk = 0, rk = 0;
    size_t rest = 0, taken = 0, edge = 0;
    for (size_t i = 0; i < s.y.size(); i++) {
        if (s.skip[i]) continue;
        bool removed = box_removes(box, s.y[i], s.u[i], s.v[i]);
        if (!sp.back[i]) rest++, taken += removed, edge += removed && sp.near[i];
        if (!sp.gone[i] && !sp.kept[i]) continue;
        wg += sp.gone[i], wk += sp.kept[i];
        if (removed) rg += sp.gone[i], rk += sp.kept[i];
    }
    out->removed = wg > 0 ? rg / wg : 0.0;
    out->lost = wk > 0 ? rk / wk : 0.0;
    out->rest = rest, out->taken = taken, out->taken_edge = edge;
    out->separable = out->removed >= 0.995 && out->lost <= 0.005;
    if (!out->separable)
        out->warning = "no key box separates the backing from the rest of the shot: at the best one " +
                       percent(1.0 - out->removed) + " of the backing stays and " + percent(out->lost) +
                       " of the rest is keyed away";
}

/* The backing's colour is a green or a blue the box can take: well below
 * neutral in V (little red), and not grey. */
static bool keyable_colour(const Suggestion &sg)
{
    return sg.v < 0.45f && fabsf(sg.u - 0.5f) + (0.5f - sg.v) >= 0.08f;
}

static std::string hex_colour(const Suggestion &sg)
{
    char buf[16];
    snprintf(buf, sizeof buf, "#%02X%02X%02X", (int)lroundf(sg.r * 255), (int)lroundf(sg.g * 255),
             (int)lroundf(sg.b * 255));
    return buf;
}

bool suggest_box(const YuvShot &s, const std::vector<Region> &regions, Suggestion *out, std::string *err)
{
    *out = Suggestion();
    out->box = s.defaults;
    std::vector<unsigned char> marked, seeds;
    if (!mark_regions(s, regions, &marked, err)) return false;
    /* the seeds: the core of the biggest strong green or blue mass of the
     * histogram, which holds the backing's commonest colours, or the
     * marked pixels; the cluster: the bins grown from either over those
     * that hold 1 % of their peak */
    std::vector<float> h = uv_histogram(s, nullptr);
    std::vector<unsigned char> core, grown;
    if (marked.empty()) {
        core = backing_bins(h, 0.1f);
        grown = backing_bins(h, 0.01f);
        seeds.assign(s.y.size(), 0);
        for (size_t i = 0; i < seeds.size(); i++)
            seeds[i] = !s.skip[i] && core[(size_t)bin_of(s.v[i]) * bins + bin_of(s.u[i])];
    } else {
        std::vector<float> hm = uv_histogram(s, &marked);
        std::vector<int> from;
        float peak = 0;
        for (size_t b = 0; b < hm.size(); b++)
            if (hm[b] > 0.5f) from.push_back((int)b), peak = std::max(peak, h[b]);
        grown = grow(h, from, 0.01f * peak);
        seeds = marked;
    }
    std::vector<unsigned char> cluster(s.y.size(), 0);
    for (size_t i = 0; i < cluster.size(); i++) cluster[i] = grown[(size_t)bin_of(s.v[i]) * bins + bin_of(s.u[i])];
    size_t nseeds = 0;
    for (size_t i = 0; i < seeds.size(); i++) nseeds += seeds[i] && !s.skip[i];
    if (!nseeds) {
        out->warning = "no backing found: the shot has no mass of green or blue (low V) pixels, and this keyer "
                       "removes only colours below the box's U and V bounds";
        return true;
    }
    BackingModel model;
    Split sp = split_pixels(s, backing_pixels(s, seeds, cluster, marked, &model));
    out->share = sp.nall ? (double)sp.nb / sp.nall : 0.0;
    if (sp.by.empty()) {
        out->warning = "no backing found: the shot has no mass of green or blue (low V) pixels, and this keyer "
                       "removes only colours below the box's U and V bounds";
        return true;
    }
    backing_colour(s, sp, out);
    if (marked.empty() && out->share < 0.02) {
        out->warning = "no backing found: the biggest mass of green or blue covers only " + percent(out->share) +
                       " of it, and this keyer removes only colours below the box's U and V bounds";
        return true;
    }
    if (!keyable_colour(*out)) {
        char yuv[64];
        snprintf(yuv, sizeof yuv, " (Y %.3f, U %.3f, V %.3f)", out->y, out->u, out->v);
        out->warning = "no backing found: the backing found, " + hex_colour(*out) + yuv + ", " +
                       percent(out->share) + " of the frame, is not green or blue, and this keyer removes only "
                       "colours below the box's U and V bounds";
        return true;
    }
    out->box = search_box(s, sp);
    judge_box(s, sp, out);
    if (out->lost > 0.5 || (out->rest && out->taken * 2 > out->rest)) {
        char line[256];
        snprintf(line, sizeof line,
                 "no sensible key box: the best one would remove %.1f %% of the pixels that are not backing "
                 "(%.1f %% of the subject away from its edges), a matte with nothing left",
                 out->rest ? 100.0 * out->taken / out->rest : 0.0, 100.0 * out->lost);
        out->warning = line;
        out->box = s.defaults;
        return true;
    }
    out->found = true;
    return true;
}

KeyBox key_box_of(const HostPlugin *plug, const std::vector<unsigned char> &block)
{
    KeyBox b;
    b.ymin = (float)param_get(plug, block, param_slot(plug, "ymin"));
    b.ymax = (float)param_get(plug, block, param_slot(plug, "ymax"));
    b.uclip = (float)param_get(plug, block, param_slot(plug, "uclip"));
    b.vclip = (float)param_get(plug, block, param_slot(plug, "vclip"));
    return b;
}

KeyBox key_box_defaults(const HostPlugin *plug) { return key_box_of(plug, host_defaults(plug)); }

std::vector<std::string> box_assignments(const KeyBox &b)
{
    std::vector<std::string> out;
    const char *names[4] = {"ymin", "ymax", "uclip", "vclip"};
    float vals[4] = {b.ymin, b.ymax, b.uclip, b.vclip};
    for (int i = 0; i < 4; i++) {
        char buf[48];
        snprintf(buf, sizeof buf, "%s=%.3f", names[i], vals[i]);
        out.push_back(buf);
    }
    return out;
}
