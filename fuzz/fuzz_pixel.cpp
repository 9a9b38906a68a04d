/* Fuzz target for the pixel conversions: ch2fl and fl2ch over counts from
 * -32768 to 32767 (buffers of exactly that many values, empty blocks for
 * counts below 1), and frgb2fyuv / fyuv2frgb over pixels of any bit
 * pattern, into a separate pixel and in place.
 *
 * Input layout: routine (byte % 4), count (int16), raw-float flag (bit0),
 * then contents.
 *
 * Checks besides the sanitizers: ch2fl gives byte / 255 and fl2ch brings
 * it back; fl2ch gives the rounded, clamped byte (0 for NaN); a pixel
 * converted in place has the bits of one converted into a separate pixel,
 * and alpha travels bit for bit. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "chromasieve.h"
#include "fuzz_alloc.h"
#include "fuzz_input.h"

static void fuzz_ch2fl(const Reader *r, int32_t x)
{
    size_t n = x > 0 ? (size_t)x : 0;
    unsigned char *bytes = (unsigned char *)malloc(n);
    float *floats = (float *)malloc(n * 4);
    unsigned char *back = (unsigned char *)malloc(n);
    fill_bytes(r, bytes, n, 0);
    ch2fl(bytes, floats, x);
    fl2ch(floats, back, x);
    for (size_t i = 0; i < n; i++) {
        if (floats[i] != bytes[i] / 255.0f) fuzz_fail("ch2fl is not byte / 255");
        if (back[i] != bytes[i]) fuzz_fail("a byte did not come back through float");
    }
    free(bytes), free(floats), free(back);
}

/* The byte a float becomes: times 255 in single precision, plus 0.5 in
 * double, clamped into 0..255 with NaN as 0, truncated. */
static unsigned char expected_byte(float f)
{
    double d = (double)(f * 255.0f) + 0.5;
    if (isnan(d) || d < 0.0) return 0;
    if (d > 255.0) return 255;
    return (unsigned char)floor(d);
}

static void fuzz_fl2ch(const Reader *r, int32_t x, int raw)
{
    size_t n = x > 0 ? (size_t)x : 0;
    float *floats = (float *)malloc(n * 4);
    unsigned char *bytes = (unsigned char *)malloc(n);
    fill_floats(r, floats, n, 0, raw);
    fl2ch(floats, bytes, x);
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != expected_byte(floats[i])) fuzz_fail("fl2ch rounding or clamping");
    free(floats), free(bytes);
}

static void fuzz_yuv(const Reader *r, int32_t count, void (*conv)(const float *, float *))
{
    int pixels = 1 + (count & 63);
    for (int k = 0; k < pixels; k++) {
        /* each pixel its own four-float block, so a fifth value is an overrun */
        float *in = (float *)malloc(16), *out = (float *)malloc(16), *same = (float *)malloc(16);
        fill_floats(r, in, 4, 16 * k, 1);
        memcpy(same, in, 16);
        conv(in, out);
        conv(same, same);
        if (memcmp(out, same, 16)) fuzz_fail("in place differs from a separate pixel");
        if (memcmp(&out[3], &in[3], 4)) fuzz_fail("alpha did not travel unchanged");
        free(in), free(out), free(same);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r = {data, size, 0};
    int routine = take_u8(&r) % 4;
    int16_t count = (int16_t)(take_u8(&r) | take_u8(&r) << 8);
    int raw = take_u8(&r) & 1;
    switch (routine) {
    case 0: fuzz_ch2fl(&r, count); break;
    case 1: fuzz_fl2ch(&r, count, raw); break;
    case 2: fuzz_yuv(&r, count, frgb2fyuv); break;
    case 3: fuzz_yuv(&r, count, fyuv2frgb); break;
    }
    return 0;
}
