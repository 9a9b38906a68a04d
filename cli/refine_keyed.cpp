/* The --refine step on a keyed frame (refine_keyed.h). */
#include "refine_keyed.h"

#include <math.h>

#include <vector>

static std::vector<float> floats_of(const unsigned char *b, size_t n)
{
    std::vector<float> f(n);
    for (size_t i = 0; i < n; i++) f[i] = b[i] / 255.0f;
    return f;
}

void refine_keyed(const RefineSettings &s, int sx, int sy, bool isfloat, const void *fg, const void *bg, void *out)
{
    if (isfloat) {
        refine_frame(s, sx, sy, (const float *)fg, (const float *)bg, (float *)out);
        return;
    }
    /* a byte through floats and back is the same byte, so the pixels the
     * refinement leaves alone keep their bytes */
    size_t n = (size_t)4 * sx * sy;
    std::vector<float> f = floats_of((const unsigned char *)fg, n), o = floats_of((const unsigned char *)out, n), b;
    if (bg) b = floats_of((const unsigned char *)bg, n);
    refine_frame(s, sx, sy, f.data(), bg ? b.data() : nullptr, o.data());
    unsigned char *ob = (unsigned char *)out;
    for (size_t i = 0; i < n; i++) {
        float v = o[i] < 0.0f ? 0.0f : o[i] > 1.0f ? 1.0f : o[i];
        ob[i] = (unsigned char)lrintf(v * 255.0f);
    }
}
