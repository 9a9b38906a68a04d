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
/* tobyte in single precision and integers, so many values go at once.
 * With p = f * 255, p + 0.5 truncated is floor((floor(2p) + 1) / 2) for
 * p >= 0; and 2p = f * 510 exactly, doubling being exact. The clamp runs
 * as a loop of its own, so the conversion meets only values in 0..510. */
extern "C" CS_EXPORT CS_HOT void fl2ch(const float *frgba, unsigned char *rgba, int32_t x)
{
    for (int32_t i0 = 0; i0 < x; i0 += 256) {
        int32_t m = x - i0 < 256 ? x - i0 : 256;
        float q[256];
        for (int32_t i = 0; i < m; i++) {
            float p2 = frgba[i0 + i] * 510.0f;
            p2 = p2 > 0.0f ? p2 : 0.0f; /* also NaN */
            q[i] = p2 < 510.0f ? p2 : 510.0f;
        }
        for (int32_t i = 0; i < m; i++) rgba[i0 + i] = (unsigned char)(((int32_t)q[i] + 1) >> 1);
    }
}
#endif

extern "C" CS_EXPORT void frgb2fyuv(const float *frgb, float *fyuv) { rgb2yuv(frgb, fyuv); }

extern "C" CS_EXPORT void fyuv2frgb(const float *fyuv, float *frgb) { yuv2rgb(fyuv, frgb); }
