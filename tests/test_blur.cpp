// gaussianBlur called directly: its kernel, both passes, channel selection,
// row-only mode, edge repetition, in-place use, declining, allocation
// failures and its progress texts.
#include <math.h>

#include "fixture.h"
#include "reference.h"

namespace {

// The size of bmode picks the channels: 1 blurs the four of them, while 2, 3 and 4 blur just
// channel 1, 2 or 3, that is bmode - 1. The sign picks the passes: negative runs rows and columns,
// positive rows alone. So -3 blurs channel 2 both ways and 4 blurs channel 3 along the rows.
struct Blur {
    float bfactor;
    int rad, bmode;
};

// Runs the blur from src into a copy of dest (or in place) and returns the
// destination and what was printed.
Floats blur(const Floats &src, Floats dest, int xo, int yo, Blur b, int talk = 0,
            std::string *text = nullptr, bool inplace = false)
{
    // The source is copied, so an in-place run changes this copy and the caller can still compare
    // against its own src.
    Floats s = src;
    float *to = inplace ? s.data() : dest.data();
    std::string t = host_capture(
        [&] { plugin().gaussianBlur(s.data(), to, xo, yo, b.bfactor, b.rad, talk, b.bmode); });
    if (text) *text = t;
    // In place, dest was never handed to the blur, which is why callers may pass an empty one.
    return inplace ? s : dest;
}

// A row of n pixels, zero except the given value in every channel of one pixel.
Floats impulse_row(int n, int at, float v = 1.0f)
{
    Floats row(4 * n, 0.0f);
    for (int c = 0; c < 4; c++) row[4 * at + c] = v;
    return row;
}

TEST(BlurKernel, TapsAndRunningTotalOfTheTwoKernelsTheEffectUses)
{
    // The rounded taps are written out by hand to check ref_kernel itself. For strength 1, exp(-1
    // / 6.28) = 0.853 and exp(-4 / 6.28) = 0.529; with the centre 1 the five add up to 3.764, and
    // 1 / 3.764 gives the middle tap, 0.266.
    struct Case {
        float bfactor;
        int rad;
        std::vector<double> about;
        bool total_exactly_one;
    } cases[] = {
        {1.0f, 2, {0.141, 0.227, 0.266, 0.227, 0.141}, true},
        {0.6f, 1, {0.281, 0.438, 0.281}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "bfactor " << c.bfactor << " rad " << c.rad);
        Floats w = ref_kernel(c.bfactor, c.rad);
        int n = 2 * c.rad + 1;
        for (int i = 0; i < n; i++) EXPECT_NEAR(w[i], c.about[i], 0.0005) << "tap " << i - c.rad;
        float total = 0.0f;
        // Summed in tap order in single precision, because whether the total lands on exactly 1
        // depends on the rounding of each step.
        for (float t : w) total = total + t;
        if (c.total_exactly_one) {
            EXPECT_EQ(total, 1.0f);
        }

        // A unit impulse in the middle of a wide row, rows only: pixel
        // mid - j receives exactly tap j.
        int width = 2 * n + 1, mid = n;
        Floats got = blur(impulse_row(width, mid), Floats(4 * width, 0.0f), width, 1,
                          {c.bfactor, c.rad, 1});
        for (int j = -c.rad; j <= c.rad; j++)
            for (int ch = 0; ch < 4; ch++)
                EXPECT_EQ(bits(got[4 * (mid - j) + ch]), bits(w[c.rad + j])) << "tap " << j;
        // One step beyond the radius on either side must be untouched by the impulse.
        EXPECT_EQ(got[4 * (mid - c.rad - 1)], 0.0f);
        EXPECT_EQ(got[4 * (mid + c.rad + 1)], 0.0f);
        EXPECT_GT(w[c.rad], w[c.rad + 1]);
        // The outer taps must agree to the last bit, so that the blur does not lean to one side.
        EXPECT_EQ(bits(w[0]), bits(w[n - 1]));

        // At talk 2 each tap and the running total are printed.
        std::string text;
        // Mode -1 is used here, unlike in the run above, so that the report of the vertical pass
        // is printed too.
        blur(impulse_row(width, mid), Floats(4 * width, 0.0f), width, 1, {c.bfactor, c.rad, -1}, 2,
             &text);
        std::string pass = std::to_string(n);
        EXPECT_EQ(text, "\nstart blur...malloc ok..." + ref_kernel_text(c.bfactor, c.rad) +
                            "horiz pass " + pass + "x ok...vert pass " + pass + "x ok\n");
    }
}

TEST(BlurKernel, ConstantIsTheOneWrittenNotTwoPi)
{
    // the kernel of a strength and radius where 6.28318 and 2 pi give
    // different taps; the impulse response is the kernel itself
    Floats got = blur(impulse_row(7, 3), Floats(28, 0.0f), 7, 1, {1.0f, 3, 1});
    Floats w = ref_kernel(1.0f, 3);
    // This is the same recipe with the more exact constant: the exponent is formed in double,
    // narrowed to float and scaled by j squared. Then come the running float total and the
    // division by it.
    float k = (float)(-1.0 / (1.0 * 6.283185307179586 * 1.0)), t = 0.0f;
    Floats two_pi(7);
    for (int j = -3; j <= 3; j++) {
        two_pi[3 + j] = (float)exp((double)((float)(j * j) * k));
        t = t + two_pi[3 + j];
    }
    for (float &x : two_pi) x = x / t;
    // The outermost tap is compared because j squared, here 9, enlarges the difference between the
    // constants most. Without this inequality the test could pass while telling nothing about
    // which constant is in use.
    EXPECT_NE(bits(w[0]), bits(two_pi[0]));
    // Seven pixels with the impulse at 3 give one pixel for each of the seven taps. The edge
    // pixels that get repeated are zero and add nothing.
    for (int j = -3; j <= 3; j++) EXPECT_EQ(bits(got[4 * (3 - j)]), bits(w[3 + j])) << "tap " << j;
}

TEST(Blur, MatchesThePlainTwoPassReferenceInEveryMode)
{
    // The frame is smaller than the 11 taps of radius 5, so that some pixels read past both ends
    // of a row or column at once.
    const int xo = 9, yo = 7;
    Floats src = ref_pattern(4 * xo * yo, 11);
    Blur cases[] = {
        {1.0f, 2, -2}, {1.0f, 2, -3}, {0.6f, 1, -1}, {2.5f, 5, -1}, {3.0f, 3, -4},
        {0.6f, 1, 1},  {1.0f, 2, 4},  {1.7f, 4, 2},  {0.3f, 2, -1}, {4.0f, 1, 3},
    };
    for (const Blur &b : cases) {
        std::string what = "bfactor " + std::to_string(b.bfactor) + " rad " + std::to_string(b.rad) +
                           " bmode " + std::to_string(b.bmode);
        Floats want = ref_blur(src, xo, yo, b.bfactor, b.rad, b.bmode);
        // The fill of -7 exposes a channel that is left unwritten, including the ones that a
        // single-channel mode does not blur.
        expect_same_bits(blur(src, Floats(src.size(), -7.0f), xo, yo, b), want, what);
        // In place must give the same bits, which rules out reading a source value after it has
        // been overwritten.
        expect_same_bits(blur(src, {}, xo, yo, b, 0, nullptr, true), want, what + " in place");
    }
}

TEST(Blur, ConstantImageStaysConstant)
{
    const int xo = 6, yo = 5;
    Blur cases[] = {{1.0f, 2, -1}, {0.6f, 1, -1}, {2.0f, 5, -1}, {1.0f, 2, 1}, {10.0f, 5, -3}};
    for (float v : {0.3f, 1.0f, 0.75f}) {
        for (const Blur &b : cases) {
            Floats got = blur(Floats(4 * xo * yo, v), Floats(4 * xo * yo, 0.0f), xo, yo, b);
            // For bmode -3 this gives channel 2. A result of 0 stands for the four channels
            // together, since there is no mode for channel 0 alone.
            int ch = (b.bmode < 0 ? -b.bmode : b.bmode) - 1;
            for (size_t i = 0; i < got.size(); i++) {
                if (ch == 0 || (int)(i % 4) == ch) {
                    // The tolerance is a few float rounding steps, relative to v, because the
                    // divided taps need not add up to exactly 1.
                    ASSERT_NEAR(got[i], v, 4e-7 * v) << "value " << i << " rad " << b.rad;
                }
            }
        }
    }
}

TEST(Blur, RowPassRepeatsTheEdgePixelAtBothEnds)
{
    const int n = 8;
    for (Blur b : {Blur{1.0f, 2, 1}, Blur{0.6f, 1, 1}, Blur{2.0f, 4, 1}}) {
        Floats w = ref_kernel(b.bfactor, b.rad);
        // 1 in column 0: column x sums the taps j <= -x, in tap order
        Floats left = blur(impulse_row(n, 0), Floats(4 * n, 0.0f), n, 1, b);
        // 1 in the last column: column n-1-x sums the taps j >= x
        Floats right = blur(impulse_row(n, n - 1), Floats(4 * n, 0.0f), n, 1, b);
        // Take radius 2 and column 1: it reads columns -1 to 3, and both -1 and 0 yield column 0,
        // so it collects taps -2 and -1, about 0.141 + 0.227 = 0.368. The sums follow tap order
        // because float addition rounds differently in another order.
        for (int x = 0; x <= b.rad; x++) {
            float lo = 0.0f, hi = 0.0f;
            for (int j = -b.rad; j <= -x; j++) lo = lo + w[b.rad + j];
            for (int j = x; j <= b.rad; j++) hi = hi + w[b.rad + j];
            EXPECT_EQ(bits(left[4 * x]), bits(lo)) << "rad " << b.rad << " column " << x;
            EXPECT_EQ(bits(right[4 * (n - 1 - x)]), bits(hi)) << "rad " << b.rad << " column " << x;
        }
        // With zeros assumed beyond the edge, column 0 would receive the centre tap alone. A
        // larger value shows that the edge pixel was repeated.
        EXPECT_GT(left[0], w[b.rad]);
        EXPECT_EQ(left[4 * (b.rad + 1)], 0.0f);
    }
}

TEST(Blur, RowOnlyModeKeepsRowsApart)
{
    const int n = 5;
    Floats src(4 * n * n, 0.0f);
    // The single bright pixel is in the centre of 5 by 5, so radius 2 reaches the whole frame once
    // both passes run.
    for (int c = 0; c < 4; c++) src[4 * (2 * n + 2) + c] = 1.0f;
    Floats rows = blur(src, Floats(src.size(), 0.0f), n, n, {1.0f, 2, 1});
    Floats both = blur(src, Floats(src.size(), 0.0f), n, n, {1.0f, 2, -1});
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            float r = rows[4 * (y * n + x)];
            if (y == 2) {
                EXPECT_GT(r, 0.0f) << x;
            } else {
                EXPECT_EQ(r, 0.0f) << x << "," << y;
            }
            // With both passes even a corner is reached; it gets about 0.141 * 0.141 = 0.02.
            EXPECT_GT(both[4 * (y * n + x)], 0.0f) << x << "," << y;
        }
}

