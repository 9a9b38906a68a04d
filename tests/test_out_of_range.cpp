// Values a host should never send but a corrupted project file can (frame
// sizes are in test_pipeline.cpp): blur calls outside the blur's contract,
// and parameter values outside their panel rows. None may read or write
// outside a buffer or hang (this suite also runs in the sanitizer build);
// where a value has an in-range equivalent the frame must be that one's
// bit for bit, console text included.
#include <math.h>

#include <limits>

#include "fixture.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

/* ---- the blur outside its contract -------------------------------------- */

// Sizes, radii, modes and strengths the blur's callers must not pass: the
// blur declines them as it declines a zero radius, asks for no memory and
// leaves the destination alone.
TEST(OutOfRangeBlur, CallsOutsideTheContractAreDeclined)
{
    struct Case {
        const char *what;
        int32_t xo, yo;
        float bfactor;
        int32_t rad, bmode;
    } cases[] = {
        {"negative radius", 2, 2, 1.0f, -1, -1},
        {"most negative radius", 2, 2, 1.0f, INT32_MIN, -1},
        {"kernel request beyond int32", 2, 2, 1.0f, 268435456, -1},
        {"largest radius", 2, 2, 1.0f, INT32_MAX, -1},
        {"mode 0", 2, 2, 1.0f, 1, 0},
        {"mode 5", 2, 2, 1.0f, 1, 5},
        {"mode -5", 2, 2, 1.0f, 1, -5},
        {"most negative mode", 2, 2, 1.0f, 1, INT32_MIN},
        {"largest mode", 2, 2, 1.0f, 1, INT32_MAX},
        {"zero width", 0, 2, 1.0f, 1, -1},
        {"negative height", 2, -3, 1.0f, 1, -1},
        {"negative sizes", INT32_MIN, INT32_MIN, 1.0f, 1, -1},
        {"frame beyond int32", 1 << 14, 1 << 13, 1.0f, 1, -1},
        {"product wraps to 0", 1 << 30, 1 << 30, 1.0f, 1, -1},
        {"product overflows 64 bits", INT32_MAX, INT32_MAX, 1.0f, 1, -1},
        {"strength -inf", 2, 2, -kInf, 1, -1},
        {"strength -0", 2, 2, -0.0f, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> src(16, 0.25f), dest(16, 7.0f);
        alloc_reset();
        std::string text = host_capture([&] {
            plugin().gaussianBlur(src.data(), dest.data(), c.xo, c.yo, c.bfactor, c.rad, 1, c.bmode);
        });
        EXPECT_EQ(text, "no blur\n");
        EXPECT_TRUE(alloc_log().empty());
        EXPECT_EQ(dest, std::vector<float>(16, 7.0f));
    }
}

// The largest radius whose kernel request 8 * rad + 4 still fits an int32
// asks for exactly that many bytes; refused, the blur aborts cleanly.
TEST(OutOfRangeBlur, RadiusAtTheKernelRequestLimitAsksForItsExactSize)
{
    std::vector<float> src(4, 0.5f), dest(4, 7.0f);
    long before = alloc_outstanding();
    alloc_reset();
    alloc_fail_label("filterbuf");
    std::string text = host_capture(
        [&] { plugin().gaussianBlur(src.data(), dest.data(), 1, 1, 1.0f, 268435455, 0, -1); });
    ASSERT_EQ(alloc_log().size(), 2u);
    EXPECT_EQ(alloc_log()[0].label, "tempbuf");
    EXPECT_EQ(alloc_log()[0].len, 16);
    EXPECT_EQ(alloc_log()[1].label, "filterbuf");
    EXPECT_EQ(alloc_log()[1].len, 2147483644);
    alloc_reset();
    EXPECT_EQ(text, "memory allocation falure...blur aborted\n");
    EXPECT_EQ(dest, std::vector<float>(4, 7.0f));
    EXPECT_EQ(alloc_outstanding(), before);
}

// Taps beyond j = 46340 have a j * j that no int32 holds; the kernel must
// still be the Gaussian (its far taps 0), so a constant image stays put.
TEST(OutOfRangeBlur, RadiusWhoseSquareOverflowsStillNormalises)
{
    for (int32_t bmode : {-1, 1}) {
        std::vector<float> src(16, 0.5f), dest(16, 7.0f);
        host_capture([&] { plugin().gaussianBlur(src.data(), dest.data(), 2, 2, 1.0f, 50000, 0, bmode); });
        int off = 0;
        for (float v : dest) off += !(fabsf(v - 0.5f) <= 1e-6f);
        EXPECT_EQ(off, 0) << "bmode " << bmode << ", first value " << dest[0];
        EXPECT_EQ(alloc_outstanding(), 0);
    }
}

/* ---- parameters outside their rows -------------------------------------- */

// An 8 x 6 frame with backing, kept subject colours (some with spill), a
// partly transparent pixel, a fully transparent one and a hard edge for the
// softening; and a second input to composite over.
const int kW = 8, kH = 6;

std::vector<float> foreground()
{
    const float palette[][4] = {{0.8f, 0.7f, 0.6f, 1}, {0.9f, 0.3f, 0.2f, 1}, {1, 1, 1, 0.5f},
                                {0.3f, 0.3f, 0.9f, 1}, {0.6f, 0.9f, 0.5f, 1}, {0.2f, 0.6f, 0.9f, 0}};
    std::vector<float> px;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            const float backing[4] = {0.1f, 0.8f, 0.15f, 1};
            const float *p = x < 3 ? backing : palette[(x + 2 * y) % 6];
            px.insert(px.end(), p, p + 4);
        }
    return px;
}

