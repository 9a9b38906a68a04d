/* Byte/float and RGB/YUV pixel conversions.
 *
 * The colour matrices are evaluated in double precision, terms summed left
 * to right, and rounded to single precision once per component. The build
 * keeps floating-point contraction off so no multiply-add is fused. */
#include "chromasieve.h"

#define CS_EXPORT __attribute__((visibility("default")))

extern "C" CS_EXPORT void ch2fl(const unsigned char *rgba, float *frgba, int32_t x)
{
    for (int32_t i = 0; i < x; i++) frgba[i] = rgba[i] / 255.0f;
}

extern "C" CS_EXPORT void fl2ch(const float *frgba, unsigned char *rgba, int32_t x)
{
    for (int32_t i = 0; i < x; i++) {
        float p = frgba[i] * 255.0f;
        double d = (double)p + 0.5;
        if (!(d > 0.0)) d = 0.0; /* also NaN */
        if (d > 255.0) d = 255.0;
        rgba[i] = (unsigned char)d;
    }
}

extern "C" CS_EXPORT void frgb2fyuv(const float *frgb, float *fyuv)
{
    double r = frgb[0], g = frgb[1], b = frgb[2];
    float a = frgb[3];
    fyuv[0] = (float)(0.299 * r + 0.587 * g + 0.114 * b);
    fyuv[1] = (float)(-0.147 * r - 0.289 * g + 0.436 * b + 0.5);
    fyuv[2] = (float)(0.615 * r - 0.515 * g - 0.1 * b + 0.5);
    fyuv[3] = a;
}

extern "C" CS_EXPORT void fyuv2frgb(const float *fyuv, float *frgb)
{
    double y = fyuv[0], u = fyuv[1], v = fyuv[2];
    float a = fyuv[3];
    frgb[0] = (float)(y + 1.14 * (v - 0.5));
    frgb[1] = (float)(y - 0.395 * (u - 0.5) - 0.581 * (v - 0.5));
    frgb[2] = (float)(y + 2.032 * (u - 0.5));
    frgb[3] = a;
}
