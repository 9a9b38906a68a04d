// The shipped library streams large frames row by row through vectorised
// routines; chromasieve_reference.so runs the same effect as plain
// whole-frame stages, pixel by pixel. On random frames, for every display
// and option, both must give the same output bits, the same console text
// and the same allocator requests, failures included. The same holds for
// chromasieve_baseline.so and chromasieve_avx2.so, the shipped code as it
// runs without AVX2, and with AVX2 but not AVX-512.
#include <math.h>

#include <random>
#include <tuple>

#include "fixture.h"

namespace {

struct Outcome {
    std::string text;
    std::vector<unsigned char> bytes;
    std::vector<float> floats;
    std::vector<std::pair<int, std::string>> requests;
    Cast cast;
};

// In frames at least 128 wide, the second 64 columns of every row are
// transparent: whole blocks of pixels that nothing keeps, next to blocks
// that keep some, whichever way the key box is turned.
bool transparent_band(int i, int sx) { return sx >= 128 && (i % sx) / 64 == 1; }

// Float foreground with the values that trip arithmetic: NaN, -0,
// infinities, values outside 0..1, alpha 0, and pixels on the key bounds.
std::vector<float> wild_floats(int n, std::mt19937 &rng, const Cast &c, int sx = 0)
{
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-0.5f, 1.5f);
    std::vector<float> px((size_t)4 * n);
    for (int i = 0; i < n; i++) {
        float *p = &px[4 * i];
        int kind = (int)(rng() % 16);
        for (int k = 0; k < 4; k++) p[k] = kind < 6 ? unit(rng) : wide(rng);
        if (kind < 4) p[0] = 0.1f * p[0], p[1] = 0.5f + 0.5f * p[1], p[2] = 0.2f * p[2];  // backing
        if (kind == 6) p[rng() % 4] = NAN;
        if (kind == 7) p[rng() % 4] = -0.0f;
        if (kind == 8) p[3] = rng() % 2 ? 0.0f : -0.0f;
        if (kind == 9) p[rng() % 3] = rng() % 2 ? INFINITY : -INFINITY;
        if (kind == 10) p[0] = p[1] = p[2];
        if (kind == 11) p[3] = 1.0f;
        if (transparent_band(i, sx)) p[3] = kind % 2 ? 0.0f : -0.0f;
        (void)c;
    }
    return px;
}

std::vector<unsigned char> random_bytes(int n, std::mt19937 &rng, int sx = 0)
{
    std::vector<unsigned char> px((size_t)4 * n);
    for (int i = 0; i < n; i++) {
        unsigned char *p = &px[4 * i];
        int kind = (int)(rng() % 8);
        for (int k = 0; k < 4; k++) p[k] = (unsigned char)rng();
        if (kind < 4) p[0] = p[0] / 8, p[1] = 128 + p[1] / 2, p[2] = p[2] / 5;  // backing
        if (kind == 4) p[3] = 0;
        if (kind == 5) p[3] = 255;
        if (transparent_band(i, sx)) p[3] = 0;
    }
    return px;
}

// With shifted set, the output image starts 4 bytes past a 16-byte
// boundary, as no row then does: the output is written without the
// non-temporal stores that need one.
Outcome run(const HostPlugin &h, Cast cast, const Image &fg0, const Image *bg0, const Image &out0, int fail_at,
            bool shifted = false)
{
    Image fg = fg0, out = out0, bg;
    if (bg0) bg = *bg0;
    std::vector<float> room;
    if (shifted) {
        size_t n = out.ib.rect_float ? out.floats.size() : out.bytes.size() / 4;
        room.assign(n + 4, 0.0f);
        float *at = room.data();
        while ((uintptr_t)at % 16 != 4) at++;
        if (out.ib.rect_float) {
            memcpy(at, out.floats.data(), n * sizeof(float));
            out.ib.rect_float = at;
        } else {
            memcpy(at, out.bytes.data(), n * 4);
            out.ib.rect = (uint32_t *)at;
        }
    }
    Outcome r;
    alloc_reset();
    if (fail_at) alloc_fail_nth(fail_at);
    r.text = host_capture([&] {
        host_render(&h, &cast, 4.0f, fg.sx, fg.sy, &fg.ib, bg0 ? &bg.ib : nullptr, &out.ib);
    });
    for (const AllocRequest &a : alloc_log()) r.requests.push_back({a.len, a.label + (a.failed ? "!" : "")});
    alloc_reset();
    if (shifted && out.ib.rect_float) memcpy(out.floats.data(), out.ib.rect_float, out.floats.size() * sizeof(float));
    if (shifted && out.ib.rect) memcpy(out.bytes.data(), out.ib.rect, out.bytes.size());
    r.bytes = out.bytes;
    r.floats = out.floats;
    r.cast = cast;
    return r;
}

