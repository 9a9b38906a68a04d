#include "instance.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "alloc.h"
#include "settings/settings.h"

Instance *instance_new(unsigned width, unsigned height, bool mixer)
{
    /* the frame routine's float buffers must stay within its int sizes */
    if (width == 0 || height == 0 || (uint64_t)width * height > INT32_MAX / 16) {
        fprintf(stderr, "chromasieve: cannot key frames of %ux%u\n", width, height);
        return nullptr;
    }
    std::unique_ptr<Instance> in(new (std::nothrow) Instance);
    if (!in) return nullptr;
    in->width = (int32_t)width;
    in->height = (int32_t)height;
    fp_defaults(&in->values, mixer);
    in->blocks = blocks_new();
    return in.release();
}

void instance_free(Instance *in)
{
    if (!in) return;
    blocks_free(in->blocks);
    delete in;
}

void instance_render(const Instance *in, const uint32_t *fg, const uint32_t *bg, uint32_t *out)
{
    if (!in || !fg || !out) return;
    /* The routine has read every input pixel it needs before it writes
     * the output pixel in the same place, so out may be fg or bg (the
     * tests hold it to that). The frame-number variable it reads for its
     * report is left alone: frei0r passes a time, not a frame number, and
     * instances on other threads must not race on it; so the report's
     * frame is 0. The routine may reset the background selector in the block
     * it is given: it gets a copy, and the instance keeps what the host set */
    Cast cast = in->values.cast;
    static const ImBuf blank{};
    ImBuf ibuf1 = blank, ibuf2 = blank, obuf = blank;
    ibuf1.rect = (uint32_t *)fg;
    ibuf2.rect = (uint32_t *)bg;
    obuf.rect = out;
    blocks_enter(in->blocks);
    plugin_seq_doit(&cast, 1.0f, 1.0f, in->width, in->height, &ibuf1, bg ? &ibuf2 : nullptr, &obuf, nullptr);
    blocks_enter(nullptr);
    /* ffmpeg's, MLT's and GStreamer's RGBA is straight colour: the key over
     * black, already multiplied by alpha, is divided by it, as the command
     * does for its raw streams (by the block as the routine left it: a
     * mixer called with one input falls back to the colour) */
    if (fp_keyed_over_black(cast)) straight_bytes((unsigned char *)out, (size_t)in->width * in->height);
}