TEST(Blur, OneChannelModeLeavesTheOtherChannelsBitIdentical)
{
    const int xo = 5, yo = 4;
    // The four values planted next fall on channels 0, 1, 2 and 3 in turn (4, 9, 14 and 19 modulo
    // 4). Every channel thus carries a value that a stray calculation or clamp could alter.
    Floats src = ref_pattern(4 * xo * yo, 5);
    // unusual values that must pass through untouched where not blurred
    src[4] = -0.0f, src[9] = 7.5f, src[14] = 1e-40f, src[19] = -2.0f;
    for (int bmode : {-2, -3, -4, 2, 3, 4}) {
        int ch = (bmode < 0 ? -bmode : bmode) - 1;
        Floats want = ref_blur(src, xo, yo, 1.0f, 2, bmode);
        for (bool inplace : {false, true}) {
            Floats got = blur(src, Floats(src.size(), -5.0f), xo, yo, {1.0f, 2, bmode}, 0, nullptr,
                              inplace);
            for (size_t i = 0; i < got.size(); i++) {
                // For the channels left out the expected value is the source, not the -5 in the
                // destination, so the blur has to copy them across when it is not in place.
                const float &expected = (int)(i % 4) == ch ? want[i] : src[i];
                EXPECT_EQ(bits(got[i]), bits(expected)) << "bmode " << bmode << " value " << i;
            }
            int changed = 0;
            // Counts differing bits in the chosen channel, so that a blur that merely copies its
            // input does not pass.
            for (size_t i = ch; i < got.size(); i += 4) changed += bits(got[i]) != bits(src[i]);
            EXPECT_GT(changed, 0) << "channel " << ch << " is blurred";
        }
    }
}

