/* Fuzz target for plugin_seq_doit: a whole frame call with a fuzzed
 * 72-byte parameter block, a small frame size (or a size no buffer can
 * hold), any mix of image records and images present, ibuf2 absent, equal
 * to the foreground or separate, fuzzed pixel contents and an allocation
 * failure at a fuzzed request.
 *
 * Input layout: 72 bytes of Cast, then
 *   sx, sy           frame size 1..16 by 1..32 (tall enough for the
 *                    row-streamed path with every stage on)
 *   fg               bit0 no record, bit1 no byte image, bit2 float image
 *   second           bits0-1 0 absent, 1 same record as fg, 2-3 separate;
 *                    bit2 byte image, bit3 float image
 *   out              bit0 no record, bit1 no byte image, bit2 float image
 *   fail             the request to fail, 0..11 (0 none)
 *   misc             bit0 floats as raw bit patterns, bit1 unusable size
 *                    (two int32 follow), bits2-7 the frame number
 * and the rest cycled into the pixels.
 *
 * Besides what the sanitizers catch, it checks the contract: every block
 * comes back; the inputs and the block (apart from the check reset) are
 * never written; requests have the sizes and labels of the frame; an
 * unusable size, the effect off and a missing work image leave the output
 * as the pass-through defines it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chromasieve.h"
#include "fuzz_alloc.h"
#include "fuzz_input.h"
#include "fuzz_picture.h"

extern "C" float cfra;

static size_t values;   /* 4 * sx * sy of the images allocated */

static void expect_unchanged(const Picture *p, const Picture *before, const char *what)
{
    if (p->bytes && memcmp(p->bytes, before->bytes, values)) fuzz_fail(what);
    if (p->floats && memcmp(p->floats, before->floats, values * 4)) fuzz_fail(what);
}

/* The output as the pass-through leaves it: the foreground's floats when
 * the output has a float image, else its bytes; a copy without its source
 * is skipped. */
static void expect_passthrough(const Picture *out, const Picture *before, const Picture *fg)
{
    if (out->floats) {
        const float *want = fg->floats ? fg->floats : before->floats;
        if (memcmp(out->floats, want, values * 4)) fuzz_fail("float pass-through");
        if (out->bytes && memcmp(out->bytes, before->bytes, values))
            fuzz_fail("pass-through wrote the output's byte image");
    } else if (out->bytes) {
        const unsigned char *want = fg->bytes ? fg->bytes : before->bytes;
        if (memcmp(out->bytes, want, values)) fuzz_fail("byte pass-through");
    }
}

static void expect_requests(int sx, int sy)
{
    for (int i = 0; i < fuzz_alloc_count(); i++) {
        const FuzzRequest *q = fuzz_alloc_request(i);
        if (!strcmp(q->label, "workbuf") || !strcmp(q->label, "malfback") ||
            !strcmp(q->label, "tempbuf")) {
            if (q->len != 16 * sx * sy) fuzz_fail("frame buffer of the wrong size");
        } else if (!strcmp(q->label, "filterbuf")) {
            /* kernels of radius 1..5: 8 * rad + 4 bytes */
            if (q->len < 12 || q->len > 44 || (q->len - 4) % 8) fuzz_fail("kernel of the wrong size");
        } else {
            fuzz_fail("request with an unknown label");
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    /* the console report still runs, but into nothing */
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r = {data, size, 0};
    /* the block as its own exact allocation, like the host's */
    Cast *cast = (Cast *)malloc(sizeof(Cast));
    take_bytes(&r, cast, sizeof(Cast));
    Cast before_cast;
    memcpy(&before_cast, cast, sizeof(Cast));

    int sx = 1 + take_u8(&r) % 16;
    int sy = 1 + take_u8(&r) % 32;
    uint8_t fgbits = take_u8(&r), secbits = take_u8(&r), outbits = take_u8(&r);
    int fail_at = take_u8(&r) % 12;
    uint8_t misc = take_u8(&r);
    int raw = misc & 1;
    int badsize = (misc >> 1) & 1;
    cfra = (float)(misc >> 2);
    if (badsize) {
        sx = take_i32(&r);
        sy = take_i32(&r);
        bool usable = sx > 0 && sy > 0 && (int64_t)sx * sy <= INT32_MAX / 16;
        if (usable) sy = -sy;
    }
    values = badsize ? 4 : (size_t)4 * sx * sy;

    Picture fg = make_picture(values, !(fgbits & 1), !(fgbits & 2), fgbits & 4, &r, 0, raw);
    int secmode = secbits & 3;
    Picture sec = {NULL, NULL, NULL};
    if (secmode >= 2) sec = make_picture(values, 1, secbits & 4, secbits & 8, &r, 13, raw);
    Picture out = make_picture(values, !(outbits & 1), !(outbits & 2), outbits & 4, &r, 29, raw);
    ImBuf *ibuf2 = secmode == 0 ? NULL : secmode == 1 ? fg.ib : sec.ib;

    /* the fourth record is ignored: its images are empty blocks, so any
     * access to them is reported */
    ImBuf *use = (ImBuf *)calloc(1, sizeof(ImBuf));
    use->rect = (uint32_t *)malloc(0);
    use->rect_float = (float *)malloc(0);

    Picture fg0 = copy_picture(values, &fg, 0), sec0 = copy_picture(values, &sec, 0),
            out0 = copy_picture(values, &out, 0);

    fuzz_alloc_begin(fail_at);
    plugin_seq_doit(cast, 1.0f, 1.0f, sx, sy, fg.ib, ibuf2, out.ib, use);
    fflush(stdout);
    fuzz_alloc_end();

    expect_unchanged(&fg, &fg0, "the foreground was written");
    expect_unchanged(&sec, &sec0, "the second input was written");
    if (memcmp(cast, &before_cast, 28) || memcmp((char *)cast + 32, (char *)&before_cast + 32, 40))
        fuzz_fail("the parameter block was written outside the check slot");
    if (memcmp(cast->check, before_cast.check, 4) && (cast->check[0] || cast->check[1]))
        fuzz_fail("check was set to something other than (0, 0)");

    if (badsize) {
        if (fuzz_alloc_count()) fuzz_fail("an unusable size allocated");
        expect_unchanged(&out, &out0, "an unusable size wrote the output");
    } else if (!before_cast.doit[0]) {
        if (fuzz_alloc_count()) fuzz_fail("the effect off allocated");
        expect_passthrough(&out, &out0, &fg);
    } else {
        expect_requests(sx, sy);
        if (fuzz_alloc_count() < 1 || strcmp(fuzz_alloc_request(0)->label, "workbuf"))
            fuzz_fail("the first request is not the work image");
        if (fuzz_alloc_request(0)->failed) {
            if (fuzz_alloc_count() != 1) fuzz_fail("went on without its work image");
            expect_passthrough(&out, &out0, &fg);
        }
    }

    free(use->rect);
    free(use->rect_float);
    free(use);
    free_picture(&fg0), free_picture(&sec0), free_picture(&out0);
    free_picture(&fg), free_picture(&sec), free_picture(&out);
    free(cast);
    return 0;
}