void expect_same_floats(const std::vector<float> &a, const std::vector<float> &b, const std::string &what);

void expect_same(const Outcome &a, const Outcome &b, const std::string &what)
{
    EXPECT_EQ(a.text, b.text) << what;
    EXPECT_EQ(a.requests, b.requests) << what;
    EXPECT_EQ(a.bytes, b.bytes) << what;
    expect_same_floats(a.floats, b.floats, what);
    EXPECT_EQ(memcmp(&a.cast, &b.cast, sizeof a.cast), 0) << what;
}

void expect_same_floats(const std::vector<float> &a, const std::vector<float> &b, const std::string &what)
{
    ASSERT_EQ(a.size(), b.size());
    // Every value to the bit, but a NaN matches any NaN: when an operation
    // meets two NaNs, which one's payload and sign it passes on is left
    // open, and compilers swap the operands of commutative operations.
    size_t bad = 0;
    for (size_t i = 0; i < a.size(); i++)
        if (bits(a[i]) != bits(b[i]) && !(isnan(a[i]) && isnan(b[i])) && bad++ < 4)
            ADD_FAILURE() << what << ": value " << i << " (pixel " << i / 4 << ") is " << a[i]
                          << ", reference " << b[i];
}

std::string describe(const Options &o, bool floats, int sx, int sy)
{
    char buf[160];
    snprintf(buf, sizeof buf, "%s %dx%d display %d dv %d edge %d bleed %d check %d invert %d",
             floats ? "float" : "byte", sx, sy, o.show, o.dv, o.edge, o.bleed, o.check, o.invert);
    return buf;
}

// The options' block with the rest drawn at random: the edge blur's
// radius and strength, the spill factor, the background colour.
Cast options_cast(const Options &o, std::mt19937 &rng, int talk)
{
    Cast c = with_options(default_cast(talk), o);
    c.erad = 1 + (int)(rng() % 5);
    c.eblur = 0.3f + (float)(rng() % 30) / 10.0f;
    c.tgfact = (float)(rng() % 11) / 10.0f;
    c.yadj = 0.3f, c.uadj = -0.2f, c.vadj = 0.1f;
    for (int k = 0; k < 4; k++) c.bcol[k] = (unsigned char)rng();
    return c;
}

// One combination of the options, on float or byte frames: display,
// DV filter, edge softening, spill (0..2), background (0..2), inverted
// selection, float frames.
using Combination = std::tuple<int, bool, bool, int, int, bool, bool>;

class EveryDisplayAndOption : public testing::TestWithParam<Combination> {};

// Its place in the list: each combination draws its own random frame
// from it, takes one of the sizes in turn, and every seventh talks at 2.
int combination_index(const Combination &k)
{
    auto [sc, dv, edge, bleed, check, invert, floats] = k;
    return (((((sc * 2 + dv) * 2 + edge) * 3 + bleed) * 3 + check) * 2 + invert) * 2 + floats;
}

// The test's name: matte_DV_edge_spillplus_checker_inverted_floats, with
// what is off left out.
std::string combination_name(const testing::TestParamInfo<Combination> &info)
{
    auto [sc, dv, edge, bleed, check, invert, floats] = info.param;
    const char *shows[] = {"composite", "selection", "matte", "Y", "U", "V"};
    const char *bleeds[] = {"", "_spill", "_spillplus"};
    const char *checks[] = {"_colour", "_checker", "_second"};
    return std::string(shows[sc]) + (dv ? "_DV" : "") + (edge ? "_edge" : "") + bleeds[bleed] + checks[check] +
           (invert ? "_inverted" : "") + (floats ? "_floats" : "_bytes");
}

