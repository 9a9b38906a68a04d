// One frame end to end: the key box, inversion, alpha skip, colour
// background, float and byte paths, pass-through, allocation failures,
// console text, and bad frames that must not touch memory.
#include <math.h>

#include "fixture.h"

namespace {

// Renders frames, in most cases one or two pixels wide, through the plug-in and compares the
// pixels, console text and allocation log with expected values. A test starts from default_cast,
// changes the parameters it is about, builds float or byte images and calls render, which returns
// the captured console text. Kept pixels are predicted with the plug-in's own conversions, so the
// tests pin which pixels are kept rather than the conversion's rounding. The allocation log and
// the failure label are shared state, so the tests that read or set them call alloc_reset around
// the render. Frame sizes that differ from the images' real size go straight to host_render.
const float kGreen[4] = {0, 1, 0, 1}, kWhite[4] = {1, 1, 1, 1}, kGrey[4] = {0.5f, 0.5f, 0.5f, 1};
const float kNone[4] = {0, 0, 0, 0};

// What a kept float pixel becomes: its own YUV round trip.
std::vector<float> roundtrip(const float *px)
{
    // The expected value comes from the same two conversions a kept pixel goes through, because
    // the trip through YUV need not return the exact input floats. Both buffers hold four values,
    // so alpha travels along with the colour.
    float yuv[4];
    std::vector<float> rgb(4);
    plugin().frgb2fyuv(px, yuv);
    plugin().fyuv2frgb(yuv, rgb.data());
    return rgb;
}

// Copies the four floats of pixel i; the two pointers select the vector's range constructor. The
// index must lie inside the image, as nothing checks it here.
std::vector<float> pixel(const Image &im, int i) { return {&im.floats[4 * i], &im.floats[4 * i] + 4}; }

void expect_bits(const std::vector<float> &got, const std::vector<float> &want, const char *what)
{
    // Comparing bit patterns lets a NaN match an identical NaN and tells -0 from 0, neither of
    // which a float comparison does. Both vectors must hold four values, since their sizes are not
    // checked.
    for (int k = 0; k < 4; k++) EXPECT_EQ(bits(got[k]), bits(want[k])) << what << " channel " << k;
}

// Inversion swaps the outcome for each of these opaque pixels. Grey is the borderline case: its U
// equals the clip value, which counts as outside the box, so it is kept normally and dropped when
// inverted.
TEST(Key, GreenWhiteGreyWithAndWithoutInversion)
{
    struct Case {
        const char *what;
        const float *px;
        bool kept, kept_inverted;
    } cases[] = {
        {"green", kGreen, false, true},
        {"white", kWhite, true, false},
        {"50% grey, U on its bound", kGrey, true, false},
    };
    for (const Case &c : cases) {
        for (int invert : {0, 1}) {
            Cast cast = default_cast();
            cast.doit[1] = (int16_t)invert;
            Image fg = Image::make_floats(1, 1, {c.px, c.px + 4});
            Image out = Image::make_floats(1, 1);
            render(cast, fg, nullptr, out);
            bool kept = invert ? c.kept_inverted : c.kept;
            expect_bits(pixel(out, 0), kept ? roundtrip(c.px) : std::vector<float>(kNone, kNone + 4),
                        c.what);
        }
    }
}

// The first four cases put one bound exactly on the pixel's value and leave the others wide, so a
// single comparison decides each of them. The last moves all four bounds one float step away,
// which puts the pixel just inside the box and drops it. Turning any of the strict comparisons
// into an inclusive one would fail a case.
TEST(Key, BoundsCountAsOutsideTheBox)
{
    // a pixel whose Y, U and V lie exactly on chosen bounds is kept
    float px[4] = {0.3f, 0.6f, 0.2f, 1}, yuv[4];
    plugin().frgb2fyuv(px, yuv);
    struct Case {
        float ymin, ymax, uclip, vclip;
        bool kept;
    } cases[] = {
        {yuv[0], 1, 1, 1, true},
        {0, yuv[0], 1, 1, true},
        {0, 1, yuv[1], 1, true},
        {0, 1, 1, yuv[2], true},
        {nextafterf(yuv[0], 0), nextafterf(yuv[0], 1), nextafterf(yuv[1], 1), nextafterf(yuv[2], 1), false},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast();
        cast.ymin = c.ymin, cast.ymax = c.ymax, cast.uclip = c.uclip, cast.vclip = c.vclip;
        Image fg = Image::make_floats(1, 1, {px, px + 4});
        Image out = Image::make_floats(1, 1);
        render(cast, fg, nullptr, out);
        // The source alpha is 1 and the background's is 0, so output alpha alone tells whether the
        // pixel was kept.
        EXPECT_EQ(out.floats[3], c.kept ? 1.0f : 0.0f) << c.ymin << " " << c.ymax;
    }
}

// An alpha of 0 or -0 gives the background with and without inversion, so the skip must not be
// undone by the inversion. A NaN alpha does not equal 0, so that pixel goes on to the key. With
// NaN red the comparisons that would place the pixel outside the box are all false, so it counts
// as inside: dropped normally, kept when inverted. Rewriting the key as a test for being inside
// would reverse that last row.
TEST(Key, AlphaZeroShowsTheBackgroundNaNAlphaIsKeyed)
{
    struct Case {
        const char *what;
        float px[4];
        bool kept, kept_inverted;
    } cases[] = {
        {"white, alpha 0", {1, 1, 1, 0.0f}, false, false},
        {"white, alpha -0", {1, 1, 1, -0.0f}, false, false},
        {"green, alpha 0", {0, 1, 0, 0.0f}, false, false},
        {"white, alpha NaN", {1, 1, 1, NAN}, true, false},
        {"NaN red: no test holds", {NAN, 1, 0, 1}, false, true},
    };
    for (const Case &c : cases) {
        for (int invert : {0, 1}) {
            Cast cast = default_cast();
            cast.doit[1] = (int16_t)invert;
            // A red of 51, which is 0.2 as a float, makes the background differ from plain zeros,
            // so a cleared pixel cannot pass for a composited one.
            cast.bcol[0] = 51;
            Image fg = Image::make_floats(1, 1, {c.px, c.px + 4});
            Image out = Image::make_floats(1, 1);
            render(cast, fg, nullptr, out);
            bool kept = invert ? c.kept_inverted : c.kept;
            std::vector<float> bg = {51 / 255.0f, 0, 0, 0};
            expect_bits(pixel(out, 0), kept ? roundtrip(c.px) : bg, c.what);
        }
    }
}

// Both records carry a float and a byte image, and the float one must win. The byte output is
// filled with 0xEE beforehand so that a stray write shows.
TEST(Paths, FloatOutputLandsInRectFloatAndLeavesRectAlone)
{
    Cast cast = default_cast();
    Image fg = Image::make_floats(2, 1, {0, 1, 0, 1, 1, 1, 1, 1});
    fg.bytes.assign(8, 7);
    // The pointer is taken after assign, which may reallocate the vector; taken earlier it could
    // dangle.
    fg.ib.rect = (uint32_t *)fg.bytes.data();
    Image out = Image::make_floats(2, 1);
    out.bytes.assign(8, 0xEE);
    out.ib.rect = (uint32_t *)out.bytes.data();
    render(cast, fg, nullptr, out);
    expect_bits(pixel(out, 0), {0, 0, 0, 0}, "green");
    expect_bits(pixel(out, 1), roundtrip(kWhite), "white");
    for (unsigned char b : out.bytes) EXPECT_EQ(b, 0xEE);
}

// Every 24-bit colour, kept by a key box that nothing falls into, comes
// back as its own bytes through the YUV round trip and fl2ch. The shipped
// library relies on this to hand kept pixels back unconverted, so the
// round trip itself is checked through the reference build.
TEST(Exhaustive, EveryKeptByteColourComesBackExactly)
{
    Cast cast = default_cast();
    // Luma of a byte colour does not go above 1, so with the lower bound at 2 each pixel lies
    // below the box and is kept.
    cast.ymin = 2.0f;
    for (int chunk = 0; chunk < 16; chunk++) {
        Image fg = colour_chunk(chunk, true);
        Image out = Image::make_bytes(fg.sx, fg.sy);
        render_with(reference(), cast, fg, nullptr, out);
        ASSERT_EQ(out.bytes, fg.bytes) << "chunk " << chunk;
    }
}

TEST(Paths, BackgroundAlphaIsZeroWhateverTheColoursAlpha)
{
    for (bool floats : {false, true}) {
        Cast cast = default_cast();
        // The bytes are 10, 20, 30 and 200. The 200 must not reach the output: the expected alpha
        // is 0 on both paths.
        memcpy(cast.bcol, "\x0a\x14\x1e\xc8", 4);
        Image fg = floats ? Image::make_floats(2, 2, std::vector<float>({0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}))
                          : Image::make_bytes(2, 2, std::vector<unsigned char>(16, 0));
        // Turns the zeroed bytes into opaque green. Alpha has to be set as well, because a pixel
        // with alpha 0 shows the background without being keyed, and the test would then not
        // exercise the key.
        if (!floats)
            for (int i = 0; i < 4; i++) fg.bytes[4 * i + 1] = 255, fg.bytes[4 * i + 3] = 255;
        Image out = floats ? Image::make_floats(2, 2) : Image::make_bytes(2, 2);
        render(cast, fg, nullptr, out);
        for (int i = 0; i < 4; i++) {
            if (floats) {
                expect_bits(pixel(out, i), {10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 0}, "float");
            } else {
                EXPECT_EQ(std::vector<unsigned char>(&out.bytes[4 * i], &out.bytes[4 * i] + 4),
                          std::vector<unsigned char>({10, 20, 30, 0}));
            }
        }
    }
}

// With doit[0] at 0 the inversion switch must have no effect either. NaN, -0 and 2.5 are chosen
// because a clamp, a conversion or a float comparison could alter or miss them, hence memcmp over
// the 32 bytes of two float pixels.
TEST(Paths, EffectOffPassesThroughExactly)
{
    for (int16_t invert : {0, 1}) {
        Cast cast = default_cast(1);
        cast.doit[0] = 0, cast.doit[1] = invert;
        Image fg = Image::make_floats(2, 1, {0, 1, 0, 1, NAN, -0.0f, 2.5f, 0.25f});
        Image out = Image::make_floats(2, 1);
        std::string text = render(cast, fg, nullptr, out, 3.0f);
        EXPECT_EQ(memcmp(out.floats.data(), fg.floats.data(), 32), 0);
        EXPECT_EQ(text, "\nchromasieve...frame 3...setting up\njust lurking...\n");

        Image bfg = Image::make_bytes(2, 1, {0, 255, 0, 255, 1, 2, 3, 4});
        Image bout = Image::make_bytes(2, 1);
        render(cast, bfg, nullptr, bout);
        EXPECT_EQ(bout.bytes, bfg.bytes);
    }
}

// Pins the full text, so a changed, missing or reordered message fails. The byte path adds a
// conversion message at each end, and inversion adds its own after the key mask. The background
// line shows each byte divided by 255: 0x33 is 51, printed as 0.200, and 0x80 is 128, printed as
// 0.502. The alpha is printed although the composite does not use it.
TEST(Console, WholeFramesAtTalk1)
{
    const std::string head = "\nchromasieve...frame 12...setting up\n";
    const std::string bgline = "-> background color  R:0.200 G:0.400 B:1.000 A:0.502 ...\n";
    struct Case {
        const char *what;
        bool floats;
        int invert;
        std::string text;
    } cases[] = {
        {"bytes", false, 0,
         head + "\nno floatbuffer...this plugin uses float values->converting...\n" + bgline +
             "show: 0) normal output \nprocessing image...key mask set...\nconverting back to char values...done\n"},
        {"floats, inverted", true, 1,
         head + bgline + "show: 0) normal output \nprocessing image...key mask set...inverting mask...done\n"},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast(1);
        cast.doit[1] = (int16_t)c.invert;
        memcpy(cast.bcol, "\x33\x66\xff\x80", 4);
        Image fg = c.floats ? Image::make_floats(2, 1, {0, 1, 0, 1, 1, 1, 1, 1})
                            : Image::make_bytes(2, 1, {0, 255, 0, 255, 255, 255, 255, 255});
        Image out = c.floats ? Image::make_floats(2, 1) : Image::make_bytes(2, 1);
        EXPECT_EQ(render(cast, fg, nullptr, out, 12.9f), c.text) << c.what;
    }
}

// A null head marks the silent case, where the sum is 0. A sum of -1 still prints, so the test is
// for non-zero, not for positive. Frame numbers are cut toward zero: -3.7 prints as -3 and 2.99 as
// 2.
TEST(Console, TalkIsTheSumOfItsTwoValuesAndFrameIsTruncated)
{
    struct Case {
        int16_t talk0, talk1;
        float frame;
        const char *head;
    } cases[] = {
        {0, 0, 5.0f, nullptr},
        {1, 0, -3.7f, "\nchromasieve...frame -3...setting up\n"},
        {1, 1, 2.99f, "\nchromasieve...frame 2...setting up\n"},
        {-1, 0, 0.0f, "\nchromasieve...frame 0...setting up\n"},
    };
    for (const Case &c : cases) {
        Cast cast = default_cast();
        cast.talk[0] = c.talk0, cast.talk[1] = c.talk1;
        Image fg = Image::make_floats(1, 1, {1, 1, 1, 1});
        Image out = Image::make_floats(1, 1);
        std::string text = render(cast, fg, nullptr, out, c.frame);
        if (!c.head) {
            EXPECT_EQ(text, "");
        } else {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
            EXPECT_NE(text.find("done\n"), std::string::npos);
        }
    }
}

// When either buffer is refused, the output must equal the foreground. The first pixel is green,
// which the key would have replaced, so a partly processed frame cannot pass. The composite buffer
// is tried on the byte path only, as the float path does not request it.
TEST(Allocation, FailuresPassTheFrameThroughAndLeakNothing)
{
    struct Case {
        const char *what;
        bool floats;
        const char *label;
    } cases[] = {
        {"work image, float path", true, "workbuf"},
        {"work image, byte path", false, "workbuf"},
        {"composite, byte path", false, "malfback"},
    };
    for (const Case &c : cases) {
        for (int talk : {0, 1}) {
            SCOPED_TRACE(c.what);
            Cast cast = default_cast(talk);
            Image fg = c.floats ? Image::make_floats(2, 1, {0, 1, 0, 1, 0.25f, 0.5f, 2, 1})
                                : Image::make_bytes(2, 1, {0, 255, 0, 255, 9, 8, 7, 6});
            Image out = c.floats ? Image::make_floats(2, 1) : Image::make_bytes(2, 1);
            long before = alloc_outstanding();
            alloc_reset();
            alloc_fail_label(c.label);
            std::string text = render(cast, fg, nullptr, out);
            alloc_reset();
            EXPECT_EQ(alloc_outstanding(), before);
            EXPECT_NE(text.find("buffer allocation failure\n"), std::string::npos) << text;
            // The failure message is printed even when talk is off, and then it is the whole text.
            if (talk == 0) EXPECT_EQ(text, "buffer allocation failure\n");
            EXPECT_EQ(text.find("done"), std::string::npos);
            if (c.floats)
                EXPECT_EQ(memcmp(out.floats.data(), fg.floats.data(), 32), 0);
            else
                EXPECT_EQ(out.bytes, fg.bytes);
        }
    }
}

// A buffer takes sx * sy pixels of four floats, here 3 * 2 * 16 = 96 bytes. The byte path needs a
// second one of the same size for its float composite. The order of the requests is checked too.
TEST(Allocation, RequestsAreTheTwoFrameBuffersWithTheirLabels)
{
    for (bool floats : {false, true}) {
        Cast cast = default_cast();
        Image fg = floats ? Image::make_floats(3, 2) : Image::make_bytes(3, 2);
        Image out = floats ? Image::make_floats(3, 2) : Image::make_bytes(3, 2);
        alloc_reset();
        render(cast, fg, nullptr, out);
        std::vector<std::pair<int, std::string>> got;
        for (const AllocRequest &r : alloc_log()) got.push_back({r.len, r.label});
        std::vector<std::pair<int, std::string>> want = {{96, "workbuf"}};
        if (!floats) want.push_back({96, "malfback"});
        EXPECT_EQ(got, want);
        EXPECT_EQ(alloc_outstanding(), 0);
    }
}

TEST(Allocation, ByteFrameWithoutForegroundBytesLeavesOutputAlone)
{
    Cast cast = default_cast(1);
    Image fg;  // no image at all
    // The record has a size but no pixels, so the frame passes the size check and gets as far as
    // the byte conversion, which has to stop for lack of a source.
    fg.sx = 2, fg.sy = 1;
    Image out = Image::make_bytes(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    std::string text = render(cast, fg, nullptr, out);
    EXPECT_EQ(out.bytes, std::vector<unsigned char>({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(alloc_outstanding(), 0);
    EXPECT_NE(text.find("\nno floatbuffer...this plugin uses float values->converting...\n"
                        "heh...no char buffer either...aborting\n"),
              std::string::npos);
    EXPECT_EQ(text.find("done"), std::string::npos);
}

// Frames a corrupted project or a careless host could hand over: none may
// read or write outside the buffers.
TEST(BadInput, DisplaySelectorOutsideItsRangeShowsTheComposite)
{
    for (int sc : {-1, 6, 1000, INT32_MIN}) {
        Cast cast = default_cast(1);
        cast.showchannel = sc;
        Image fg = Image::make_floats(2, 1, {0, 1, 0, 1, 1, 1, 1, 1});
        Image out = Image::make_floats(2, 1);
        std::string text = render(cast, fg, nullptr, out);
        // The console repeats the selector as it was given, while the label and the pixels are
        // those of selector 0.
        EXPECT_NE(text.find("show: " + std::to_string(sc) + ") normal output \nprocessing image..."),
                  std::string::npos)
            << text;
        expect_bits(pixel(out, 0), {0, 0, 0, 0}, "green");
        expect_bits(pixel(out, 1), roundtrip(kWhite), "white");
    }
}

// Sizes of zero or less, and products 16 * sx * sy past INT32_MAX, some of
// which overflow even 64 bits or wrap a 32-bit product to a small frame:
// refused before anything is touched, with the checkerboard and edge
// softening on, the stages that loop over sx and sy.
TEST(BadInput, FrameSizesThatNoBufferHoldsLeaveTheOutputAlone)
{
    struct Case {
        int sx, sy;
    } cases[] = {{0, 1},         {1, 0},       {-2, 3},     {3, -2},
                 {-4, -4},       {16384, 8192}, {INT32_MAX, 2}, {46341, 46341},
                 {INT32_MAX, INT32_MAX}, {1 << 30, 1 << 30}, {INT32_MAX, 1 << 30},
                 {1 << 16, 1 << 16}, {65537, 65535}};
    for (const Case &c : cases) {
        // The size is refused with the effect off as well, so the check has to come before the
        // pass-through copy.
        for (int16_t on : {0, 1}) {
            Cast cast = default_cast();
            cast.doit[0] = on;
            cast.check[0] = 1;
            cast.edgeblur = 1;
            Image fg = Image::make_bytes(1, 1, {1, 2, 3, 4});
            Image out = Image::make_bytes(1, 1, {9, 9, 9, 9});
            alloc_reset();
            std::string text = host_capture([&] {
                // Called directly so that the stated size can differ from the 1 x 1 images behind
                // the records; a stage that believed the size would run past four bytes.
                host_render(&plugin().host, &cast, 1, c.sx, c.sy, &fg.ib, nullptr, &out.ib);
            });
            EXPECT_EQ(text, "bad frame size " + std::to_string(c.sx) + "x" + std::to_string(c.sy) +
                                "...aborting\n");
            EXPECT_TRUE(alloc_log().empty());
            EXPECT_EQ(out.bytes, std::vector<unsigned char>({9, 9, 9, 9}));
        }
    }
}

// The three parts cover a record without pixels, a record with the wrong kind of pixels and no
// record at all. In the second, bytes are not converted for a float output: the plug-in reports
// the lack and leaves the 5s in place.
TEST(BadInput, MissingImagesAreNeverDereferenced)
{
    Cast cast = default_cast(1);
    Image fg = Image::make_floats(1, 1, {1, 1, 1, 1});
    Image empty;
    empty.sx = empty.sy = 1;

    // output record with neither image: nothing to write, nothing leaked
    std::string text = render(cast, fg, nullptr, empty);
    EXPECT_EQ(alloc_outstanding(), 0);

    // float output but no float foreground: output left as it was
    Image out = Image::make_floats(1, 1, {5, 5, 5, 5});
    Image bfg = Image::make_bytes(1, 1, {255, 255, 255, 255});
    text = render(cast, bfg, nullptr, out);
    EXPECT_NE(text.find("no float foreground...aborting\n"), std::string::npos) << text;
    EXPECT_EQ(out.floats, std::vector<float>({5, 5, 5, 5}));
    EXPECT_EQ(alloc_outstanding(), 0);

    // null records
    text = host_capture([&] { host_render(&plugin().host, &cast, 1, 1, 1, nullptr, nullptr, &out.ib); });
    // The 5s also survive a null foreground record, so the output is not cleared before the inputs
    // are checked.
    EXPECT_EQ(out.floats, std::vector<float>({5, 5, 5, 5}));
    text = host_capture([&] { host_render(&plugin().host, &cast, 1, 1, 1, &fg.ib, nullptr, nullptr); });
    EXPECT_EQ(alloc_outstanding(), 0);
}

}  // namespace
