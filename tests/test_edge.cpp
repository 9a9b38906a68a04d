// The DV 4:1:1 chroma pre-filter and mask-edge softening through whole
// frames: what each changes, the merge rule on the blurred alpha, and what
// happens when the blur cannot get its buffers.
#include <math.h>

#include "fixture.h"
#include "reference.h"

namespace {

// A short frame and a tall one: the plug-in streams tall frames row by
// row and runs short ones stage by stage; both must give the same results.
struct Size {
    int sx, sy;
};
// Both are 8 wide, so the edge columns 3, 4 and 5 used below fit in either; only the height
// differs to pick the path.
const Size kSizes[] = {{8, 6}, {8, 40}};

// Renders a float frame and returns the output floats; text gets the console.
Floats frame(Cast cast, const Floats &fg, int sx, int sy, std::string *text = nullptr)
{
    Image in = Image::make_floats(sx, sy, fg), out = Image::make_floats(sx, sy);
    std::string t = render(cast, in, nullptr, out);
    if (text) *text = t;
    return out.floats;
}

// Random opaque colours.
Floats opaque_pattern(int sx, int sy, uint32_t seed)
{
    Floats fg = ref_pattern(4 * sx * sy, seed);
    for (size_t i = 3; i < fg.size(); i += 4) fg[i] = 1.0f;
    return fg;
}

// White subject on the left, green backing on the right of column `edge`.
Floats hard_edge(int sx, int sy, int edge)
{
    Floats fg(4 * sx * sy);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            float *p = &fg[4 * (y * sx + x)];
            bool subject = x < edge;
            // Green and alpha are 1 on both sides; only red and blue make the edge. An alpha below
            // 1 in the output therefore comes from keying or softening, not from the input.
            p[0] = subject ? 1.0f : 0.0f, p[1] = 1.0f, p[2] = subject ? 1.0f : 0.0f, p[3] = 1.0f;
        }
    return fg;
}

// The composite with the softened edge merged in: the blurred pixel where
// its alpha, as a double, lies strictly between 0.05 and 0.95.
Floats ref_merge(const Floats &sharp, const Floats &blurred)
{
    Floats out = sharp;
    for (size_t i = 0; i < out.size(); i += 4) {
        double a = blurred[i + 3];
        // The bounds are exclusive, and all four channels are taken or none. For example, a
        // blurred alpha of 0.72 replaces the pixel, while 0.03 or 1 keeps the sharp one.
        if (a > 0.05 && a < 0.95)
            for (int c = 0; c < 4; c++) out[i + c] = blurred[i + c];
    }
    return out;
}

// ---- DV 4:1:1 pre-filter ----------------------------------------------

// The work image after the pre-filter: U, then V, each blurred alone
// with strength 1 and radius 2.
Floats ref_dv_work(const Floats &fg, int sx, int sy)
{
    Floats work = ref_image_yuv(fg);
    // Mode -2 picks channel 1, U, and copies the other channels from its source. The V pass on the
    // next line therefore keeps the U blurred here and reads a V that is still untouched.
    work = ref_blur(work, sx, sy, 1.0f, 2, -2);
    return ref_blur(work, sx, sy, 1.0f, 2, -3);
}

Floats channel_display(const Floats &work, int pc)
{
    // pc runs from 0 to 2 for Y, U and V. The channel goes into alpha too, so the foreground's own
    // alpha does not appear in these displays.
    Floats out(work.size());
    for (size_t i = 0; i < work.size(); i += 4)
        for (int c = 0; c < 4; c++) out[i + c] = work[i + pc];
    return out;
}

// The keyed composite over a black background from a given work image.
Floats ref_key(const Floats &work, const Cast &c)
{
    Floats out(work.size(), 0.0f);
    for (size_t i = 0; i < work.size(); i += 4) {
        const float *w = &work[i];
        // The key is inclusive: a pixel exactly on a bound is kept, and one passing test is
        // enough. A pixel fails only when Y lies strictly between ymin and ymax and both U and V
        // are strictly below their clips.
        bool keep = w[0] <= c.ymin || w[0] >= c.ymax || w[1] >= c.uclip || w[2] >= c.vclip;
        // Alpha 0 removes a pixel whatever its colour. Removed pixels keep the zeros that out
        // began with, which matches the default background of 0 in all four channels.
        if (w[3] != 0.0f && keep) ref_yuv2rgb(w, &out[i]);
    }
    return out;
}

