// The checkerboard and second-input backgrounds, and the fallback to the
// colour when no second input can be used, with its reset of the selector.
#include "fixture.h"
#include "reference.h"

namespace {

// kLight is the float result of the subtraction, not the literal 0.667f, because the tests below
// compare bit patterns, where a difference in the last place would count. The table of points that
// does write 0.667f compares with a tolerance.
const float kDark = 0.333f, kLight = 1.0f - 0.333f;

// The grey of pixel (x, y): darker when square column + square row is even.
float check_grey(int x, int y) { return (x / 8 + y / 8) % 2 == 0 ? kDark : kLight; }

// Returns makecheck's output as rows of sx pixels, four floats to a pixel.
Floats board(int sx, int sy)
{
    // The fill of -1 is neither of the greys nor an alpha of 0, so a value that makecheck skips
    // shows up as a failure.
    Floats b(4 * sx * sy, -1.0f);
    plugin().makecheck(b.data(), sx, sy);
    return b;
}

// Foreground entirely of backing green, so the background shows everywhere.
Floats all_green(int sx, int sy)
{
    // The vector starts at zero, so setting green and alpha is enough to make the pixel (0, 1, 0,
    // 1).
    Floats fg(4 * sx * sy);
    for (int i = 0; i < sx * sy; i++) fg[4 * i + 1] = 1.0f, fg[4 * i + 3] = 1.0f;
    return fg;
}

TEST(Checkerboard, SquaresOfEightDarkerFirstAlphaZero)
{
    Floats b = board(16, 16);
    // The points sit on both sides of the square borders. For (8, 0) the sum 8/8 + 0/8 is 1, odd,
    // hence light; for (8, 8) it is 2, even, hence dark.
    struct Point {
        int x, y;
        float grey;
    } points[] = {{0, 0, 0.333f}, {7, 7, 0.333f}, {8, 0, 0.667f}, {0, 8, 0.667f}, {8, 8, 0.333f}, {15, 7, 0.667f}};
    for (const Point &p : points) {
        // The hand-written grey is checked first, to a tolerance. It keeps check_grey honest,
        // which the exact comparison after it and the later tests rely on.
        EXPECT_NEAR(b[4 * (p.y * 16 + p.x)], p.grey, 1e-6) << p.x << "," << p.y;
        EXPECT_EQ(bits(b[4 * (p.y * 16 + p.x)]), bits(check_grey(p.x, p.y))) << p.x << "," << p.y;
    }
}

TEST(Checkerboard, EveryPixelAtAnySize)
{
    // Sizes with whole squares are mixed with cut ones: 13 and 21 columns end inside a square, and
    // 1x20 crosses two square borders downwards with no border across.
    struct Size {
        int sx, sy;
    } sizes[] = {{16, 16}, {13, 5}, {1, 20}, {21, 9}, {8, 8}, {30, 17}};
    for (const Size &s : sizes) {
        Floats b = board(s.sx, s.sy);
        for (int y = 0; y < s.sy; y++)
            for (int x = 0; x < s.sx; x++) {
                const float *p = &b[4 * (y * s.sx + x)];
                float g = check_grey(x, y);
                for (int c = 0; c < 3; c++) ASSERT_EQ(bits(p[c]), bits(g)) << s.sx << "x" << s.sy << " at " << x << "," << y;
                // The comparison is by bits, so an alpha of -0.0f would fail as well.
                ASSERT_EQ(bits(p[3]), bits(0.0f));
            }
    }
}

TEST(Checkerboard, RowsDoNotDependOnTheWidth)
{
    // each row starts again from its row group's grey
    Floats narrow = board(13, 20), wide = board(24, 20);
    // Row y starts at value 52 * y in the narrow board and 96 * y in the wide one. Width 13 ends
    // inside a square and 24 after three whole squares, so a grey carried over from the end of the
    // previous row would make the two boards differ.
    for (int y = 0; y < 20; y++)
        for (int v = 0; v < 4 * 13; v++) ASSERT_EQ(bits(narrow[4 * 13 * y + v]), bits(wide[4 * 24 * y + v])) << y;
}

TEST(Checkerboard, AsTheBackgroundOfFloatAndByteFrames)
{
    // Neither side is a multiple of 8, so the last squares are cut both across and down.
    const int sx = 19, sy = 10;
    Floats fg = all_green(sx, sy);
    const float kept[4] = {1, 1, 1, 1};  // one white pixel stays, with its alpha
    memcpy(&fg[4 * (3 * sx + 5)], kept, sizeof kept);
    Cast cast = default_cast();
    set_tristate(cast.check, 1);
    Image in = Image::make_floats(sx, sy, fg), out = Image::make_floats(sx, sy);
    render(cast, in, nullptr, out);
    // The byte run gets the same picture converted from the float one, so both loops below can
    // expect the same squares.
    Image bin = Image::make_bytes(sx, sy, ref_floats2bytes(fg)), bout = Image::make_bytes(sx, sy);
    render(cast, bin, nullptr, bout);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            int p = 4 * (y * sx + x);
            // The white pixel is not keyed out. Its alpha of 1, or 255, must survive although the
            // checkerboard around it has alpha 0.
            if (x == 5 && y == 3) {
                EXPECT_EQ(out.floats[p + 3], 1.0f);
                EXPECT_EQ(bout.bytes[p + 3], 255);
                continue;
            }
            // These are the greys in bytes: 0.333 * 255 = 84.9 gives 85 and 0.667 * 255 = 170.1
            // gives 170.
            unsigned char grey = (x / 8 + y / 8) % 2 == 0 ? 85 : 170;
            for (int c = 0; c < 3; c++) {
                EXPECT_EQ(bits(out.floats[p + c]), bits(check_grey(x, y))) << x << "," << y;
                EXPECT_EQ(bout.bytes[p + c], grey) << x << "," << y;
            }
            EXPECT_EQ(bits(out.floats[p + 3]), bits(0.0f));
            EXPECT_EQ(bout.bytes[p + 3], 0);
        }
}

