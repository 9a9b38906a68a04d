/* Byte/float and RGB/YUV pixel conversions, exported to the host. */
#include "pixel.h"

#include "chromasieve.h"
#include "build.h"


extern "C" CS_EXPORT CS_HOT void ch2fl(const unsigned char *rgba, float *frgba, int32_t x)
{
    for (int32_t i = 0; i < x; i++) frgba[i] = tofloat(rgba[i]);
}

#ifdef CS_REFERENCE
extern "C" CS_EXPORT void fl2ch(const float *frgba, unsigned char *rgba, int32_t x)
{
    for (int32_t i = 0; i < x; i++) rgba[i] = tobyte(frgba[i]);
}
#else
/* tobyte in single precision and integers, so eight values go at once:
 * p + 0.5 truncated is the integer part of p plus one when its fraction,
 * exact in float below 2^23, is at least one half. The clamp runs as a
 * loop of its own, so the conversions meet only values in 0..255. */
extern "C" CS_EXPORT CS_HOT void fl2ch(const float *frgba, unsigned char *rgba, int32_t x)
{
    for (int32_t i0 = 0; i0 < x; i0 += 64) {
        int32_t m = x - i0 < 64 ? x - i0 : 64;
        float q[64];
        for (int32_t i = 0; i < m; i++) {
            float p = frgba[i0 + i] * 255.0f;
            p = p > 0.0f ? p : 0.0f; /* also NaN */
            q[i] = p < 255.0f ? p : 255.0f;
        }
        for (int32_t i = 0; i < m; i++) {
            int32_t r = (int32_t)q[i];
            rgba[i0 + i] = (unsigned char)(r + (q[i] - (float)r >= 0.5f));
        }
    }
}
#endif

extern "C" CS_EXPORT void frgb2fyuv(const float *frgb, float *fyuv) { rgb2yuv(frgb, fyuv); }

extern "C" CS_EXPORT void fyuv2frgb(const float *fyuv, float *frgb) { yuv2rgb(fyuv, frgb); }
