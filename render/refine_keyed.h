/* The --refine step on a keyed frame, on either pixel path (refine.h). */
#ifndef CHROMASIEVE_RENDER_REFINE_KEYED_H
#define CHROMASIEVE_RENDER_REFINE_KEYED_H

#include "refine.h"

/* Refines `out` (the plug-in's result) in place with `fg` as the guide;
 * `plate` is the clean plate the soft matte takes for the backing, or
 * null; `bg` the background image under the key, or null. All RGBA, sx*sy
 * pixels, floats when `isfloat`, else bytes. */
void refine_keyed(const RefineSettings &s, int sx, int sy, bool isfloat, const void *fg, const void *plate,
                  const void *bg, void *out);

#endif
