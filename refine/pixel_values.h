/* A channel's value read and stored alike on both pixel paths of the
 * refinements: floats as they are, bytes as b / 255 (looked up: the same
 * float as the division, without a division a channel) and stored back
 * rounded, within 0..1; and the hard key's class of an alpha. */
#ifndef CHROMASIEVE_REFINE_PIXEL_VALUES_H
#define CHROMASIEVE_REFINE_PIXEL_VALUES_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace pixel_values {

struct ByteValues {
    float v[256];
};
inline ByteValues byte_values()
{
    ByteValues t;
    for (int b = 0; b < 256; b++) t.v[b] = b / 255.0f;
    return t;
}
inline const ByteValues kBytes = byte_values();

inline float value_of(const float *p, size_t i) { return p[i]; }
inline float value_of(const unsigned char *p, size_t i) { return kBytes.v[p[i]]; }
inline void store(float *p, size_t i, float v) { p[i] = v; }
inline void store(unsigned char *p, size_t i, float v)
{
    v = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
#ifdef __SSE2__
    /* lrintf's rounding (the current mode's) in one instruction, without
     * the call */
    p[i] = (unsigned char)_mm_cvtss_si32(_mm_set_ss(v * 255.0f));
#else
    p[i] = (unsigned char)lrintf(v * 255.0f);
#endif
}

/* The hard key's class of a pixel's alpha: 0 is GONE (keyed out), 1
 * KEPT, anything between (or a NaN) PARTIAL; a byte is 0 or 1 only at 0
 * and 255. */
enum { GONE = 0, KEPT = 1, PARTIAL = 2 };
inline uint8_t class_of(float a) { return a >= 1.0f ? KEPT : a <= 0.0f ? GONE : PARTIAL; }
inline uint8_t class_of(unsigned char a) { return a == 255 ? KEPT : a == 0 ? GONE : PARTIAL; }

}  // namespace pixel_values

#endif
