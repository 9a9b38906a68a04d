// Green spill reduction and respill of kept pixels, manual and automatic,
// through whole frames, and the report printed after the key.
#include "fixture.h"
#include "reference.h"

namespace {

// The sum of the two bleed values picks the mode: 0 does nothing, 1 and -1 are the manual spill
// with its three offsets, 2 and 3 are spill+, which steers towards bcol and ignores the offsets.
// tgfact scales the effect, and 0 leaves the pixel as it is.
struct Spill {
    int16_t bleed[2];
    float tgfact, yadj, uadj, vadj;
    unsigned char bcol[4];
};

// The settings of one spill row on top of the defaults; every pixel with
// non-zero alpha is kept (Y >= ymax = 0), so the spill step sees it.
Cast spill_cast(const Spill &s, int talk = 0)
{
    Cast c = default_cast(talk);
    c.ymin = 0.0f, c.ymax = 0.0f;
    c.bleed[0] = s.bleed[0], c.bleed[1] = s.bleed[1];
    c.tgfact = s.tgfact, c.yadj = s.yadj, c.uadj = s.uadj, c.vadj = s.vadj;
    memcpy(c.bcol, s.bcol, 4);
    return c;
}

// What a kept foreground pixel becomes: written into the composite from
// its YUV, then spill-controlled towards the colour's YUV.
Floats ref_spilled(const float *fg, const Spill &s)
{
    float work[4], bg[4];
    Floats px(4);
    // The pixel goes to YUV and back before the spill step, so the small error of that round trip
    // is part of the expected bits; starting from fg itself would not match. work[0] hands on the
    // Y of the untouched pixel.
    ref_rgb2yuv(fg, work);
    ref_yuv2rgb(work, px.data());
    for (int c = 0; c < 4; c++) bg[c] = (float)s.bcol[c] / 255.0f;
    ref_rgb2yuv(bg, bg);
    ref_despill(px.data(), work[0], bg, {s.bleed[0] + s.bleed[1], s.tgfact, s.yadj, s.uadj, s.vadj});
    return px;
}

Floats render_pixel(const float *fg, const Spill &s)
{
    Cast cast = spill_cast(s);
    Image in = Image::make_floats(1, 1, {fg, fg + 4});
    Image out = Image::make_floats(1, 1);
    render(cast, in, nullptr, out);
    return out.floats;
}

TEST(Spill, KeptPixelsMatchTheWorkedExamplesAndTheStepByStepResult)
{
    // manual rows leave bcol black, it plays no part there
    struct Case {
        const char *what;
        float fg[4];
        // The three rows towards red differ in their offsets, bleed sum and bcol alpha, yet share
        // one result, so none of these may influence spill+.
        Spill s;
        bool worked;  // a worked example whose result is known to 3 decimals
        // In the first row green falls from 0.8 to the mean 0.25. That takes 0.587 * 0.55 = 0.323
        // off Y, and adding it back to all three channels gives 0.523, 0.573 and 0.623, so Y stays
        // at 0.564. Rows with worked false leave this empty.
        float about[3];
    } cases[] = {
        {"spill, green reduced to the mean of red and blue",
         {0.2f, 0.8f, 0.3f, 1}, {{1, 0}, 1, 0, 0, 0, {}}, true, {0.523f, 0.573f, 0.623f}},
        {"green smallest: not reduced, darker by -ftemp",
         {0.8f, 0.1f, 0.5f, 1}, {{1, 0}, 0.5f, 1, 0, 0, {}}, true, {0.700f, 0.000f, 0.400f}},
        {"equal components: nothing changes",
         {0.4f, 0.4f, 0.4f, 1}, {{1, 0}, 1, 1, -1, 1, {}}, true, {0.4f, 0.4f, 0.4f}},
        {"factor 0: nothing changes",
         {0.2f, 0.8f, 0.3f, 1}, {{1, 0}, 0, 1, 1, 1, {}}, true, {0.2f, 0.8f, 0.3f}},
        {"spill+ towards red",
         {0.2f, 0.8f, 0.3f, 1}, {{1, 1}, 0.5f, 0, 0, 0, {255, 0, 0, 77}}, true, {0.464f, 0.425f, 0.262f}},
        {"spill+ ignores the manual offsets",
         {0.2f, 0.8f, 0.3f, 1}, {{1, 1}, 0.5f, 1, -1, 1, {255, 0, 0, 255}}, true, {0.464f, 0.425f, 0.262f}},
        {"bleed sum 3 acts as spill+",
         {0.2f, 0.8f, 0.3f, 1}, {{1, 2}, 0.5f, 1, 1, 1, {255, 0, 0, 0}}, true, {0.464f, 0.425f, 0.262f}},
        {"bleed sum -1 acts as spill",
         {0.2f, 0.8f, 0.3f, 1}, {{-1, 0}, 1, 0, 0, 0, {}}, true, {0.523f, 0.573f, 0.623f}},
        {"red and green tie for largest",
         {0.6f, 0.6f, 0.2f, 1}, {{1, 0}, 1, 0.5f, 0.2f, -0.3f, {}}, false, {}},
        {"green and blue tie for smallest",
         {0.7f, 0.3f, 0.3f, 1}, {{1, 0}, 1, 1, 1, 1, {}}, false, {}},
        {"green in the middle, offsets in all three",
         {0.9f, 0.5f, 0.1f, 0.6f}, {{1, 0}, 0.7f, 0.3f, -0.4f, 0.5f, {}}, false, {}},
        {"spill+ towards black, partial alpha",
         {0.1f, 0.9f, 0.4f, 0.3f}, {{1, 1}, 0.8f, 0, 0, 0, {0, 0, 0, 255}}, false, {}},
        {"spill+ with green smallest",
         {0.6f, 0.2f, 0.9f, 1}, {{1, 1}, 1, 0, 0, 0, {30, 200, 90, 255}}, false, {}},
        {"out-of-range foreground, not clamped",
         {1.3f, 1.6f, -0.2f, 1}, {{1, 0}, 1, 1, 1, 1, {}}, false, {}},
    };
    for (const Case &c : cases) {
        Floats got = render_pixel(c.fg, c.s), want = ref_spilled(c.fg, c.s);
        // Bits catch the smallest departure from the reference. The fixed decimals below do not
        // depend on ref_spilled, so they catch a mistake that it and the plugin share.
        for (int k = 0; k < 4; k++) EXPECT_EQ(bits(got[k]), bits(want[k])) << c.what << " channel " << k;
        EXPECT_EQ(got[3], c.fg[3]) << c.what << ": alpha travels unchanged";
        if (c.worked) {
            for (int k = 0; k < 3; k++) EXPECT_NEAR(got[k], c.about[k], 0.001) << c.what << " channel " << k;
        }
    }
}

TEST(Spill, NoClampingGreenSmallestEndsBelowZero)
{
    float fg[4] = {0.8f, 0.1f, 0.5f, 1};
    // The trip through YUV brings green back as about 0.0998 instead of 0.1, and the shift of
    // about 0.1 then carries it just below zero. A clamp would give exactly 0 and fail the first
    // check.
    Floats got = render_pixel(fg, {{1, 0}, 0.5f, 1, 0, 0, {0, 0, 0, 0}});
    EXPECT_LT(got[1], 0.0f);
    EXPECT_GT(got[1], -0.001f);
}

TEST(Spill, FactorZeroGivesBackTheSameBytes)
{
    // Each pixel still passes through the YUV matrices, but their error is less than half a byte
    // step, so rounding restores it: full green comes back as 1.0004, a tenth of a step off.
    std::vector<unsigned char> px = {51, 204, 77, 255, 200, 30, 90, 128, 10, 250, 10, 1, 128, 128, 128, 255};
    for (int16_t b1 : {0, 1}) {
        // b1 = 0 selects the manual spill and 1 selects spill+. The offsets of 1 and the magenta
        // colour would show in either mode if the factor did not cancel them.
        Cast cast = spill_cast({{1, b1}, 0.0f, 1, 1, 1, {255, 0, 255, 255}});
        Image fg = Image::make_bytes(4, 1, px), out = Image::make_bytes(4, 1);
        render(cast, fg, nullptr, out);
        EXPECT_EQ(out.bytes, px) << "bleed " << 1 + b1;
    }
}

TEST(Spill, OnlyKeptPixelsAreTreated)
{
    // pure green is backing under the default box; the other pixel is kept
    // and spill+ with factor 1 moves it strongly
    const float fg[8] = {0, 1, 0, 1, 0.3f, 0.9f, 0.4f, 1};
    Spill s{{1, 1}, 1.0f, 0, 0, 0, {40, 80, 120, 200}};
    // Not spill_cast: its box would keep the green pixel too, and nothing would be replaced.
    Cast cast = default_cast();
    cast.bleed[0] = 1, cast.bleed[1] = 1, cast.tgfact = 1.0f;
    memcpy(cast.bcol, s.bcol, 4);
    cast.vclip = 0.1f;  // keeps the second pixel (V about 0.18), not green (V about -0.015)
    Image in = Image::make_floats(2, 1, {fg, fg + 8}), out = Image::make_floats(2, 1);
    render(cast, in, nullptr, out);
    // The replaced pixel is exactly bcol / 255, with no spill step on it, and its alpha is 0
    // rather than the colour's 200 / 255.
    for (int k = 0; k < 3; k++) EXPECT_EQ(out.floats[k], (float)s.bcol[k] / 255.0f) << k;
    EXPECT_EQ(out.floats[3], 0.0f);
    Floats want = ref_spilled(fg + 4, s);
    for (int k = 0; k < 4; k++) EXPECT_EQ(bits(out.floats[4 + k]), bits(want[k])) << k;
}

TEST(Spill, SpillPlusTargetsTheColourWhateverTheBackground)
{
    const float fg[4] = {0.2f, 0.8f, 0.3f, 1};
    Spill s{{1, 1}, 0.5f, 0, 0, 0, {255, 0, 0, 255}};
    Floats want = ref_spilled(fg, s);
    // Far from the red of bcol, so a spill target taken from the second input would change the
    // bits.
    Image second = Image::make_floats(1, 1, {0.1f, 0.9f, 0.9f, 1});
    for (int16_t check1 : {-1, 0, 1}) {  // colour, checkerboard, second input
        Cast cast = spill_cast(s);
        cast.check[0] = (int16_t)(check1 >= 0), cast.check[1] = (int16_t)(check1 > 0);
        Image in = Image::make_floats(1, 1, {fg, fg + 4}), out = Image::make_floats(1, 1);
        render(cast, in, &second, out);
        for (int k = 0; k < 4; k++) EXPECT_EQ(bits(out.floats[k]), bits(want[k])) << "check " << check1 + 1;
    }
}

TEST(Spill, ReportAfterTheKeyWithTheFactorAsStored)
{
    struct Case {
        int16_t bleed[2];
        int16_t invert;
        // Printed as stored: 0.25 reads 0.250%, with no scaling by 100. The colour is printed as
        // byte / 255, so 128 gives 0.502 and 64 gives 0.251.
        float tgfact;
        unsigned char bcol[4];
        std::string report;
    } cases[] = {
        {{1, 0}, 0, 0.25f, {0, 0, 0, 0}, "\nspill control at 0.250%...manual respill\n"},
        {{1, 0}, 1, 1.0f, {9, 9, 9, 9}, "\nspill control at 1.000%...manual respill\n"},
        {{1, 1}, 0, 0.5f, {255, 128, 0, 64},
         "\nspill+ control at 0.500%...auto respill to background color\nR:1.000 G:0.502 B:0.000 A:0.251 ...\n"},
        {{1, 1}, 1, 0.125f, {0, 51, 255, 255},
         "\nspill+ control at 0.125%...auto respill to background color\nR:0.000 G:0.200 B:1.000 A:1.000 ...\n"},
        {{0, 0}, 0, 0.5f, {0, 0, 0, 0}, ""},
        {{1, 2}, 0, 0.75f, {0, 0, 0, 0},
         "\nspill+ control at 0.750%...auto respill to background color\nR:0.000 G:0.000 B:0.000 A:0.000 ...\n"},
        {{-1, 0}, 0, 0.75f, {0, 0, 0, 0}, "\nspill control at 0.750%...manual respill\n"},
    };
    // One line per case, in the same order, since the background colour is printed with or without
    // spill. A new case needs its line at the same place here.
    const char *colour[] = {"-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n",
                            "-> background color  R:0.035 G:0.035 B:0.035 A:0.035 ...\n",
                            "-> background color  R:1.000 G:0.502 B:0.000 A:0.251 ...\n",
                            "-> background color  R:0.000 G:0.200 B:1.000 A:1.000 ...\n",
                            "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n",
                            "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n",
                            "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n"};
    int row = 0;
    for (const Case &c : cases) {
        Cast cast = spill_cast({{c.bleed[0], c.bleed[1]}, c.tgfact, 0, 0, 0, {}}, 1);
        memcpy(cast.bcol, c.bcol, 4);
        cast.doit[1] = c.invert;
        Image in = Image::make_floats(1, 1, {0.2f, 0.8f, 0.3f, 1}), out = Image::make_floats(1, 1);
        // The whole text is compared, so order counts: the colour line comes early, and the spill
        // report follows the mask and its inversion. The 4.0f passed below is the frame number in
        // the first line.
        std::string want = std::string("\nchromasieve...frame 4...setting up\n") + colour[row++] +
                           "show: 0) normal output \nprocessing image...key mask set..." +
                           (c.invert ? "inverting mask..." : "") + c.report + "done\n";
        EXPECT_EQ(render(cast, in, nullptr, out, 4.0f), want);
    }
}

}  // namespace
