// The diagnostic displays: the selection per key criterion, the Y, U and V
// channels, and the alpha mask with and without softening and inversion.
#include <math.h>

#include "fixture.h"
#include "reference.h"

namespace {

// The block is taken by value, so the display number set here stays out of the caller's copy. The
// output starts as zeros, there is no second input and the frame number is 1.
Floats show(Cast cast, int display, const Floats &fg, int sx, int sy, std::string *text = nullptr)
{
    cast.showchannel = display;
    Image in = Image::make_floats(sx, sy, fg), out = Image::make_floats(sx, sy);
    std::string t = render(cast, in, nullptr, out);
    if (text) *text = t;
    return out.floats;
}

// Compares bit patterns and not values, so 0 and -0 count as different. Each pointer must lead to
// four floats.
void expect_pixel(const float *got, const float *want, const std::string &what)
{
    for (int k = 0; k < 4; k++) EXPECT_EQ(bits(got[k]), bits(want[k])) << what << " channel " << k;
}

// Each criterion has its own channel in this display: V lights red, Y lights green (1 above ymax,
// 0.5 below ymin) and U lights blue. No colour in the table fires more than one.
TEST(Selection, ColoursOfTheCriteriaWithTheDefaultBounds)
{
    struct Case {
        const char *what;
        float fg[4];
        float shown[4];
        unsigned char bytes[4];
    } cases[] = {
        {"pure green: inside on every criterion", {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"white: above ymax only", {1, 1, 1, 1}, {0, 1, 0, 0}, {0, 255, 0, 0}},
        {"pure red: V above vclip", {1, 0, 0, 1}, {1, 0, 0, 0}, {255, 0, 0, 0}},
        {"pure blue: U above uclip, Y above ymin", {0, 0, 1, 1}, {0, 0, 1, 0}, {0, 0, 255, 0}},
        {"black: below ymin", {0, 0, 0, 1}, {0, 0.5f, 0, 0}, {0, 128, 0, 0}},
    };
    for (const Case &c : cases) {
        Floats got = show(default_cast(), 1, {c.fg, c.fg + 4}, 1, 1);
        expect_pixel(got.data(), c.shown, c.what);
        Cast cast = default_cast();
        cast.showchannel = SHOW_SELECTION;
        // The byte path must give the same answer rounded: 0.5 * 255 = 127.5, plus 0.5 gives 128,
        // as in the black row. The inputs are all 0 or 1, so turning them into bytes loses
        // nothing.
        Image in = Image::make_bytes(1, 1, ref_floats2bytes({c.fg, c.fg + 4})), out = Image::make_bytes(1, 1);
        render(cast, in, nullptr, out);
        EXPECT_EQ(out.bytes, std::vector<unsigned char>(c.bytes, c.bytes + 4)) << c.what;
    }
}

TEST(Selection, ComparisonsAreStrictOnEveryBound)
{
    // a pixel with Y, U and V away from the defaults; each bound is set
    // exactly on its value, or one float to either side
    const float fg[4] = {0.3f, 0.6f, 0.2f, 1};
    float yuv[4];
    // Works out to about Y 0.465, U 0.370 and V 0.356. A clip of 1 in the table below therefore
    // cannot fire for this pixel, which leaves Y alone to decide those rows.
    ref_rgb2yuv(fg, yuv);
    float y = yuv[0], u = yuv[1], v = yuv[2];
    // One float step is the smallest change a comparison can notice, so the rows tell > from >=.
    // The second argument of nextafterf only gives the direction.
    auto below = [](float f) { return nextafterf(f, -1.0f); };
    auto above = [](float f) { return nextafterf(f, 2.0f); };
    struct Case {
        const char *what;
        float ymin, ymax, uclip, vclip;
        float shown[3];
    } cases[] = {
        {"all bounds on the values", y, y, u, v, {0, 0, 0}},
        {"values just above the bounds", below(y), below(y), below(u), below(v), {1, 1, 1}},
        {"values just below the bounds", above(y), above(y), above(u), above(v), {0, 0.5f, 0}},
        {"ymin on Y, ymax above", y, above(y), 1, 1, {0, 0, 0}},
        {"ymin just above Y", above(y), 1, 1, 1, {0, 0.5f, 0}},
        {"ymax on Y", 0, y, 1, 1, {0, 0, 0}},
        {"ymax just below Y", 0, below(y), 1, 1, {0, 1, 0}},
        {"below ymin wins over above ymax", above(y), below(y), 1, 1, {0, 0.5f, 0}},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast();
        cast.ymin = c.ymin, cast.ymax = c.ymax, cast.uclip = c.uclip, cast.vclip = c.vclip;
        Floats got = show(cast, 1, {fg, fg + 4}, 1, 1);
        const float want[4] = {c.shown[0], c.shown[1], c.shown[2], 0.0f};
        expect_pixel(got.data(), want, c.what);
    }
    // on the bounds the display shows inside while the key keeps the pixel
    Cast cast = default_cast();
    // Y is well inside 0..1, so only U and V, both exactly on their clips, can keep the pixel. The
    // composite's alpha of 1 shows that it was kept, since a removed pixel would take the default
    // background's alpha of 0.
    cast.ymin = 0, cast.ymax = 1, cast.uclip = u, cast.vclip = v;
    EXPECT_EQ(show(cast, 0, {fg, fg + 4}, 1, 1)[3], 1.0f);
}

TEST(Selection, IgnoresInversionSpillAndSofteningAndKeepsAlphaZero)
{
    const int sx = 5, sy = 4;
    Floats fg = ref_pattern(4 * sx * sy, 44);
    Cast plain = default_cast();
    plain.check[0] = 1;  // checkerboard: its alpha 0 shows through
    Floats want = show(plain, 1, fg, sx, sy);
    Cast busy = plain;
    busy.doit[1] = 1, busy.bleed[0] = 1, busy.bleed[1] = 1, busy.tgfact = 1, busy.edgeblur = 1;
    Floats got = show(busy, 1, fg, sx, sy);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(bits(got[i]), bits(want[i])) << i;
    // Comparing with 0u demands +0 exactly; a float comparison would let -0 through.
    for (size_t i = 3; i < got.size(); i += 4) EXPECT_EQ(bits(got[i]), 0u) << i;
}

TEST(ChannelDisplays, EachShowsOneWorkChannelInAllFour)
{
    const int sx = 4, sy = 3;
    Floats fg = ref_pattern(4 * sx * sy, 12);
    // Two pixels whose results are known by hand: for white, 0.299 + 0.587 + 0.114 = 1, and for a
    // grey the U and V weights cancel to leave 0.5. The grey's alpha of 0.2 would be noticed if it
    // were copied through.
    const float white[4] = {1, 1, 1, 1}, grey[4] = {0.37f, 0.37f, 0.37f, 0.2f};
    memcpy(&fg[0], white, sizeof white);
    memcpy(&fg[4], grey, sizeof grey);
    Floats work = ref_image_yuv(fg);
    for (int display : {3, 4, 5}) {
        Floats got = show(default_cast(), display, fg, sx, sy);
        int pc = display - 3;
        for (int i = 0; i < sx * sy; i++) {
            float v = work[4 * i + pc];
            const float want[4] = {v, v, v, v};
            expect_pixel(&got[4 * i], want, "display " + std::to_string(display) + " pixel " + std::to_string(i));
        }
        if (display == 3) {
            EXPECT_EQ(got[0], 1.0f) << "white in Y";
        } else if (display == 4) {
            EXPECT_NEAR(got[4], 0.5f, 1e-7) << "grey in U";
        } else {
            EXPECT_NEAR(got[7], 0.5f, 1e-7) << "grey in V, alpha too";
        }
    }
}

TEST(Displays, ProgressTextOfEachAtTalk1)
{
    struct Case {
        int display;
        std::string middle;
    } cases[] = {
        {1, "show: 1) selection channels..."},
        {2, "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n"
            "show: 2) key mask... \nprocessing image...key mask set..."},
        {3, "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\nshow: 3) luminence(y) (yuv[0])..."},
        {4, "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\nshow: 4) chrominance(u) (yuv[1])..."},
        {5, "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\nshow: 5) chrominance(v) (yuv[2])..."},
    };
    for (const Case &c : cases) {
        std::string text;
        show(default_cast(1), c.display, {0, 1, 0, 1}, 1, 1, &text);
        EXPECT_EQ(text, "\nchromasieve...frame 1...setting up\n" + c.middle + "done\n");
    }
}

// ---- alpha mask --------------------------------------------------------

// White subject with the given alpha left of column 3, green backing right.
Floats mask_frame(int sx, int sy, float alpha)
{
    Floats fg(4 * sx * sy);
    for (int i = 0; i < sx * sy; i++) {
        bool subject = i % sx < 3;
        // Green is 1 on both sides, so red and blue alone tell subject from backing. The alpha
        // goes on the backing too, which the inverted cases rely on when the backing is kept.
        fg[4 * i] = fg[4 * i + 2] = subject ? 1.0f : 0.0f;
        fg[4 * i + 1] = 1.0f;
        fg[4 * i + 3] = alpha;
    }
    return fg;
}

TEST(AlphaMask, KeptPixelsShowTheirAlphaBackingShowsZero)
{
    const int sx = 6, sy = 3;
    struct Case {
        const char *what;
        float alpha;
        int16_t invert;
    } cases[] = {
        {"opaque", 1.0f, 0}, {"partial alpha", 0.375f, 0}, {"opaque, inverted", 1.0f, 1}, {"partial, inverted", 0.375f, 1},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast();
        cast.doit[1] = c.invert;
        // A visible, opaque background: if it reached the mask, removed pixels would no longer be
        // 0.
        cast.bcol[0] = 200, cast.bcol[3] = 255;
        Floats got = show(cast, 2, mask_frame(sx, sy, c.alpha), sx, sy);
        for (int i = 0; i < sx * sy; i++) {
            // Inversion swaps the two sides: column 1 is kept with invert 0 and removed with
            // invert 1, column 4 the other way round.
            bool kept = (i % sx < 3) != (c.invert != 0);
            float a = kept ? c.alpha : 0.0f;
            const float want[4] = {a, a, a, a};
            expect_pixel(&got[4 * i], want, std::string(c.what) + " pixel " + std::to_string(i));
        }
    }
}

TEST(AlphaMask, SofteningShowsTheBlurredAlpha)
{
    const int sx = 7, sy = 4;
    for (int16_t invert : {0, 1}) {
        for (float eblur : {0.6f, 1.3f}) {
            Cast cast = default_cast();
            cast.doit[1] = invert, cast.eblur = eblur, cast.erad = 2;
            Floats fg = mask_frame(sx, sy, 1.0f);
            Floats sharp = show(cast, 0, fg, sx, sy);
            // Mode -1 blurs all four channels, rows and then columns. The mask is expected to show
            // the alpha of this image directly, at each pixel.
            Floats blurred = ref_blur(sharp, sx, sy, eblur, 2, -1);
            cast.edgeblur = 1;
            Floats got = show(cast, 2, fg, sx, sy);
            int steps = 0;
            for (int i = 0; i < sx * sy; i++) {
                float a = blurred[4 * i + 3];
                const float want[4] = {a, a, a, a};
                expect_pixel(&got[4 * i], want, "pixel " + std::to_string(i));
                steps += a > 0.0f && a < 1.0f;
            }
            // With the edge at column 3 and radius 2, columns 1 to 4 mix both sides, which makes
            // four per row. It is a lower bound because rounded weights may also leave a flat area
            // just under 1.
            EXPECT_GE(steps, 4 * sy) << "grey steps along the edge";
        }
    }
}

}  // namespace