TEST_P(EveryDisplayAndOption, MatchesTheReferenceBitForBit)
{
    auto [sc, dv, edge, bleed, check, invert, floats] = GetParam();
    Options o;
    o.show = sc, o.invert = invert, o.dv = dv, o.edge = edge, o.bleed = bleed, o.check = check;
    int index = combination_index(GetParam());
    std::mt19937 rng(2024 + index);
    const int sizes[][2] = {{37, 41}, {5, 40}, {130, 33}, {1, 64}, {9, 3}};
    int sx = sizes[index % 5][0], sy = sizes[index % 5][1], n = sx * sy;
    Cast cast = options_cast(o, rng, index % 7 == 0 ? 2 : 0);
    Image fg, bg, out;
    if (floats) {
        fg = Image::make_floats(sx, sy, wild_floats(n, rng, cast, sx));
        bg = Image::make_floats(sx, sy, wild_floats(n, rng, cast));
        out = Image::make_floats(sx, sy);
    } else {
        fg = Image::make_bytes(sx, sy, random_bytes(n, rng, sx));
        bg = Image::make_bytes(sx, sy, random_bytes(n, rng));
        out = Image::make_bytes(sx, sy);
    }
    // a few pixels exactly on the bounds of the key box
    float yuv[4];
    plugin().frgb2fyuv(floats ? &fg.floats[0] : std::vector<float>(4, 0.5f).data(), yuv);
    if (floats && isfinite(yuv[0])) cast.ymin = yuv[0];
    std::string what = describe(o, floats, sx, sy);
    Outcome want = run(reference(), cast, fg, &bg, out, 0);
    expect_same(run(plugin().host, cast, fg, &bg, out, 0), want, what);
    expect_same(run(plugin().host, cast, fg, &bg, out, 0, true), want, what + " (output off 16 bytes)");
    expect_same(run(baseline(), cast, fg, &bg, out, 0), want, what + " (baseline)");
    expect_same(run(avx2(), cast, fg, &bg, out, 0), want, what + " (AVX2)");
}

INSTANTIATE_TEST_SUITE_P(Streamed, EveryDisplayAndOption,
                         testing::Combine(testing::Range(0, 6), testing::Bool(), testing::Bool(),
                                          testing::Range(0, 3), testing::Range(0, 3), testing::Bool(),
                                          testing::Bool()),
                         combination_name);

TEST(Streamed, AllocationFailuresMatchTheReference)
{
    std::mt19937 rng(7);
    for (int floats = 0; floats <= 1; floats++)
        for (int sc : {0, 2, 1}) {
            Options o;
            o.show = sc, o.dv = true, o.edge = true, o.bleed = SPILL_AUTO, o.check = BACKGROUND_CHECKER;
            int sx = 40, sy = 36;
            Cast cast = options_cast(o, rng, 1);
            Image fg = floats ? Image::make_floats(sx, sy, wild_floats(sx * sy, rng, cast))
                              : Image::make_bytes(sx, sy, random_bytes(sx * sy, rng));
            Image out = floats ? Image::make_floats(sx, sy) : Image::make_bytes(sx, sy);
            for (int k = 1; k <= 9; k++) {
                std::string what = describe(o, floats, sx, sy) + " failing request " + std::to_string(k);
                Outcome want = run(reference(), cast, fg, nullptr, out, k);
                expect_same(run(plugin().host, cast, fg, nullptr, out, k), want, what);
                expect_same(run(baseline(), cast, fg, nullptr, out, k), want, what + " (baseline)");
                expect_same(run(avx2(), cast, fg, nullptr, out, k), want, what + " (AVX2)");
            }
            EXPECT_EQ(alloc_outstanding(), 0);
        }
}

