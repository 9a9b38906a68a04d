/* Byte/float and RGB/YUV pixel conversions, exported to the host. */
#include "pixel.h"

#include "chromasieve.h"

#define CS_EXPORT __attribute__((visibility("default")))
#define CS_HOT __attribute__((target_clones("avx2", "default")))

extern "C" CS_EXPORT CS_HOT void ch2fl(const unsigned char *rgba, float *frgba, int32_t x)
{
    for (int32_t i = 0; i < x; i++) frgba[i] = tofloat(rgba[i]);
}

extern "C" CS_EXPORT CS_HOT void fl2ch(const float *frgba, unsigned char *rgba, int32_t x)
{
    for (int32_t i = 0; i < x; i++) rgba[i] = tobyte(frgba[i]);
}

extern "C" CS_EXPORT void frgb2fyuv(const float *frgb, float *fyuv) { rgb2yuv(frgb, fyuv); }

extern "C" CS_EXPORT void fyuv2frgb(const float *fyuv, float *frgb) { yuv2rgb(fyuv, frgb); }
