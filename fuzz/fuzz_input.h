/* Reading a fuzzer's input: fixed fields from the front, then the rest as
 * pixel contents, repeated as often as an image needs. Running out of input
 * reads zeros, so every input is a valid case. */
#ifndef CHROMASIEVE_FUZZ_INPUT_H
#define CHROMASIEVE_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef struct Reader {
    const uint8_t *data;
    size_t size, pos;
} Reader;

static inline uint8_t take_u8(Reader *r) { return r->pos < r->size ? r->data[r->pos++] : 0; }

static inline void take_bytes(Reader *r, void *dst, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    for (size_t i = 0; i < n; i++) d[i] = take_u8(r);
}

static inline int32_t take_i32(Reader *r)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= (uint32_t)take_u8(r) << (8 * i);
    return (int32_t)u;
}

static inline float take_f32(Reader *r)
{
    uint32_t u = (uint32_t)take_i32(r);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

/* Fills n bytes from what is left of the input, cycling; zeros if nothing. */
static inline void fill_bytes(const Reader *r, unsigned char *dst, size_t n, size_t start)
{
    size_t left = r->size - r->pos;
    for (size_t i = 0; i < n; i++) dst[i] = left ? r->data[r->pos + (start + i) % left] : 0;
}

/* Fills n floats from the rest of the input: either whole bit patterns
 * (NaNs, infinities, huge and tiny values) or bytes mapped to 0..1, the
 * range where the keying decisions are made. */
static inline void fill_floats(const Reader *r, float *dst, size_t n, size_t start, int raw)
{
    size_t left = r->size - r->pos;
    for (size_t i = 0; i < n; i++) {
        if (!left) {
            dst[i] = 0.0f;
        } else if (raw) {
            uint32_t u = 0;
            for (size_t k = 0; k < 4; k++)
                u |= (uint32_t)r->data[r->pos + (start + 4 * i + k) % left] << (8 * k);
            memcpy(&dst[i], &u, 4);
        } else {
            dst[i] = r->data[r->pos + (start + i) % left] / 255.0f;
        }
    }
}

#endif
