/* Fuzz target for gaussianBlur, called with what a careless caller could
 * pass: sizes from -128 to 12, any strength bit pattern (NaN, infinities,
 * negative, tiny), radius -128..127 or one of the extremes, any verbosity,
 * and a mode in -5..5 or any int32; in place or into a separate image; with
 * one of its two requests failing.
 *
 * Input layout: xo, yo (int8 each), bfactor (float bits), radius selector
 * (int8; -128 picks an extreme from the next byte), talk (int8), mode
 * selector (bit7 clear: mode = byte % 11 - 5; set: an int32 follows),
 * flags (bit0 in place, bit1 raw float contents, bits2-3 the request to
 * fail), then pixel contents.
 *
 * Checks besides the sanitizers: both blocks come back; a blur the contract
 * allows always runs and one it does not is declined without a request;
 * a declined or failed blur leaves the destination untouched; a single
 * channel blur leaves the other three channels equal to the source; in
 * place gives the same bits as into a separate image. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chromasieve.h"
#include "fuzz_alloc.h"
#include "fuzz_input.h"

static int32_t take_size(Reader *r)
{
    int8_t v = (int8_t)take_u8(r);
    return v > 0 ? 1 + v % 12 : v;
}

/* Radii the contract excludes or that no kernel request can hold; all are
 * declined at once, so none can take long. */
static const int32_t extreme_radii[] = {INT32_MIN, -268435456, -1, 0, 268435456, INT32_MAX};

static int32_t take_radius(Reader *r)
{
    int8_t v = (int8_t)take_u8(r);
    if (v != -128) return v;
    return extreme_radii[take_u8(r) % (sizeof extreme_radii / sizeof extreme_radii[0])];
}

static int32_t take_mode(Reader *r)
{
    uint8_t b = take_u8(r);
    return b & 0x80 ? take_i32(r) : (int32_t)(b % 11) - 5;
}

/* What the contract promises to blur: every other call is declined. */
static bool blurs(int32_t xo, int32_t yo, float bfactor, int32_t rad, int32_t bmode)
{
    if (bfactor <= 0.0f) return false; /* a NaN strength is not <= 0: it blurs */
    if (rad <= 0 || xo <= 0 || yo <= 0) return false;
    if (bmode == 0 || bmode < -4 || bmode > 4) return false;
    return (int64_t)8 * rad + 4 <= INT32_MAX;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r = {data, size, 0};
    int32_t xo = take_size(&r), yo = take_size(&r);
    float bfactor = take_f32(&r);
    int32_t rad = take_radius(&r);
    int32_t talk = (int8_t)take_u8(&r);
    int32_t bmode = take_mode(&r);
    uint8_t flags = take_u8(&r);
    int inplace = flags & 1, raw = (flags >> 1) & 1, fail_at = (flags >> 2) & 3;

    /* images of exactly xo * yo pixels; a size below 1 gets an empty block */
    size_t n = xo > 0 && yo > 0 ? (size_t)4 * xo * yo : 0;
    float *src = (float *)malloc(n * 4);
    float *dest = (float *)malloc(n * 4);
    float *src0 = (float *)malloc(n * 4);
    float *dest0 = (float *)malloc(n * 4);
    fill_floats(&r, src, n, 0, raw);
    fill_floats(&r, dest, n, 3, raw);
    memcpy(src0, src, n * 4);
    memcpy(dest0, dest, n * 4);

    bool expected = blurs(xo, yo, bfactor, rad, bmode);

    fuzz_alloc_begin(fail_at);
    gaussianBlur(src, inplace ? src : dest, xo, yo, bfactor, rad, talk, bmode);
    fflush(stdout);
    fuzz_alloc_end();

    int nreq = fuzz_alloc_count();
    if (!expected && nreq) fuzz_fail("a blur outside the contract asked for memory");
    if (expected && nreq != 2) fuzz_fail("a blur inside the contract did not ask for both buffers");
    if (nreq == 2) {
        if (strcmp(fuzz_alloc_request(0)->label, "tempbuf") ||
            strcmp(fuzz_alloc_request(1)->label, "filterbuf"))
            fuzz_fail("requests are not tempbuf then filterbuf");
        if (fuzz_alloc_request(0)->len != 16 * xo * yo || fuzz_alloc_request(1)->len != 8 * rad + 4)
            fuzz_fail("request sizes");
    }
    bool ran = nreq == 2 && !fuzz_alloc_request(0)->failed && !fuzz_alloc_request(1)->failed;
    float *result = inplace ? src : dest;
    const float *untouched = inplace ? src0 : dest0;

    if (!inplace && memcmp(src, src0, n * 4)) fuzz_fail("a blur into another image wrote its source");
    if (!ran) {
        if (memcmp(result, untouched, n * 4)) fuzz_fail("a declined or failed blur wrote");
    } else {
        int32_t ch = (bmode < 0 ? -bmode : bmode) - 1;
        for (size_t p = 0; ch && p < n; p += 4)
            for (int c = 0; c < 4; c++)
                if (c != ch && memcmp(&result[p + c], &src0[p + c], 4))
                    fuzz_fail("a single-channel blur changed another channel");
        /* the same call the other way round must give the same bits */
        float *again = (float *)malloc(n * 4);
        memcpy(again, src0, n * 4);
        float *other = (float *)malloc(n * 4);
        memcpy(other, dest0, n * 4);
        fuzz_alloc_begin(0);
        if (inplace) {
            gaussianBlur(again, other, xo, yo, bfactor, rad, 0, bmode);
            if (memcmp(other, result, n * 4)) fuzz_fail("in place differs from a separate image");
        } else {
            gaussianBlur(again, again, xo, yo, bfactor, rad, 0, bmode);
            if (memcmp(again, result, n * 4)) fuzz_fail("a separate image differs from in place");
        }
        fuzz_alloc_end();
        free(again);
        free(other);
    }
    free(src), free(dest), free(src0), free(dest0);
    return 0;
}