// gaussianBlur of src by the shipped, baseline and AVX2 builds, into a
// separate image and in place, against the reference build: the same
// console text and the same bits in both images (one image in place).
void expect_blur_as_reference(const std::vector<float> &src, int sx, int sy, int rad, int bmode,
                              const std::string &size)
{
    struct Build {
        BlurFn blur;
        const char *name;
    } builds[] = {{plugin().gaussianBlur, "shipped"},
                  {(BlurFn)host_symbol(&baseline(), "gaussianBlur"), "baseline"},
                  {(BlurFn)host_symbol(&avx2(), "gaussianBlur"), "AVX2"}};
    auto refblur = (BlurFn)host_symbol(&reference(), "gaussianBlur");
    for (int inplace = 0; inplace <= 1; inplace++)
        for (const Build &bd : builds) {
            std::string what = size + " rad " + std::to_string(rad) + " bmode " + std::to_string(bmode) +
                               (inplace ? " in place, " : ", ") + bd.name;
            std::vector<float> a = src, b = src, da(src.size(), 9.0f), db(src.size(), 9.0f);
            float *dsta = inplace ? a.data() : da.data(), *dstb = inplace ? b.data() : db.data();
            std::string ta = host_capture([&] { bd.blur(a.data(), dsta, sx, sy, 1.3f, rad, 2, bmode); });
            std::string tb = host_capture([&] { refblur(b.data(), dstb, sx, sy, 1.3f, rad, 2, bmode); });
            EXPECT_EQ(ta, tb) << what;
            expect_same_floats(a, b, "blur source " + what);
            expect_same_floats(da, db, "blur destination " + what);
        }
}

TEST(Streamed, BlurAloneMatchesTheReference)
{
    std::mt19937 rng(11);
    for (int bmode : {-1, -2, -3, -4, 1, 3})
        for (int rad : {1, 2, 5, 7}) {
            int sx = 3 + (int)(rng() % 40), sy = 1 + (int)(rng() % 30);
            Cast dummy = default_cast();
            std::vector<float> src = wild_floats(sx * sy, rng, dummy);
            expect_blur_as_reference(src, sx, sy, rad, bmode, std::to_string(sx) + "x" + std::to_string(sy));
        }
}

// Frame widths and heights where the streamed blur lays out its ring of
// 2 * rad + 2 intermediate rows differently, odd and even heights (the
// column pass makes rows two at a time, the last alone): rows a whole
// number of 4 KiB or 512 bytes long (all four channels: widths a multiple
// of 256 or 32 pixels; one channel alone: of 1024 or 128), rows ending
// inside a cache line, images with room to space the rows out and images
// hardly taller than the ring, where they stay back to back; every mode,
// random data with NaN, -0 and infinities.
TEST(Streamed, BlurAloneMatchesTheReferenceAtEveryRowLayout)
{
    struct Size {
        int sx, sy, rad;
        const char *what;
    } sizes[] = {
        {3840, 13, 5, "4K width, one row taller than the ring"},
        {3840, 12, 5, "4K width, the ring's height"},
        {3840, 11, 5, "4K width, one row shorter than the ring"},
        {3840, 3, 5, "4K width, shorter than the ring"},
        {1920, 14, 5, "1080p width"},
        {256, 40, 5, "rows of 4 KiB"},
        {512, 25, 2, "rows of 8 KiB, one channel's of 2 KiB"},
        {1024, 9, 4, "one channel's rows of 4 KiB"},
        {128, 20, 1, "one channel's rows of 512 bytes"},
        {255, 17, 1, "rows one pixel short of whole lines"},
        {257, 30, 7, "rows one pixel past whole lines"},
        {640, 34, 16, "largest streamed radius, room to space the rows"},
        {64, 34, 16, "largest streamed radius, no room to space the rows"},
        {5, 34, 16, "largest streamed radius, the ring's height"},
        {5, 33, 16, "largest streamed radius, one row shorter than the ring"},
        {1, 50, 16, "one pixel wide"},
        {1, 1, 5, "one pixel"},
        {40, 40, 17, "beyond the streamed radii"},
    };
    std::mt19937 rng(12);
    Cast dummy = default_cast();
    for (const Size &z : sizes) {
        std::vector<float> src = wild_floats(z.sx * z.sy, rng, dummy);
        std::string size = std::to_string(z.sx) + "x" + std::to_string(z.sy) + " (" + z.what + ")";
        for (int bmode : {-1, -2, -3, -4, 1, 2, 3, 4})
            expect_blur_as_reference(src, z.sx, z.sy, z.rad, bmode, size);
        if (HasFailure()) return;
    }
}

}  // namespace

