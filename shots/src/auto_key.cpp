/* --auto (auto_key.h). */
#include "auto_key.h"

#include <stdio.h>
#include <stdlib.h>

#include "soft_matte.h"

// Turns one frame into a key box, a soft-matte grain and the flags that repeat both. The frame's
// YUV gives the box, the box gives a trial alpha, and the grain is measured on that alpha. The
// result is built in a local, so *out stays untouched on failure.
bool auto_key(const HostPlugin *plug, const Picture &frame, AutoKey *out, std::string *err)
{
    YuvShot yuv;
    if (!yuv_shot(plug, frame, &yuv, err)) return false;
    if (size_t bad = shot_not_numbers(yuv)) {
        *err = "the frame holds " + std::to_string(bad) + " pixels that are not numbers (NaN or infinite): "
               "no key can be found from it";
        return false;
    }
    AutoKey k;
    if (!suggest_box(yuv, {}, &k.suggested, err)) return false;
    if (!k.suggested.found) {
        *err = k.suggested.warning;
        return false;
    }
    /* the grain of what the box removes, as the soft matte measures it on
     * the key's result */
    size_t n = (size_t)frame.sx * frame.sy;
    const KeyBox &b = k.suggested.box;
    k.refine.soft = true;
    if (frame.isfloat) {
        std::vector<float> keyed(4 * n, 1.0f);
        // A skipped pixel stays opaque even where its YUV lies inside the box.
        for (size_t i = 0; i < n; i++)
            keyed[4 * i + 3] = !yuv.skip[i] && box_removes(b, yuv.y[i], yuv.u[i], yuv.v[i]) ? 0.0f : 1.0f;
        k.refine.grain = soft_matte_grain(frame.sx, frame.sy, frame.floats.data(), keyed.data());
    } else {
        std::vector<unsigned char> keyed(4 * n, 255);
        for (size_t i = 0; i < n; i++)
            keyed[4 * i + 3] = !yuv.skip[i] && box_removes(b, yuv.y[i], yuv.u[i], yuv.v[i]) ? 0 : 255;
        k.refine.grain = soft_matte_grain_bytes(frame.sx, frame.sy, frame.bytes.data(), keyed.data());
    }
    /* written with four significant digits, and held as written, so that
     * the flags reproduce the run to the bit */
    char g[32];
    snprintf(g, sizeof g, "%.4g", (double)k.refine.grain);
    // A grain of 0.0123456 is printed as 0.01235, and that is the value kept.
    k.refine.grain = strtof(g, nullptr);
    // Two entries per assignment, so each can be passed as its own argument.
    for (const std::string &set : box_assignments(b)) k.flags.push_back("--set"), k.flags.push_back(set);
    // Without a positive grain the flag carries no grain= part.
    k.flags.push_back(k.refine.grain > 0.0f ? std::string("--refine=soft,grain=") + g : "--refine=soft");
    *out = k;
    return true;
}

// Joins the flags with single spaces, adding no quotes; no flags give an empty string.
std::string auto_key_line(const AutoKey &k)
{
    std::string line;
    for (const std::string &f : k.flags) line += (line.empty() ? "" : " ") + f;
    return line;
}