TEST(DvFilter, SmoothsUThenVAndLeavesY)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        Floats fg = opaque_pattern(sx, sy, 21);
        Floats plain = ref_image_yuv(fg), filtered = ref_dv_work(fg, sx, sy);
        // Displays 3, 4 and 5 show Y, U and V, hence show - 3 as the channel index. For Y the
        // filtered and plain references hold the same values, so that round proves that Y is left
        // alone.
        for (int show : {3, 4, 5}) {
            Cast cast = default_cast();
            cast.showchannel = show;
            Floats off = frame(cast, fg, sx, sy);
            cast.dv411 = 1;
            Floats on = frame(cast, fg, sx, sy);
            expect_same_bits(off, channel_display(plain, show - 3), "display " + std::to_string(show) + " without");
            expect_same_bits(on, channel_display(filtered, show - 3), "display " + std::to_string(show) + " with");
        }
        // the filtered chroma is also what the key decides on
        Cast cast = default_cast();
        cast.dv411 = 7;  // any non-zero value is on
        cast.uclip = cast.vclip = 0.55f;
        expect_same_bits(frame(cast, fg, sx, sy), ref_key(filtered, cast), "composite from filtered chroma");
    }
}

TEST(DvFilter, ProgressTextAtTalk1)
{
    Cast cast = default_cast(1);
    cast.dv411 = 1, cast.showchannel = SHOW_Y;
    std::string text;
    frame(cast, opaque_pattern(2, 2, 3), 2, 2, &text);
    // The numbers 1 and 2 are channel indices, U before V. Talk 1 prints no kernel taps, and "dv
    // filter done" follows the last blur on the same line.
    EXPECT_EQ(text, "\nchromasieve...frame 1...setting up\n"
                    "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n"
                    "dv 4:1:1 filter U & V blur..."
                    "\nstart blur...blur channel 1 only..."
                    "\nstart blur...blur channel 2 only..."
                    "dv filter done\n"
                    "show: 3) luminence(y) (yuv[0])...done\n");
}

TEST(DvFilter, BlurFailureLeavesThatChannelAndTheFilterGoesOn)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        Floats fg = opaque_pattern(sx, sy, 8);
        Floats plain = ref_image_yuv(fg);
        Floats u_only = ref_blur(plain, sx, sy, 1.0f, 2, -2);
        Floats v_only = ref_blur(plain, sx, sy, 1.0f, 2, -3);
        const std::string msg = "memory allocation falure...blur aborted\n";
        // requests of a float frame: workbuf, then tempbuf and filterbuf for U,
        // then the same two for V
        struct Case {
            const char *what;
            int nth;
            const char *label;
            // What the U display and the V display should show in this case; failures is how many
            // times the message is printed.
            const Floats *u_from, *v_from;
            int failures;
        } cases[] = {
            {"U intermediate", 2, "", &plain, &v_only, 1},
            {"U kernel", 3, "", &plain, &v_only, 1},
            {"V intermediate", 4, "", &u_only, &plain, 1},
            {"V kernel", 5, "", &u_only, &plain, 1},
            {"every intermediate", 0, "tempbuf", &plain, &plain, 2},
        };
        for (const Case &c : cases) {
            for (int show : {4, 5}) {
                Cast cast = default_cast();
                cast.dv411 = 1, cast.showchannel = show;
                long before = alloc_outstanding();
                alloc_reset();
                // nth counts from 1 after the reset, so 1 would be workbuf and 2 is the first
                // tempbuf.
                alloc_fail_nth(c.nth);
                alloc_fail_label(c.label);
                std::string text;
                Floats got = frame(cast, fg, sx, sy, &text);
                std::vector<std::string> labels;
                for (const AllocRequest &r : alloc_log()) labels.push_back(r.label);
                alloc_reset();
                // One buffer of a pair may have been granted while the other was refused; an equal
                // count shows that it was given back.
                EXPECT_EQ(alloc_outstanding(), before) << c.what;
                // The sequence is the same for each case: a refused tempbuf does not stop the
                // request for filterbuf, and a failed U blur does not stop the V blur. A change in
                // the order of requests would shift the nth values in the table.
                EXPECT_EQ(labels, (std::vector<std::string>{"workbuf", "tempbuf", "filterbuf", "tempbuf", "filterbuf"}))
                    << c.what;
                std::string want_text;
                for (int k = 0; k < c.failures; k++) want_text += msg;
                EXPECT_EQ(text, want_text) << c.what;
                const Floats &from = show == 4 ? *c.u_from : *c.v_from;
                expect_same_bits(got, channel_display(from, show - 3), std::string(c.what) + " failing");
            }
        }
    }
}

