#include "instance.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

Instance *instance_new(unsigned width, unsigned height, bool mixer)
{
    /* the frame routine's float buffers must stay within its int sizes */
    if (width == 0 || height == 0 || (uint64_t)width * height > INT32_MAX / 16) {
        fprintf(stderr, "chromasieve: cannot key frames of %ux%u\n", width, height);
        return nullptr;
    }
    Instance *in = new (std::nothrow) Instance;
    if (!in) return nullptr;
    in->width = (int32_t)width;
    in->height = (int32_t)height;
    fp_defaults(&in->values, mixer);
    return in;
}

void instance_free(Instance *in) { delete in; }

/* A private copy of an input that is also the output; null when there is
 * nothing to copy or no memory (then the input is used as it is). */
static uint32_t *own_copy(const uint32_t *frame, const uint32_t *out, size_t bytes)
{
    if (!frame || frame != out) return nullptr;
    uint32_t *copy = (uint32_t *)malloc(bytes);
    if (copy) memcpy(copy, frame, bytes);
    return copy;
}

void instance_render(const Instance *in, const uint32_t *fg, const uint32_t *bg, uint32_t *out)
{
    if (!in || !fg || !out) return;
    size_t bytes = (size_t)4 * in->width * in->height;
    /* the routine reads rows around the one it writes (edge softening, DV filter) */
    uint32_t *fgcopy = own_copy(fg, out, bytes), *bgcopy = own_copy(bg, out, bytes);
    /* the routine may reset the background selector in the block it is
     * given: it gets a copy, and the instance keeps what the host set */
    Cast cast = in->values.cast;
    static const ImBuf blank{};
    ImBuf ibuf1 = blank, ibuf2 = blank, obuf = blank;
    ibuf1.rect = (uint32_t *)(fgcopy ? fgcopy : fg);
    ibuf2.rect = (uint32_t *)(bgcopy ? bgcopy : bg);
    obuf.rect = out;
    plugin_seq_doit(&cast, 1.0f, 1.0f, in->width, in->height, &ibuf1, bg ? &ibuf2 : nullptr, &obuf, nullptr);
    free(fgcopy);
    free(bgcopy);
}
