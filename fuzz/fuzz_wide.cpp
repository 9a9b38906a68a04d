/* Fuzz target for whole frames wide enough for the vector blocks, through
 * three builds of the plug-in loaded side by side as modules: the path of
 * any x86-64, the AVX2 copy of the hot loops (where the processor has
 * AVX2), and the reference (the plain whole-frame, pixel-by-pixel stages).
 * Each build gets the same block, inputs and frame number; their outputs
 * (a NaN as any NaN), console text and the shipped builds' allocator
 * requests must agree bit for bit, and every block must come back.
 *
 * Input layout: 72 bytes of Cast, then
 *   w (2 bytes)  frame width 1..300
 *   h            frame height 1..40
 *   fg           bit0 no byte image, bit1 float image
 *   second       bits0-1 0 absent, 1 same record as fg, 2-3 separate;
 *                bit2 byte image, bit3 float image
 *   out          bit0 no byte image, bit1 float image
 *   misc         bit0 floats as raw bit patterns, bits1-7 the frame number
 * and the rest cycled into the pixels. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chromasieve.h"
#include "fuzz_alloc.h"
#include "fuzz_input.h"
#include "fuzz_picture.h"

typedef void (*DoitFn)(void *, float, float, int, int, ImBuf *, ImBuf *, ImBuf *, ImBuf *);

struct Build {
    const char *name;
    DoitFn doit;
    float *cfra;
};

static std::vector<Build> builds;
static int console = -1; /* an in-memory file standing in for the standard output */

static Build load(const char *name, const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) fprintf(stderr, "fuzz_wide: %s\n", dlerror()), exit(2);
    Build b = {name, (DoitFn)dlsym(h, "plugin_seq_doit"), (float *)dlsym(h, "cfra")};
    if (!b.doit || !b.cfra) fprintf(stderr, "fuzz_wide: %s: not the plug-in\n", path), exit(2);
    return b;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    builds.push_back(load("baseline", FUZZ_BASELINE));
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        builds.push_back(load("avx2", FUZZ_AVX2));
    else
        fprintf(stderr, "fuzz_wide: this processor has no AVX2; the AVX2 build is left out\n");
    builds.push_back(load("reference", FUZZ_REFERENCE));
    console = memfd_create("fuzz-console", MFD_CLOEXEC);
    if (console < 0 || dup2(console, 1) < 0) perror("fuzz_wide: console"), exit(2);
    return 0;
}

/* What the call printed on the standard output. */
static std::string take_console()
{
    fflush(stdout);
    std::string s;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(console, buf, sizeof buf, at)) > 0) s.append(buf, (size_t)n), at += n;
    if (ftruncate(console, 0) || lseek(1, 0, SEEK_SET) < 0) perror("fuzz_wide: console"), abort();
    return s;
}

struct Result {
    Picture out;
    std::string said;
    std::vector<FuzzRequest> asked;
};

static unsigned bits(float f)
{
    unsigned u;
    memcpy(&u, &f, 4);
    return u;
}

/* Whether two outputs hold the same bits; the first difference is told. */
static bool same(const Picture &a, const Picture &b, size_t values, int sx)
{
    for (size_t i = 0; a.bytes && i < values; i++)
        if (a.bytes[i] != b.bytes[i])
            return fprintf(stderr, "byte image, pixel (%zu, %zu) channel %zu: %u, not %u\n", i / 4 % sx, i / 4 / sx,
                           i % 4, a.bytes[i], b.bytes[i]),
                   false;
    /* a NaN is any NaN: where two NaNs meet (both inputs NaN, say), which
     * one's sign and payload comes through follows the order of operands
     * the compiler picked, which IEEE 754 leaves open and the vector
     * copies do not keep */
    for (size_t i = 0; a.floats && i < values; i++)
        if (memcmp(&a.floats[i], &b.floats[i], 4) && !(isnan(a.floats[i]) && isnan(b.floats[i])))
            return fprintf(stderr, "float image, pixel (%zu, %zu) channel %zu: %.9g (%08x), not %.9g (%08x)\n", i / 4 % sx,
                           i / 4 / sx, i % 4, a.floats[i], bits(a.floats[i]), b.floats[i], bits(b.floats[i])),
                   false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r = {data, size, 0};
    unsigned char block[sizeof(Cast)];
    take_bytes(&r, block, sizeof block);
    int lo = take_u8(&r), hi = take_u8(&r);
    int sx = 1 + (lo | hi << 8) % 300;
    int sy = 1 + take_u8(&r) % 40;
    uint8_t fgbits = take_u8(&r), secbits = take_u8(&r), outbits = take_u8(&r), misc = take_u8(&r);
    int raw = misc & 1;
    float frame = (float)(misc >> 1);
    size_t values = (size_t)4 * sx * sy;

    Picture fg = make_picture(values, 1, !(fgbits & 1), fgbits & 2, &r, 0, raw);
    int secmode = secbits & 3;
    Picture sec = {NULL, NULL, NULL};
    if (secmode >= 2) sec = make_picture(values, 1, secbits & 4, secbits & 8, &r, 13, raw);
    Picture out0 = make_picture(values, 1, !(outbits & 1), outbits & 2, &r, 29, raw);
    ImBuf *ibuf2 = secmode == 0 ? NULL : secmode == 1 ? fg.ib : sec.ib;

    std::vector<Result> results;
    for (const Build &b : builds) {
        Result res;
        res.out = copy_picture(values, &out0, 1);
        /* the block as its own exact allocation, like the host's */
        Cast *cast = (Cast *)malloc(sizeof(Cast));
        memcpy(cast, block, sizeof(Cast));
        *b.cfra = frame;
        fuzz_alloc_begin(0);
        b.doit(cast, 1.0f, 1.0f, sx, sy, fg.ib, ibuf2, res.out.ib, NULL);
        fuzz_alloc_end();
        free(cast);
        res.said = take_console();
        for (int i = 0; i < fuzz_alloc_count(); i++) res.asked.push_back(*fuzz_alloc_request(i));
        results.push_back(res);
    }

    for (size_t k = 1; k < results.size(); k++) {
        char what[128];
        snprintf(what, sizeof what, "the %s build's frame differs from the baseline's (%dx%d)", builds[k].name, sx, sy);
        if (!same(results[k].out, results[0].out, values, sx)) fuzz_fail(what);
        snprintf(what, sizeof what, "the %s build printed other console text than the baseline", builds[k].name);
        if (results[k].said != results[0].said) fuzz_fail(what);
        if (strcmp(builds[k].name, "reference")) {
            bool asked_same = results[k].asked.size() == results[0].asked.size();
            for (size_t i = 0; asked_same && i < results[k].asked.size(); i++)
                asked_same = results[k].asked[i].len == results[0].asked[i].len &&
                             !strcmp(results[k].asked[i].label, results[0].asked[i].label);
            snprintf(what, sizeof what, "the %s build asked the allocator for other blocks", builds[k].name);
            if (!asked_same) fuzz_fail(what);
        }
    }

    for (Result &res : results) free_picture(&res.out);
    free_picture(&fg), free_picture(&sec), free_picture(&out0);
    return 0;
}