// ---- mask-edge softening -----------------------------------------------

Cast soft_cast(float eblur, int erad, int show = SHOW_COMPOSITE)
{
    // Leaves edgeblur alone, so a test can render the sharp frame first and then switch softening
    // on in the same block.
    Cast c = default_cast();
    c.eblur = eblur, c.erad = erad, c.showchannel = show;
    return c;
}

TEST(EdgeSoften, MergesTheBlurredCompositeWhereTheBlurredAlphaIsPartial)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        struct Case {
            const char *what;
            Floats fg;
            float eblur;
            int erad;
        } cases[] = {
            {"hard edge, defaults", hard_edge(sx, sy, 4), 0.6f, 1},
            {"hard edge, wide", hard_edge(sx, sy, 3), 1.5f, 3},
            {"hard edge, widest", hard_edge(sx, sy, 5), 2.0f, 5},
            {"random colours and alphas", ref_pattern(4 * sx * sy, 77), 0.8f, 2},
        };
        for (const Case &c : cases) {
            Cast cast = soft_cast(c.eblur, c.erad);
            // Colours the background but leaves its alpha at the default 0, so alpha still falls
            // across the edge and the blur has partial values to merge.
            cast.bcol[0] = 20, cast.bcol[1] = 40, cast.bcol[2] = 230;
            Floats sharp = frame(cast, c.fg, sx, sy);
            cast.edgeblur = 1;
            Floats got = frame(cast, c.fg, sx, sy);
            Floats want = ref_merge(sharp, ref_blur(sharp, sx, sy, c.eblur, c.erad, -1));
            expect_same_bits(got, want, c.what);
            // Without this, the comparison above could pass on a frame where the merge touched
            // nothing.
            EXPECT_NE(got, sharp) << c.what;

            // the byte path softens the same composite, from the bytes as
            // floats, and rounds the result
            std::vector<unsigned char> fgbytes = ref_floats2bytes(c.fg);
            Cast plain = cast;
            plain.edgeblur = 0;
            // A float frame fed with the bytes divided by 255 gives the unrounded composite that
            // the byte path softens. Rounding before the blur could give other values, so wantb is
            // rounded only at the end.
            Floats sharpb = frame(plain, ref_bytes2floats(fgbytes), sx, sy);
            Image in = Image::make_bytes(sx, sy, fgbytes), out = Image::make_bytes(sx, sy);
            render(cast, in, nullptr, out);
            Floats wantb = ref_merge(sharpb, ref_blur(sharpb, sx, sy, c.eblur, c.erad, -1));
            EXPECT_EQ(out.bytes, ref_floats2bytes(wantb)) << c.what << " on bytes";
        }
    }
}

TEST(EdgeSoften, DefaultSofteningTouchesOnlyTheColumnsBesideTheEdge)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        Cast cast = soft_cast(0.6f, 1);
        Floats sharp = frame(cast, hard_edge(sx, sy, 4), sx, sy);
        cast.edgeblur = 1;
        Floats got = frame(cast, hard_edge(sx, sy, 4), sx, sy);
        for (int y = 0; y < sy; y++)
            for (int x = 0; x < sx; x++) {
                int p = 4 * (y * sx + x);
                // With strength 0.6 and radius 1 the weights are about 0.281, 0.438 and 0.281.
                // Column 3 gets alpha 0.719 and column 4 gets 0.281, both inside the merge range;
                // elsewhere the blurred alpha is 0 or about 1, so the sharp pixel stays.
                if (x == 3 || x == 4) {
                    EXPECT_GT(got[p + 3], 0.0f) << x;
                    EXPECT_LT(got[p + 3], 1.0f) << x;
                    EXPECT_NE(got[p + 1], sharp[p + 1]) << x;
                } else {
                    for (int c = 0; c < 4; c++) EXPECT_EQ(bits(got[p + c]), bits(sharp[p + c])) << x << "," << y;
                }
            }
    }
}