// ---- second input ------------------------------------------------------

TEST(SecondInput, ItsPixelsWithAlphaZeroUnderTheKeptForeground)
{
    // a short frame and a tall one, which the plug-in streams row by row
    for (int sy : {2, 24}) {
        const int sx = 3;
        Floats fg = all_green(sx, sy);
        fg[4] = 1, fg[5] = 1, fg[6] = 1, fg[7] = 1;  // pixel 1 is white and stays
        // The two images are made from different pattern numbers so that the case offering both
        // can tell which of them was read.
        Floats second = ref_pattern(4 * sx * sy, 31);
        std::vector<unsigned char> second_bytes = ref_floats2bytes(ref_pattern(4 * sx * sy, 32));
        // The second input is made fully opaque. An output alpha of 0 therefore shows that the
        // alpha was cleared and not copied along with the colour.
        for (int i = 3; i < 4 * sx * sy; i += 4) second[i] = 1.0f, second_bytes[i] = 255;

        struct Case {
            const char *what;
            bool floats, bytes;
            Floats background;  // what the background must be, before alpha is zeroed
        } cases[] = {
            {"floats only", true, false, second},
            {"bytes only", false, true, ref_bytes2floats(second_bytes)},
            {"both: the floats win", true, true, second},
        };
        for (const Case &c : cases) {
            Image ib2;
            if (c.floats) ib2 = Image::make_floats(sx, sy, second);
            // The byte image is attached by hand so that one record can carry both kinds. The rect
            // pointer refers to storage owned by ib2.bytes, so that vector must not be resized or
            // replaced while the record is in use.
            if (c.bytes) {
                ib2.bytes = second_bytes;
                ib2.ib.rect = (uint32_t *)ib2.bytes.data();
                ib2.sx = sx, ib2.sy = sy;
            }
            // The argument 1 turns on the console output that is compared below; default_cast()
            // without it renders silently.
            Cast cast = default_cast(1);
            set_tristate(cast.check, 2);
            Image in = Image::make_floats(sx, sy, fg), out = Image::make_floats(sx, sy);
            std::string text = render(cast, in, &ib2, out);
            EXPECT_EQ(text, "\nchromasieve...frame 1...setting up\n-> background: ibuf2...\n"
                            "show: 0) normal output \nprocessing image...key mask set...done\n")
                << c.what << " height " << sy;
            EXPECT_EQ(cast.check[0] + cast.check[1], 2) << c.what << ": the selector stays, height " << sy;
            for (int i = 0; i < sx * sy; i++) {
                for (int k = 0; k < 4; k++) {
                    // Pixel 1 is the white one and keeps 1 in its four channels. Elsewhere the
                    // colour must equal the second input bit for bit.
                    float want = i == 1 ? 1.0f : (k == 3 ? 0.0f : c.background[4 * i + k]);
                    EXPECT_EQ(bits(out.floats[4 * i + k]), bits(want)) << c.what << " pixel " << i << " channel " << k;
                }
            }
            // the byte path gives the second input's bytes back, alpha 0
            Image bin = Image::make_bytes(sx, sy, ref_floats2bytes(fg)), bout = Image::make_bytes(sx, sy);
            render(cast, bin, &ib2, bout);
            // The expected bytes come from the float background in the three cases, so when both
            // images are present the byte output must follow the floats too.
            std::vector<unsigned char> want = ref_floats2bytes(c.background);
            for (int i = 0; i < sx * sy; i++) want[4 * i + 3] = 0;
            // This has to come after the loop that clears alpha, or the kept pixel would lose its
            // 255.
            for (int k = 0; k < 4; k++) want[4 + k] = 255;
            EXPECT_EQ(bout.bytes, want) << c.what << " height " << sy;
        }
    }
}