namespace {

// fl2ch rounds in single precision and integers in the shipped library and
// through double precision in the reference: every one of the 2^32 float
// bit patterns must give the same byte.
TEST(Exhaustive, Fl2chMatchesTheReferenceForEveryFloat)
{
    auto reffl2ch = (Fl2chFn)host_symbol(&reference(), "fl2ch");
    auto basefl2ch = (Fl2chFn)host_symbol(&baseline(), "fl2ch");
    auto avx2fl2ch = (Fl2chFn)host_symbol(&avx2(), "fl2ch");
    const int chunk = 1 << 20;
    std::vector<float> in(chunk);
    std::vector<unsigned char> a(chunk), b(chunk);
    for (uint64_t base = 0; base < (1ull << 32); base += chunk) {
        for (int i = 0; i < chunk; i++) {
            uint32_t u = (uint32_t)(base + i);
            memcpy(&in[i], &u, 4);
        }
        plugin().fl2ch(in.data(), a.data(), chunk);
        reffl2ch(in.data(), b.data(), chunk);
        if ((base >> 20) % 16 == 0) {  // and a sixteenth of them through the other builds
            std::vector<unsigned char> c(chunk);
            basefl2ch(in.data(), c.data(), chunk);
            ASSERT_EQ(c, b) << "baseline, from float bits 0x" << std::hex << base;
            avx2fl2ch(in.data(), c.data(), chunk);
            ASSERT_EQ(c, b) << "AVX2, from float bits 0x" << std::hex << base;
        }
        if (a != b) {
            for (int i = 0; i < chunk; i++)
                ASSERT_EQ(a[i], b[i]) << "float bits 0x" << std::hex << (uint32_t)(base + i);
        }
    }
}

}  // namespace

namespace {

// Every 24-bit colour, opaque, keyed as the reference keys it: with the
// default box, inverted, with bounds placed exactly on the Y, U and V
// of colours, where single-precision comparisons cannot decide, and with
// bounds no comparison passes (NaN, infinite, huge) beside one on a colour.
TEST(Exhaustive, EveryByteColourIsKeyedAsTheReference)
{
    struct Case {
        const char *what;
        unsigned char on[3];  // a colour whose Y, U, V become the bounds
        int invert;
        bool wild;  // only the V bound is a number in range
    } cases[] = {
        {"default box", {0, 0, 0}, 0, false},
        {"bounds on a colour's YUV", {40, 200, 60}, 0, false},
        {"bounds on another's, inverted", {12, 250, 3}, 1, false},
        {"NaN, infinite and huge bounds", {90, 30, 170}, 0, true},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast();
        cast.doit[1] = (int16_t)c.invert;
        memcpy(cast.bcol, "\x10\x20\x30\x40", 4);
        if (c.on[1]) {
            float px[4], yuv[4];
            plugin().ch2fl(c.on, px, 3);
            px[3] = 1;
            plugin().frgb2fyuv(px, yuv);
            cast.ymin = yuv[0] * 0.5f, cast.ymax = yuv[0] + 0.3f, cast.uclip = yuv[1], cast.vclip = yuv[2];
            if (c.wild) cast.ymin = NAN, cast.ymax = INFINITY, cast.uclip = 1e30f;
        }
        for (int chunk = 0; chunk < 16; chunk++) {
            Image fg = colour_chunk(chunk, false);
            Image want = Image::make_bytes(fg.sx, fg.sy), got = Image::make_bytes(fg.sx, fg.sy);
            render_with(reference(), cast, fg, nullptr, want);
            for (const HostPlugin *h : {&plugin().host, &baseline(), &avx2()}) {
                render_with(*h, cast, fg, nullptr, got);
                ASSERT_EQ(got.bytes, want.bytes) << c.what << ", chunk " << chunk;
            }
        }
    }
}

}  // namespace
