/* Steadying a shot across frames (steady.h). */
#include "steady.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

/* A pixel's colour, in values of 0..1, on either pixel path. */
inline float value_at(const float *px, size_t i) { return px[i]; }
inline float value_at(const unsigned char *px, size_t i) { return px[i] * (1.0f / 255.0f); }

/* The largest difference of the three colours of pixel p between two frames. */
template <typename T> float colour_change(const T *a, const T *b, size_t p)
{
    float d = 0.0f;
    for (int c = 0; c < 3; c++) d = std::max(d, fabsf(value_at(a, 4 * p + c) - value_at(b, 4 * p + c)));
    return d;
}

/* The shot's grain measured between two frames: the median change of the
 * green of every fourth pixel of every fourth row, as the standard
 * deviation of one frame's noise (a difference of two frames has sqrt(2)
 * times it; the median of |N(0, s)| is 0.6745 s). */
template <typename T> float measured_grain(int sx, int sy, const T *a, const T *b)
{
    std::vector<float> d;
    for (int y = 0; y < sy; y += 4)
        for (int x = 0; x < sx; x += 4) {
            size_t i = 4 * ((size_t)y * sx + x) + 1;
            d.push_back(fabsf(value_at(a, i) - value_at(b, i)));
        }
    if (d.empty()) return 0.0f;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2] / (0.6745f * 1.41421356f);
}

/* How far a pixel's colour may change between frames and still be the
 * same picture: three standard deviations of a difference of two frames,
 * and never less than half a step of 8 bits. */
float tolerance_of(float grain) { return std::max(3.0f * 1.41421356f * grain, 0.5f / 255.0f); }

/* Whether a neighbour lies across a cut: most of its pixels changed. */
template <typename T> bool across_cut(int sx, int sy, const T *a, const T *b, float tol)
{
    size_t npix = (size_t)sx * sy, changed = 0;
    for (size_t p = 0; p < npix; p++) changed += colour_change(a, b, p) > tol;
    return changed * 2 > npix;
}

/* The neighbours used, nearest first on alternating sides (the order of
 * the sums), up to the first one across a cut on each side. */
template <typename T>
std::vector<int> neighbours_used(const TemporalSettings &t, int sx, int sy, const T *const *frames, int n,
                                 int centre, float tol)
{
    std::vector<int> used;
    bool before = true, after = true;
    for (int k = 1; k <= t.reach; k++) {
        for (int side = -1; side <= 1; side += 2) {
            bool &open = side < 0 ? before : after;
            int j = centre + side * k;
            if (!open || j < 0 || j >= n) continue;
            if (across_cut(sx, sy, frames[centre], frames[j], tol)) open = false;
            else used.push_back(j);
        }
    }
    return used;
}

/* A channel as stored (floats, or whole bytes: their sums are exact), and
 * a mean of them stored back, rounded once. */
inline double raw_at(const float *px, size_t i) { return px[i]; }
inline double raw_at(const unsigned char *px, size_t i) { return px[i]; }
inline void store(float *px, size_t i, double sum, int count) { px[i] = (float)(sum / count); }
inline void store(unsigned char *px, size_t i, double sum, int count)
{
    px[i] = (unsigned char)floor(sum / count + 0.5);
}

template <typename T>
void steady(const TemporalSettings &t, int sx, int sy, const T *const *frames, int n, int centre, T *out)
{
    const T *c = frames[centre];
    size_t npix = (size_t)sx * sy;
    if (n <= 1 || t.reach <= 0) {
        memcpy(out, c, 4 * npix * sizeof(T));
        return;
    }
    float grain = t.grain;
    if (grain <= 0.0f) {
        int other = centre + 1 < n ? centre + 1 : centre - 1;
        grain = measured_grain(sx, sy, c, frames[other]);
    }
    float tol = tolerance_of(grain);
    std::vector<int> used = neighbours_used(t, sx, sy, frames, n, centre, tol);
    for (size_t p = 0; p < npix; p++) {
        double sum[3];
        for (int ch = 0; ch < 3; ch++) sum[ch] = raw_at(c, 4 * p + ch);
        int count = 1;
        for (int j : used) {
            if (colour_change(c, frames[j], p) > tol) continue;
            for (int ch = 0; ch < 3; ch++) sum[ch] += raw_at(frames[j], 4 * p + ch);
            count++;
        }
        for (int ch = 0; ch < 3; ch++) store(out, 4 * p + ch, sum[ch], count);
        out[4 * p + 3] = c[4 * p + 3];
    }
}

} // namespace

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

void steady_frame(const TemporalSettings &t, int sx, int sy, const float *const *frames, int n, int centre,
                  float *out)
{
    steady(t, sx, sy, frames, n, centre, out);
}

void steady_frame_bytes(const TemporalSettings &t, int sx, int sy, const unsigned char *const *frames, int n,
                        int centre, unsigned char *out)
{
    steady(t, sx, sy, frames, n, centre, out);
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

void regrain_bytes(int sx, int sy, const unsigned char *shot, const unsigned char *steady, unsigned char *out)
{
    size_t npix = (size_t)sx * sy;
    for (size_t p = 0; p < npix; p++) {
        int a = out[4 * p + 3];
        for (int c = 0; c < 3; c++) {
            size_t i = 4 * p + c;
            /* a (shot - steady) in steps of 1/255, rounded half away from zero */
            int d = a * ((int)shot[i] - (int)steady[i]);
            int grain = d >= 0 ? (d + 127) / 255 : -((-d + 127) / 255);
            out[i] = (unsigned char)std::min(std::max((int)out[i] + grain, 0), 255);
        }
    }
}

size_t steady_memory(int sx, int sy) { return ((size_t)sx / 4 + 1) * ((size_t)sy / 4 + 1) * sizeof(float); }