TEST(SecondInput, FallbackToTheColourResetsTheSelectorForLaterFrames)
{
    // Both heights are used again because the fallback has to hold for short and tall frames
    // alike.
    for (int sy : {2, 24}) {
        const int sx = 2;
        Image fg = Image::make_floats(sx, sy, all_green(sx, sy));
        Image nothing;  // a record with neither a float nor a byte image: not usable
        Image usable = Image::make_floats(sx, sy, ref_pattern(4 * sx * sy, 3));
        struct Case {
            const char *what;
            Image *second;
        } cases[] = {{"no second input", nullptr}, {"second input is the foreground", &fg},
                     {"second input without any image", &nothing}};
        for (const Case &c : cases) {
            // One block serves both renders of a case, since the second frame must see what the
            // first one wrote into it. A new block for the next case brings the selector back to
            // 2.
            Cast cast = default_cast(1);
            set_tristate(cast.check, 2);
            // The values give round fractions: 51 / 255 = 0.2, 102 / 255 = 0.4 and 255 / 255 = 1,
            // which are the numbers in the expected text.
            cast.bcol[0] = 51, cast.bcol[1] = 102, cast.bcol[2] = 255, cast.bcol[3] = 0;
            Image out = Image::make_floats(sx, sy);
            // The last argument is the frame number, printed as "frame 2".
            std::string text = render(cast, fg, c.second, out, 2.0f);
            EXPECT_EQ(text, "\nchromasieve...frame 2...setting up\n"
                            "...no ibuf2...defaulting...-> background color  R:0.200 G:0.400 B:1.000 A:0.000 ...\n"
                            "show: 0) normal output \nprocessing image...key mask set...done\n")
                << c.what << " height " << sy;
            // The two halves are tested separately, because a sum of zero could also come from
            // values that cancel.
            EXPECT_EQ(cast.check[0], 0) << c.what << " height " << sy;
            EXPECT_EQ(cast.check[1], 0) << c.what << " height " << sy;
            for (int i = 0; i < sx * sy; i++)
                for (int k = 0; k < 4; k++)
                    EXPECT_EQ(bits(out.floats[4 * i + k]), bits(k == 3 ? 0.0f : (float)cast.bcol[k] / 255.0f))
                        << c.what << " height " << sy;

            // the next frame reads the reset: colour again, even with a usable input
            text = render(cast, fg, &usable, out, 3.0f);
            EXPECT_EQ(text, "\nchromasieve...frame 3...setting up\n"
                            "-> background color  R:0.200 G:0.400 B:1.000 A:0.000 ...\n"
                            "show: 0) normal output \nprocessing image...key mask set...done\n")
                << c.what << " height " << sy;
            // The selector is not set again between the frames. Had it still been 2, this pixel
            // would hold the usable input's first value instead of 51 / 255.
            EXPECT_EQ(bits(out.floats[0]), bits(0.2f)) << c.what << " height " << sy;
        }
    }
}