TEST(EdgeSoften, MergeBoundsAreDoublesAgainstTheFloatAlpha)
{
    // Every pixel is kept with the same alpha; strength 0.4 over radius 1
    // blurs such a constant alpha back to itself exactly (checked below),
    // while the colours, alternating per pixel, do change. So the blurred
    // alpha equals the foreground alpha, and the merge shows in the colours.
    struct Case {
        const char *what;
        float alpha;
        bool merged;
    } cases[] = {
        {"float nearest 0.95, below the double 0.95", 0.95f, true},
        {"float nearest 0.05, above the double 0.05", 0.05f, true},
        {"next float above 0.95", nextafterf(0.95f, 1.0f), false},
        {"next float below 0.05", nextafterf(0.05f, 0.0f), false},
        {"exactly 1", 1.0f, false},
        {"one half", 0.5f, true},
    };
    for (int sy : {3, 40}) {
        const int sx = 3;
        for (const Case &c : cases) {
            Floats fg(4 * sx * sy);
            for (int i = 0; i < sx * sy; i++) {
                // The width is odd, so alternating by index gives a checkerboard: row 0 starts
                // with 0.2 and row 1 with 0.9. Both the row pass and the column pass then see
                // differing neighbours.
                float v = i % 2 ? 0.9f : 0.2f;
                fg[4 * i] = v, fg[4 * i + 1] = 1.0f - v, fg[4 * i + 2] = 0.5f, fg[4 * i + 3] = c.alpha;
            }
            Cast cast = soft_cast(0.4f, 1);
            // Y is above 0 for these colours, so the inclusive ymax test passes for each pixel.
            cast.ymin = 0.0f, cast.ymax = 0.0f;  // keep every pixel
            Floats sharp = frame(cast, fg, sx, sy);
            Floats blurred = ref_blur(sharp, sx, sy, 0.4f, 1, -1);
            // One changed bit would move a case off the bound it is meant to probe, so the test
            // stops here rather than report a misleading result.
            for (int i = 0; i < sx * sy; i++) ASSERT_EQ(bits(blurred[4 * i + 3]), bits(c.alpha)) << c.what;
            ASSERT_NE(blurred, sharp);
            cast.edgeblur = 1;
            // The alpha is uniform, so either the whole frame is merged or none of it.
            expect_same_bits(frame(cast, fg, sx, sy), c.merged ? blurred : sharp, c.what);
        }
    }
}

TEST(EdgeSoften, NoStrengthMeansNoChange)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        // ref_kernel cannot supply the expected result here: strength 0 makes its factor infinite
        // and its centre tap NaN. The sharp frame serves as the reference instead.
        Cast cast = soft_cast(0.0f, 1);
        Floats sharp = frame(cast, hard_edge(sx, sy, 4), sx, sy);
        cast.edgeblur = 1;
        cast.talk[0] = 1;
        std::string text;
        expect_same_bits(frame(cast, hard_edge(sx, sy, 4), sx, sy, &text), sharp, "eblur 0");
        EXPECT_EQ(text, "\nchromasieve...frame 1...setting up\n"
                        "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n"
                        "show: 0) normal output \nprocessing image...key mask set...edge blur...no blur\n"
                        "done\n");
    }
}

TEST(EdgeSoften, BlurFailureLeavesTheSharpCompositeAndMask)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        for (int show : {0, 2}) {
            // The blur needs both buffers; when either is refused it must give up and release the
            // other.
            for (const char *label : {"tempbuf", "filterbuf"}) {
                Cast cast = soft_cast(0.6f, 1, show);
                Floats sharp = frame(cast, hard_edge(sx, sy, 4), sx, sy);
                cast.edgeblur = 1;
                long before = alloc_outstanding();
                alloc_reset();
                alloc_fail_label(label);
                std::string text;
                Floats got = frame(cast, hard_edge(sx, sy, 4), sx, sy, &text);
                alloc_reset();
                EXPECT_EQ(alloc_outstanding(), before);
                EXPECT_EQ(text, "memory allocation falure...blur aborted\n");
                expect_same_bits(got, sharp, std::string("display ") + std::to_string(show) + " " + label);
            }
        }
    }
}

TEST(EdgeSoften, DisplaysOtherThanCompositeAndMaskDoNotSoften)
{
    for (const Size &sz : kSizes) {
        const int sx = sz.sx, sy = sz.sy;
        Floats fg = hard_edge(sx, sy, 4);
        for (int show : {1, 3, 4, 5}) {
            Cast cast = soft_cast(0.6f, 1, show);
            cast.talk[0] = 1;
            std::string text_off, text_on;
            Floats off = frame(cast, fg, sx, sy, &text_off);
            cast.edgeblur = 1;
            alloc_reset();
            Floats on = frame(cast, fg, sx, sy, &text_on);
            // A single request means that neither tempbuf nor filterbuf was asked for, so the blur
            // is not even started for these displays.
            EXPECT_EQ(alloc_log().size(), 1u) << "display " << show << ": only the work image";
            expect_same_bits(on, off, "display " + std::to_string(show));
            EXPECT_EQ(text_on, text_off);
        }
    }
}

}  // namespace
