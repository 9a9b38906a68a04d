/* The --refine step on a keyed frame (refine_keyed.h). */
#include "refine_keyed.h"

// Picks the float or the byte refinement by isfloat and passes everything on; the buffers arrive
// untyped, so all must hold samples of that one type.
void refine_keyed(const RefineSettings &s, int sx, int sy, bool isfloat, const void *fg, const void *plate,
                  const void *bg, void *out)
{
    if (isfloat)
        refine_frame(s, sx, sy, (const float *)fg, (const float *)plate, (const float *)bg, (float *)out);
    else
        refine_frame_bytes(s, sx, sy, (const unsigned char *)fg, (const unsigned char *)plate,
                           (const unsigned char *)bg, (unsigned char *)out);
}