std::vector<float> second_input()
{
    std::vector<float> px;
    for (int i = 0; i < kW * kH; i++) px.insert(px.end(), {i / 48.0f, 0.5f, 1 - i / 48.0f, 1});
    return px;
}

struct Frame {
    std::string text;
    Image out;
    Cast cast;  // the block as the call left it
};

// Renders the test frame on the float or the byte path.
Frame render_frame(Cast cast, bool floats, bool with_second = true)
{
    Image fg = Image::make_floats(kW, kH, foreground());
    Image bg = Image::make_floats(kW, kH, second_input());
    Frame f;
    if (floats) {
        f.out = Image::make_floats(kW, kH);
    } else {
        std::vector<unsigned char> fb(4 * kW * kH), bb(4 * kW * kH);
        plugin().fl2ch(fg.floats.data(), fb.data(), 4 * kW * kH);
        plugin().fl2ch(bg.floats.data(), bb.data(), 4 * kW * kH);
        fg = Image::make_bytes(kW, kH, fb);
        bg = Image::make_bytes(kW, kH, bb);
        f.out = Image::make_bytes(kW, kH);
    }
    long before = alloc_outstanding();
    f.text = render(cast, fg, with_second ? &bg : nullptr, f.out);
    EXPECT_EQ(alloc_outstanding(), before);
    f.cast = cast;
    return f;
}

void expect_same_frame(const Frame &got, const Frame &want)
{
    EXPECT_EQ(got.out.bytes, want.out.bytes);
    ASSERT_EQ(got.out.floats.size(), want.out.floats.size());
    for (size_t i = 0; i < got.out.floats.size(); i++)
        ASSERT_EQ(bits(got.out.floats[i]), bits(want.out.floats[i])) << "value " << i;
}

