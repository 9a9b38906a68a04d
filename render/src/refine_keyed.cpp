/* The --refine step on a keyed frame (refine_keyed.h). */
#include "refine_keyed.h"

#include "soft_matte.h"

void refine_keyed(const RefineSettings &s, int sx, int sy, bool isfloat, const void *fg, const void *plate,
                  const void *bg, void *out)
{
    SoftMatteSettings soft;
    soft.grain = s.grain;
    if (s.soft && isfloat)
        soft_matte_frame(soft, sx, sy, (const float *)fg, (const float *)plate, (const float *)bg, (float *)out);
    else if (s.soft)
        soft_matte_frame_bytes(soft, sx, sy, (const unsigned char *)fg, (const unsigned char *)plate,
                               (const unsigned char *)bg, (unsigned char *)out);
    else if (isfloat)
        refine_frame(s, sx, sy, (const float *)fg, (const float *)bg, (float *)out);
    else
        refine_frame_bytes(s, sx, sy, (const unsigned char *)fg, (const unsigned char *)bg, (unsigned char *)out);
}
