/* A channel's value read and stored alike on both pixel paths of the
 * refinements: floats as they are, bytes as b / 255 (looked up: the same
 * float as the division, without a division a channel) and stored back
 * rounded, within 0..1. */
#ifndef CHROMASIEVE_REFINE_PIXEL_VALUES_H
#define CHROMASIEVE_REFINE_PIXEL_VALUES_H

#include <math.h>
#include <stddef.h>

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
    p[i] = (unsigned char)lrintf(v * 255.0f);
}

}  // namespace pixel_values

#endif
