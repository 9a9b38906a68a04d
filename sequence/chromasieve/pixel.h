/* The pixel conversions as inline routines, for the loops of the frame
 * pipeline; pixel.cpp exports the same routines to the host.
 *
 * The colour matrices are evaluated in double precision, terms summed left
 * to right, and rounded to single precision once per component. The build
 * keeps floating-point contraction off so no multiply-add is fused. */
#ifndef CHROMASIEVE_PIXEL_H
#define CHROMASIEVE_PIXEL_H

#include <stdint.h>

static inline float tofloat(unsigned char c) { return c / 255.0f; }

/* x 255 in single precision, + 0.5 in double, clamped into 0..255 (NaN to
 * 0) and truncated. */
static inline unsigned char tobyte(float f)
{
    double d = (double)(f * 255.0f) + 0.5;
    d = d > 0.0 ? d : 0.0;
    d = d > 255.0 ? 255.0 : d;
    return (unsigned char)d;
}

static inline float rgb2y(double r, double g, double b) { return (float)(0.299 * r + 0.587 * g + 0.114 * b); }
static inline float rgb2u(double r, double g, double b) { return (float)(-0.147 * r - 0.289 * g + 0.436 * b + 0.5); }
static inline float rgb2v(double r, double g, double b) { return (float)(0.615 * r - 0.515 * g - 0.1 * b + 0.5); }

static inline float yuv2r(double y, double u, double v) { (void)u; return (float)(y + 1.14 * (v - 0.5)); }
static inline float yuv2g(double y, double u, double v) { return (float)(y - 0.395 * (u - 0.5) - 0.581 * (v - 0.5)); }
static inline float yuv2b(double y, double u, double v) { (void)v; return (float)(y + 2.032 * (u - 0.5)); }

/* One pixel; in and out may be the same: the colour is read before any
 * output is written, and alpha is copied last. */
static inline void rgb2yuv(const float *in, float *out)
{
    double r = in[0], g = in[1], b = in[2];
    float a = in[3];
    out[0] = rgb2y(r, g, b);
    out[1] = rgb2u(r, g, b);
    out[2] = rgb2v(r, g, b);
    out[3] = a;
}

static inline void yuv2rgb(const float *in, float *out)
{
    double y = in[0], u = in[1], v = in[2];
    float a = in[3];
    out[0] = yuv2r(y, u, v);
    out[1] = yuv2g(y, u, v);
    out[2] = yuv2b(y, u, v);
    out[3] = a;
}

#endif
