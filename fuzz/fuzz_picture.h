/* Image records for the frame fuzzers: each image an exact allocation of
 * `values` bytes or floats (4 per pixel), so AddressSanitizer reports any
 * access past it, filled from the fuzzer's input. */
#ifndef CHROMASIEVE_FUZZ_PICTURE_H
#define CHROMASIEVE_FUZZ_PICTURE_H

#include <stdlib.h>
#include <string.h>

#include "fuzz_input.h"
#include "plugin.h"

/* One image record with its images, or no record at all. */
typedef struct Picture {
    ImBuf *ib;
    unsigned char *bytes;
    float *floats;
} Picture;

static inline Picture make_picture(size_t values, int present, int with_bytes, int with_floats, const Reader *r,
                                   size_t start, int raw)
{
    Picture p = {NULL, NULL, NULL};
    if (!present) return p;
    p.ib = (ImBuf *)calloc(1, sizeof(ImBuf));
    if (with_bytes) {
        p.bytes = (unsigned char *)malloc(values);
        fill_bytes(r, p.bytes, values, start);
        p.ib->rect = (uint32_t *)p.bytes;
    }
    if (with_floats) {
        p.floats = (float *)malloc(values * sizeof(float));
        fill_floats(r, p.floats, values, start + 7, raw);
        p.ib->rect_float = p.floats;
    }
    return p;
}

static inline void free_picture(Picture *p)
{
    free(p->bytes);
    free(p->floats);
    free(p->ib);
}

/* A copy of a picture's images (a record of its own when `record`). */
static inline Picture copy_picture(size_t values, const Picture *p, int record)
{
    Picture s = {NULL, NULL, NULL};
    if (record && p->ib) s.ib = (ImBuf *)calloc(1, sizeof(ImBuf));
    if (p->bytes) s.bytes = (unsigned char *)malloc(values), memcpy(s.bytes, p->bytes, values);
    if (p->floats) s.floats = (float *)malloc(values * 4), memcpy(s.floats, p->floats, values * 4);
    if (s.ib) s.ib->rect = (uint32_t *)s.bytes, s.ib->rect_float = s.floats;
    return s;
}

#endif