// Every stage on, with the manual spill over the second input: DV
// pre-filter, spill, edge softening.
Cast all_stages(int display)
{
    Cast c = default_cast(1);
    c.dv411 = 1;
    c.bleed[0] = 1;
    c.tgfact = 0.5f;
    c.yadj = 0.3f, c.uadj = -0.2f, c.vadj = 0.1f;
    c.edgeblur = 1;
    c.check[0] = c.check[1] = 1;
    c.showchannel = display;
    return c;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

using Setter = void (*)(Cast &);

// Each row: an out-of-range block and the in-range block it must render
// exactly like. Three-state values are pairs whose sum the plug-in tests
// for non-zero or above 1; switches test for non-zero; the radius is held
// to 0..5; a selector outside 0..5 shows the composite.
struct Equivalent {
    const char *what;
    Setter odd, canonical;
    bool prints_value;  // the console shows the odd value in "show: %d) "
};

const Equivalent kEquivalents[] = {
    {"showchannel -1", [](Cast &c) { c.showchannel = -1; }, [](Cast &c) { c.showchannel = 0; }, true},
    {"showchannel 6", [](Cast &c) { c.showchannel = 6; }, [](Cast &c) { c.showchannel = 0; }, true},
    {"showchannel INT32_MAX", [](Cast &c) { c.showchannel = INT32_MAX; },
     [](Cast &c) { c.showchannel = 0; }, true},
    {"showchannel INT32_MIN", [](Cast &c) { c.showchannel = INT32_MIN; },
     [](Cast &c) { c.showchannel = 0; }, true},
    {"erad -1", [](Cast &c) { c.erad = -1; }, [](Cast &c) { c.erad = 0; }, false},
    {"erad INT32_MIN", [](Cast &c) { c.erad = INT32_MIN; }, [](Cast &c) { c.erad = 0; }, false},
    {"erad 6", [](Cast &c) { c.erad = 6; }, [](Cast &c) { c.erad = 5; }, false},
    {"erad INT32_MAX", [](Cast &c) { c.erad = INT32_MAX; }, [](Cast &c) { c.erad = 5; }, false},
    {"eblur -inf", [](Cast &c) { c.eblur = -kInf; }, [](Cast &c) { c.eblur = 0; }, false},
    {"talk (2,0)", [](Cast &c) { c.talk[0] = 2, c.talk[1] = 0; },
     [](Cast &c) { c.talk[0] = 1, c.talk[1] = 1; }, false},
    {"talk (-1,0)", [](Cast &c) { c.talk[0] = -1, c.talk[1] = 0; },
     [](Cast &c) { c.talk[0] = 1, c.talk[1] = 0; }, false},
    {"talk (-32768,-32768)", [](Cast &c) { c.talk[0] = c.talk[1] = INT16_MIN; },
     [](Cast &c) { c.talk[0] = 1, c.talk[1] = 0; }, false},
    {"talk (3,4)", [](Cast &c) { c.talk[0] = 3, c.talk[1] = 4; },
     [](Cast &c) { c.talk[0] = 1, c.talk[1] = 1; }, false},
    {"check (-1,0)", [](Cast &c) { c.check[0] = -1, c.check[1] = 0; },
     [](Cast &c) { c.check[0] = 1, c.check[1] = 0; }, false},
    {"check (2,0)", [](Cast &c) { c.check[0] = 2, c.check[1] = 0; },
     [](Cast &c) { c.check[0] = 1, c.check[1] = 1; }, false},
    {"check (32767,32767)", [](Cast &c) { c.check[0] = c.check[1] = INT16_MAX; },
     [](Cast &c) { c.check[0] = 1, c.check[1] = 1; }, false},
    {"bleed (-3,0)", [](Cast &c) { c.bleed[0] = -3, c.bleed[1] = 0; },
     [](Cast &c) { c.bleed[0] = 1, c.bleed[1] = 0; }, false},
    {"bleed (0,2)", [](Cast &c) { c.bleed[0] = 0, c.bleed[1] = 2; },
     [](Cast &c) { c.bleed[0] = 1, c.bleed[1] = 1; }, false},
    {"bleed (9,9)", [](Cast &c) { c.bleed[0] = c.bleed[1] = 9; },
     [](Cast &c) { c.bleed[0] = 1, c.bleed[1] = 1; }, false},
    {"doit (2,0)", [](Cast &c) { c.doit[0] = 2, c.doit[1] = 0; },
     [](Cast &c) { c.doit[0] = 1, c.doit[1] = 0; }, false},
    {"doit (-1,3)", [](Cast &c) { c.doit[0] = -1, c.doit[1] = 3; },
     [](Cast &c) { c.doit[0] = 1, c.doit[1] = 1; }, false},
    {"doit (0,9)", [](Cast &c) { c.doit[0] = 0, c.doit[1] = 9; },
     [](Cast &c) { c.doit[0] = 0, c.doit[1] = 0; }, false},
    {"dv411 0xffffffff", [](Cast &c) { c.dv411 = 0xffffffffu; }, [](Cast &c) { c.dv411 = 1; }, false},
    {"edgeblur INT32_MIN", [](Cast &c) { c.edgeblur = INT32_MIN; }, [](Cast &c) { c.edgeblur = 1; },
     false},
};

TEST(OutOfRangeParameters, RenderExactlyLikeTheirInRangeEquivalent)
{
    for (const Equivalent &e : kEquivalents) {
        for (int display : {0, 2}) {
            for (bool floats : {true, false}) {
                SCOPED_TRACE(std::string(e.what) + (floats ? ", float path" : ", byte path") +
                             ", display " + std::to_string(display));
                Cast odd = all_stages(display), canonical = all_stages(display);
                e.odd(odd);
                e.canonical(canonical);
                Frame got = render_frame(odd, floats), want = render_frame(canonical, floats);
                expect_same_frame(got, want);
                std::string text = want.text;
                if (e.prints_value)
                    text = replace_all(text, "show: " + std::to_string(canonical.showchannel) + ") ",
                                       "show: " + std::to_string(odd.showchannel) + ") ");
                EXPECT_EQ(got.text, text);
            }
        }
    }
}

// A second-input selector of any size with no second input falls back to
// the colour and leaves (0, 0) in the block, like the selector 2 itself.
TEST(OutOfRangeParameters, OddSecondInputSelectorWithoutSecondInputIsReset)
{
    const int16_t pairs[][2] = {{7, -2}, {3, 0}, {INT16_MAX, INT16_MAX}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        Cast odd = all_stages(0), canonical = all_stages(0);
        odd.check[0] = p[0], odd.check[1] = p[1];
        canonical.check[0] = canonical.check[1] = 1;
        Frame got = render_frame(odd, true, false), want = render_frame(canonical, true, false);
        expect_same_frame(got, want);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.cast.check[0], 0);
        EXPECT_EQ(got.cast.check[1], 0);
    }
}