TEST(SecondInput, FallbackOnTheBytePathToo)
{
    // The block is silent here, so the fallback notice must be missing too, while the reset still
    // takes place.
    Cast cast = default_cast();
    set_tristate(cast.check, 2);
    // The colour carries a nonzero fourth value, 40, to show that the background's alpha in the
    // output is 0 whatever that value is.
    cast.bcol[0] = 10, cast.bcol[1] = 20, cast.bcol[2] = 30, cast.bcol[3] = 40;
    Image fg = Image::make_bytes(1, 1, {0, 255, 0, 255}), out = Image::make_bytes(1, 1);
    std::string text = render(cast, fg, nullptr, out);
    EXPECT_EQ(text, "");
    EXPECT_EQ(out.bytes, (std::vector<unsigned char>{10, 20, 30, 0}));
    EXPECT_EQ(cast.check[0] | cast.check[1], 0);
}

// The host stores the selector as two shorts, and the choice depends on their sum. These cases
// reach sums of -1 and 3, outside the usual 0 to 2.
TEST(Backgrounds, SelectorSumsBeyondTheThreeStates)
{
    // below 2 is the checkerboard, 2 or more the second input
    Image fg = Image::make_floats(9, 1, all_green(9, 1));
    // 36 values are nine pixels of four. The constant 0.125 equals neither grey, so one sample
    // identifies the background.
    Image second = Image::make_floats(9, 1, std::vector<float>(36, 0.125f));
    struct Case {
        int16_t check[2];
        const char *line;
        float first, ninth;
    } cases[] = {
        {{-1, 0}, "-> background: checkerboard...\n", kDark, kLight},
        {{0, -1}, "-> background: checkerboard...\n", kDark, kLight},
        {{1, 2}, "-> background: ibuf2...\n", 0.125f, 0.125f},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast(1);
        cast.check[0] = c.check[0], cast.check[1] = c.check[1];
        Image out = Image::make_floats(9, 1);
        // A usable second input is passed in the checkerboard cases as well, so there it is the
        // selector that decides and not a lack of input.
        std::string text = render(cast, fg, &second, out);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.check[0] << "," << c.check[1];
        EXPECT_EQ(bits(out.floats[0]), bits(c.first));
        // Value 32 is the red of the ninth pixel, x = 8, the first one in the second square.
        EXPECT_EQ(bits(out.floats[32]), bits(c.ninth));
        EXPECT_EQ(cast.check[0], c.check[0]);
        // Odd values are left as they were; the reset belongs to the fallback.
        EXPECT_EQ(cast.check[1], c.check[1]);
    }
}

TEST(Backgrounds, SelectionDisplayPrintsNoBackgroundLine)
{
    Image fg = Image::make_floats(1, 1, {0, 1, 0, 1});
    Image second = Image::make_floats(1, 1, {0.5f, 0.5f, 0.5f, 1});
    struct Case {
        const char *what;
        int check;
        Image *second;
        std::string line;  // printed by the other displays
        int check_after;
    } cases[] = {
        {"colour", 0, nullptr, "-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n", 0},
        {"checkerboard", 1, nullptr, "-> background: checkerboard...\n", 1},
        {"second input", 2, &second, "-> background: ibuf2...\n", 2},
        {"fallback", 2, nullptr,
         "...no ibuf2...defaulting...-> background color  R:0.000 G:0.000 B:0.000 A:0.000 ...\n", 0},
    };
    for (const Case &c : cases) {
        // Display 1 is the selection; 0 and 3 stand for the displays that do print the background
        // line.
        for (int show : {0, 1, 3}) {
            Cast cast = default_cast(1);
            set_tristate(cast.check, c.check);
            cast.showchannel = show;
            Image out = Image::make_floats(1, 1);
            std::string text = render(cast, fg, c.second, out);
            std::string head = "\nchromasieve...frame 1...setting up\n";
            std::string line = show == 1 ? "" : c.line;
            ASSERT_GE(text.size(), head.size() + line.size()) << c.what;
            // The six extra characters are the length of "show: ". Including them proves that
            // nothing is printed between the background line and the display line.
            EXPECT_EQ(text.substr(0, head.size() + line.size() + 6), head + line + "show: ") << c.what << " display " << show;
            // The expected selector is the same for the three displays, so the fallback resets it
            // even under the selection display, where no notice appears.
            EXPECT_EQ(cast.check[0] + cast.check[1], c.check_after) << c.what << " display " << show;
        }
    }
}

}  // namespace