TEST(Blur, DeclinesWithoutStrengthOrRadius)
{
    // Either reason is enough on its own: a strength of zero or less, where -0.0f counts as zero,
    // or a radius of zero.
    struct Case {
        float bfactor;
        int rad;
    } cases[] = {{0.0f, 2}, {-1.0f, 2}, {-0.0f, 1}, {1.0f, 0}, {0.6f, 0}};
    Floats src = ref_pattern(4 * 3 * 3, 2), dest(src.size(), 42.0f);
    for (const Case &c : cases) {
        for (int talk : {0, 1, 2}) {
            // Clearing the log for each run ties the empty log below to that run: a declined blur
            // must return before it requests memory.
            alloc_reset();
            std::string text;
            Floats got = blur(src, dest, 3, 3, {c.bfactor, c.rad, -1}, talk, &text);
            EXPECT_EQ(text, talk ? "no blur\n" : "") << c.bfactor << " " << c.rad;
            // The 42s must still be there. A caller who needs the picture after a declined blur
            // has to copy it, as the source is not passed on.
            expect_same_bits(got, dest, "declined blur");
            EXPECT_TRUE(alloc_log().empty());
        }
    }
}

TEST(Blur, RequestsTheIntermediateThenTheKernelAndReleasesBoth)
{
    struct Case {
        int xo, yo, rad;
    } cases[] = {{3, 2, 1}, {7, 5, 5}, {1, 1, 2}};
    for (const Case &c : cases) {
        // The test compares with a count taken beforehand, so blocks that others still hold do not
        // matter.
        long before = alloc_outstanding();
        alloc_reset();
        blur(Floats(4 * c.xo * c.yo, 0.5f), Floats(4 * c.xo * c.yo), c.xo, c.yo, {1.0f, c.rad, -1});
        ASSERT_EQ(alloc_log().size(), 2u);
        EXPECT_EQ(alloc_log()[0].label, "tempbuf");
        // Four floats of four bytes per pixel: a 3x2 frame asks for 96 bytes.
        EXPECT_EQ(alloc_log()[0].len, 16 * c.xo * c.yo);
        EXPECT_EQ(alloc_log()[1].label, "filterbuf");
        // 2 * rad + 1 floats: radius 5 has 11 taps and asks for 44 bytes.
        EXPECT_EQ(alloc_log()[1].len, 8 * c.rad + 4);
        EXPECT_EQ(alloc_outstanding(), before);
    }
}