// An edge radius of 0 (below the row's minimum of 1) declines the blur, so
// the softening changes nothing: the frame is the one without softening.
TEST(OutOfRangeParameters, EdgeRadiusZeroSoftensNothing)
{
    for (int display : {0, 2}) {
        for (bool floats : {true, false}) {
            Cast zero = all_stages(display), off = all_stages(display);
            zero.erad = 0;
            off.edgeblur = 0;
            Frame got = render_frame(zero, floats);
            expect_same_frame(got, render_frame(off, floats));
            EXPECT_NE(got.text.find("edge blur...no blur\n"), std::string::npos) << got.text;
        }
    }
}

// Strengths without an in-range equivalent: NaN spreads NaN through the
// kernel, so no blurred alpha is partial and the composite is unsoftened,
// while the mask display shows the NaN mask as (a, a, a, a); an infinite
// strength makes every tap equal, a box blur of finite values.
TEST(OutOfRangeParameters, EdgeStrengthNaNOrInfinite)
{
    Cast nan0 = all_stages(0), off0 = all_stages(0);
    nan0.eblur = kNaN;
    off0.edgeblur = 0;
    expect_same_frame(render_frame(nan0, true), render_frame(off0, true));

    Cast nan2 = all_stages(2);
    nan2.eblur = kNaN;
    Frame mask = render_frame(nan2, true);
    for (size_t i = 0; i < mask.out.floats.size(); i += 4) {
        EXPECT_TRUE(isnan(mask.out.floats[i + 3])) << "pixel " << i / 4;
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(bits(mask.out.floats[i + c]), bits(mask.out.floats[i + 3])) << "pixel " << i / 4;
    }

    for (int display : {0, 2}) {
        Cast inf = all_stages(display);
        inf.eblur = kInf;
        Frame box = render_frame(inf, true);
        for (size_t i = 0; i < box.out.floats.size(); i++)
            EXPECT_TRUE(std::isfinite(box.out.floats[i])) << "display " << display << " value " << i;
    }
}

// A NaN spill factor makes every spill-treated pixel NaN in colour (its
// alpha stays); the background pixels, which spill control never touches,
// are those of any in-range factor. Infinite factors are held to the same.
TEST(OutOfRangeParameters, SpillFactorNaNOrInfiniteTouchesOnlyKeptPixels)
{
    for (int16_t plus : {0, 1}) {
        for (float tg : {kNaN, kInf, -kInf}) {
            SCOPED_TRACE(std::string(plus ? "spill+" : "spill") + ", tgfact " + std::to_string(tg));
            Cast odd = all_stages(0), canonical = all_stages(0);
            odd.edgeblur = canonical.edgeblur = 0;
            odd.bleed[1] = canonical.bleed[1] = plus;
            odd.tgfact = tg;
            canonical.tgfact = 0;
            Frame got = render_frame(odd, true), want = render_frame(canonical, true);
            int kept = 0;
            for (size_t i = 0; i < got.out.floats.size(); i += 4) {
                bool background = want.out.floats[i + 3] == 0.0f;
                for (int c = 0; c < 4; c++) {
                    if (background || c == 3)
                        EXPECT_EQ(bits(got.out.floats[i + c]), bits(want.out.floats[i + c]))
                            << "pixel " << i / 4 << " channel " << c;
                }
                if (!background && isnan(tg)) {
                    kept++;
                    for (int c = 0; c < 3; c++) EXPECT_TRUE(isnan(got.out.floats[i + c])) << i / 4;
                }
            }
            if (isnan(tg)) EXPECT_GT(kept, 0);
        }
    }
}

}  // namespace
