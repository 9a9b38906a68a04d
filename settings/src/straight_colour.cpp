/* Straight or associated colour (straight_colour.h). */
#include "straight_colour.h"

#include <stdint.h>
#include <string.h>

#include "images/images.h"
#include "params.h"
#include "states.h"

bool keyed_over_black(const HostPlugin *plug, const std::vector<unsigned char> &block)
{
    int check = param_slot(plug, "check"), bcol = param_slot(plug, "bcol"), show = param_slot(plug, "showchannel");
    /* with the effect off the frame is the foreground itself, unkeyed */
    int doit = param_slot(plug, "doit");
    if (doit >= 0 && param_get(plug, block, doit) == EFFECT_OFF) return false;
    if (show >= 0 && param_get(plug, block, show) != SHOW_COMPOSITE) return false;
    if (check >= 0 && param_get(plug, block, check) != BACKGROUND_COLOUR) return false;
    /* the colour's own alpha is not used: the plug-in lays it under alpha 0 */
    return bcol < 0 || (block[4 * bcol] == 0 && block[4 * bcol + 1] == 0 && block[4 * bcol + 2] == 0);
}

bool format_associates_alpha(const std::string &path)
{
    std::string ext = file_extension(path);
    return ext == ".exr" || ext == ".sxr" || ext == ".mxr";
}

void straight_bytes(unsigned char *rgba, size_t npix)
{
    const uint32_t opaque = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0xff000000u : 0xffu;
    for (size_t i = 0; i < npix; i++) {
        unsigned char *p = rgba + 4 * i;
        /* most pixels of a frame are kept (alpha 255) or keyed out (all 0),
         * both straight already: told apart by one word */
        uint32_t w;
        memcpy(&w, p, 4);
        if (w == 0 || (w & opaque) == opaque) continue;
        unsigned a = p[3];
        for (int c = 0; c < 3; c++) {
            unsigned v = a ? (p[c] * 255u + a / 2) / a : 0;
            p[c] = (unsigned char)(v > 255 ? 255 : v);
        }
    }
}

void straight_floats(float *rgba, size_t npix)
{
    for (size_t i = 0; i < npix; i++) {
        float *p = rgba + 4 * i;
        float a = p[3];
        if (a == 1.0f) continue;
        for (int c = 0; c < 3; c++) p[c] = a > 0.0f ? p[c] / a : 0.0f;
    }
}
