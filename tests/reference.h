/* Plain reference arithmetic for the effect's tests: the colour matrices,
 * the byte rounding, the blur kernel and the two blur passes, written out
 * step by step so that the plug-in's results can be checked to the bit.
 * The tests target builds without floating-point contraction, so every
 * float product and sum here rounds exactly as written. */
#ifndef CHROMASIEVE_TEST_REFERENCE_H
#define CHROMASIEVE_TEST_REFERENCE_H

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "states.h"

typedef std::vector<float> Floats;

/* One RGBA pixel to Y, U, V, A: double precision, terms left to right. */
inline void ref_rgb2yuv(const float *in, float *out)
{
    double r = in[0], g = in[1], b = in[2];
    float a = in[3];
    out[0] = (float)(0.299 * r + 0.587 * g + 0.114 * b);
    out[1] = (float)(-0.147 * r - 0.289 * g + 0.436 * b + 0.5);
    out[2] = (float)(0.615 * r - 0.515 * g - 0.1 * b + 0.5);
    out[3] = a;
}

inline void ref_yuv2rgb(const float *in, float *out)
{
    double y = in[0], u = in[1], v = in[2];
    float a = in[3];
    out[0] = (float)(y + 1.14 * (v - 0.5));
    out[1] = (float)(y - 0.395 * (u - 0.5) - 0.581 * (v - 0.5));
    out[2] = (float)(y + 2.032 * (u - 0.5));
    out[3] = a;
}

/* A whole RGBA float image to YUV. */
inline Floats ref_image_yuv(const Floats &rgba)
{
    Floats yuv(rgba.size());
    for (size_t i = 0; i < rgba.size(); i += 4) ref_rgb2yuv(&rgba[i], &yuv[i]);
    return yuv;
}

/* Byte image to floats, each byte divided by 255 in single precision. */
inline Floats ref_bytes2floats(const std::vector<unsigned char> &b)
{
    Floats f(b.size());
    for (size_t i = 0; i < b.size(); i++) f[i] = (float)b[i] / 255.0f;
    return f;
}

/* Floats to bytes: x 255 in single precision, + 0.5 in double, clamped, truncated. */
inline std::vector<unsigned char> ref_floats2bytes(const Floats &f)
{
    std::vector<unsigned char> b(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        float p = f[i] * 255.0f;
        double d = (double)p + 0.5;
        b[i] = d >= 255.0 ? 255 : (d > 0.0 ? (unsigned char)d : 0);
    }
    return b;
}

/* The normalised kernel, taps -rad..rad at index rad + j. */
inline Floats ref_kernel(float bfactor, int rad)
{
    float k = (float)(-1.0 / (bfactor * 6.28318 * bfactor));
    Floats w(2 * rad + 1);
    float t = 0.0f;
    for (int j = -rad; j <= rad; j++) {
        float jsq = (float)(j * j);
        float e = jsq * k;
        w[rad + j] = (float)exp((double)e);
        t = t + w[rad + j];
    }
    for (int j = -rad; j <= rad; j++) w[rad + j] = w[rad + j] / t;
    return w;
}

/* The progress lines of the kernel at talk 2: each tap and the running
 * total of the normalised taps, as the blur prints them. */
inline std::string ref_kernel_text(float bfactor, int rad)
{
    Floats w = ref_kernel(bfactor, rad);
    std::string text;
    float sub = 0.0f;
    char line[96];
    for (int j = -rad; j <= rad; j++) {
        sub = sub + w[rad + j];
        snprintf(line, sizeof line, "filter %d: %f...subtotal=%f\n", j, w[rad + j], sub);
        text += line;
    }
    return text;
}

inline int ref_clamp(int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

/* The blur of an xo x yo RGBA image: rows into an intermediate, then
 * columns (bmode < 0) or the intermediate itself (bmode > 0); with
 * |bmode| - 1 naming one channel, the others come from the source. */
inline Floats ref_blur(const Floats &src, int xo, int yo, float bfactor, int rad, int bmode)
{
    Floats w = ref_kernel(bfactor, rad);
    int ch = (bmode < 0 ? -bmode : bmode) - 1;
    int c0 = ch == 0 ? 0 : ch, c1 = ch == 0 ? 3 : ch;
    Floats temp(src.size(), 0.0f), dest = src;
    for (int y = 0; y < yo; y++)
        for (int x = 0; x < xo; x++)
            for (int c = c0; c <= c1; c++) {
                float acc = 0.0f;
                for (int j = -rad; j <= rad; j++)
                    acc = acc + src[4 * (y * xo + ref_clamp(x + j, xo)) + c] * w[rad + j];
                temp[4 * (y * xo + x) + c] = acc;
            }
    for (int y = 0; y < yo; y++)
        for (int x = 0; x < xo; x++)
            for (int c = c0; c <= c1; c++) {
                float acc = 0.0f;
                if (bmode > 0) {
                    acc = temp[4 * (y * xo + x) + c];
                } else {
                    for (int j = -rad; j <= rad; j++)
                        acc = acc + temp[4 * (ref_clamp(y + j, yo) * xo + x) + c] * w[rad + j];
                }
                dest[4 * (y * xo + x) + c] = acc;
            }
    return dest;
}

/* Spill control of one kept composite pixel px (RGBA, changed in place):
 * yw is its unreduced foreground Y, bg the background colour in YUV. */
struct RefSpill {
    int bleed;
    float tgfact, yadj, uadj, vadj;
};

inline void ref_despill(float *px, float yw, const float *bg, const RefSpill &s)
{
    float r = px[0], g = px[1], b = px[2];
    int ri = 0, gi = 0, bi = 0;
    if (g > r) gi++; else ri++;
    if (b > r) bi++; else ri++;
    if (b > g) bi++; else gi++;
    float sorted[3];
    sorted[ri] = r, sorted[gi] = g, sorted[bi] = b;
    float ftemp = (sorted[1] + sorted[0]) / 2.0f;
    ftemp = (g - ftemp) * s.tgfact;
    if (g > sorted[0]) px[1] = g - ftemp;

    float yuv[4];
    ref_rgb2yuv(px, yuv);
    if (s.bleed >= SPILL_AUTO) {
        yuv[0] = yw + ((bg[0] - yw) * ftemp) * 2.0f;
        yuv[1] = yuv[1] + (bg[1] - yuv[1]) * ftemp;
        yuv[2] = yuv[2] + (bg[2] - yuv[2]) * ftemp;
    } else {
        yuv[0] = yw + s.yadj * ftemp;
        yuv[1] = yuv[1] + s.uadj * ftemp;
        yuv[2] = yuv[2] + s.vadj * ftemp;
    }
    ref_yuv2rgb(yuv, px);
}

/* Deterministic values in 0..1 for test images. */
inline Floats ref_pattern(int n, uint32_t seed)
{
    Floats v(n);
    for (int i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = (float)(seed >> 8) / 16777216.0f;
    }
    return v;
}

#endif