TEST(Blur, AllocationFailureLeavesTheDestinationAloneAndLeaksNothing)
{
    const int xo = 4, yo = 3;
    Floats src = ref_pattern(4 * xo * yo, 9), dest(src.size(), 3.0f);
    const std::string msg = "memory allocation falure...blur aborted\n";
    for (const char *label : {"tempbuf", "filterbuf"}) {
        for (int talk : {0, 1, 2}) {
            for (bool inplace : {false, true}) {
                SCOPED_TRACE(testing::Message() << label << " talk " << talk << " in place " << inplace);
                long before = alloc_outstanding();
                alloc_reset();
                alloc_fail_label(label);
                std::string text;
                Floats got = blur(src, dest, xo, yo, {1.0f, 2, -1}, talk, &text, inplace);
                // both are requested, in order, before either is tested
                ASSERT_EQ(alloc_log().size(), 2u);
                EXPECT_EQ(alloc_log()[0].label, "tempbuf");
                EXPECT_EQ(alloc_log()[1].label, "filterbuf");
                // Just the named request fails and the other one succeeds, so each case leaves one
                // block that the blur has to release before it returns.
                EXPECT_EQ(alloc_log()[0].failed, std::string(label) == "tempbuf");
                EXPECT_EQ(alloc_log()[1].failed, std::string(label) == "filterbuf");
                alloc_reset();
                EXPECT_EQ(alloc_outstanding(), before);
                // The failure message appears even at talk 0, where the blur otherwise prints
                // nothing. Talk 2 gets no "malloc ok..." before it.
                EXPECT_EQ(text, talk ? "\nstart blur..." + msg : msg);
                // In place the source doubles as the destination, so "unchanged" then means equal
                // to src.
                expect_same_bits(got, inplace ? src : dest, "destination after a failure");
            }
        }
    }
}

TEST(BlurConsole, ProgressTextsAtEachVerbosity)
{
    Floats src(4 * 2 * 2, 0.25f);
    std::string k1 = ref_kernel_text(0.6f, 1), k2 = ref_kernel_text(1.0f, 2);
    // Talk 1 prints the start and notes on a single channel or a missing vertical pass; talk 2
    // adds the allocation, the kernel and the passes. The channel named is the size of bmode less
    // one, so -2 reports channel 1, and "5x" is the number of taps for radius 2.
    struct Case {
        Blur b;
        int talk;
        std::string text;
    } cases[] = {
        {{0.6f, 1, -1}, 0, ""},
        {{0.6f, 1, -1}, 1, "\nstart blur..."},
        {{1.0f, 2, -2}, 1, "\nstart blur...blur channel 1 only..."},
        {{1.0f, 2, 3}, 1, "\nstart blur...blur channel 2 only...no vert blur...\n"},
        {{0.6f, 1, 1}, 1, "\nstart blur...no vert blur...\n"},
        {{0.6f, 1, 4}, 0, ""},
        {{1.0f, 2, -3}, 2,
         "\nstart blur...malloc ok..." + k2 + "blur channel 2 only...horiz pass 5x ok...vert pass 5x ok\n"},
        {{0.6f, 1, 1}, 2, "\nstart blur...malloc ok..." + k1 + "horiz pass 3x ok...no vert blur...\n"},
        {{0.6f, 1, 4}, 2,
         "\nstart blur...malloc ok..." + k1 + "blur channel 3 only...horiz pass 3x ok...no vert blur...\n"},
    };
    for (const Case &c : cases) {
        std::string text;
        blur(src, Floats(src.size()), 2, 2, c.b, c.talk, &text);
        EXPECT_EQ(text, c.text) << "bmode " << c.b.bmode << " talk " << c.talk;
    }
}

}  // namespace
