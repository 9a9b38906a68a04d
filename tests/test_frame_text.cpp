// One frame with every option on at talk 2: the whole console text, line by
// line, and the buffers it asks for, in order.
#include "fixture.h"

namespace {

// The blur's talk-2 kernel lines for strength 1, radius 2 (DV pre-filter)
// and strength 0.6, radius 1 (default edge softening).
const char *kDvKernel = "filter -2: 0.140567...subtotal=0.140567\n"
                        "filter -1: 0.226592...subtotal=0.367158\n"
                        "filter 0: 0.265683...subtotal=0.632842\n"
                        "filter 1: 0.226592...subtotal=0.859433\n"
                        "filter 2: 0.140567...subtotal=1.000000\n";
// The three weights cover offsets -radius to +radius and sum to 1. The subtotals add unrounded
// weights, so they can differ in the last digit from the printed ones: 0.281217 + 0.437565 is
// 0.718782, but 0.718783 is shown.
const char *kEdgeKernel = "filter -1: 0.281217...subtotal=0.281217\n"
                          "filter 0: 0.437565...subtotal=0.718783\n"
                          "filter 1: 0.281217...subtotal=1.000000\n";

TEST(FrameText, EveryOptionOnAtTalk2)
{
    // Both cases share this part. The pass counts are the kernel length, 2 * radius + 1: 5 for the
    // DV blurs at radius 2 and 3 for the edge blur at radius 1. Starting with a std::string is
    // needed because a literal and a char pointer cannot be added.
    const std::string dv = std::string("dv 4:1:1 filter U & V blur...") +
                           "\nstart blur...malloc ok..." + kDvKernel +
                           "blur channel 1 only...horiz pass 5x ok...vert pass 5x ok\n" +
                           "\nstart blur...malloc ok..." + kDvKernel +
                           "blur channel 2 only...horiz pass 5x ok...vert pass 5x ok\n" + "dv filter done\n";
    // The figures follow from the cast set below: tgfact 0.5 prints as 0.500, and bcol 255, 128,
    // 0, 64 divided by 255 prints as 1.000, 0.502, 0.000, 0.251.
    const std::string key_to_end =
        std::string("\nprocessing image...key mask set...inverting mask...") +
        "\nspill+ control at 0.500%...auto respill to background color\n" +
        "R:1.000 G:0.502 B:0.000 A:0.251 ...\n" + "edge blur..." + "\nstart blur...malloc ok..." +
        kEdgeKernel + "horiz pass 3x ok...vert pass 3x ok\n";
    struct Case {
        const char *what;
        // Selects the format of both the input and the output. The byte path adds the two
        // conversion messages and the "malfback" request.
        bool bytes;
        int16_t check1;  // check (1, check1): checkerboard or second input
        int display;
        std::string text;
        // Labels in order of request. The three tempbuf and filterbuf pairs belong to the U blur,
        // the V blur and the edge softening.
        std::vector<std::string> requests;
    } cases[] = {
        {"bytes, checkerboard, composite", true, 0, 0,
         "\nchromasieve...frame 7...setting up\n"
         "\nno floatbuffer...this plugin uses float values->converting...\n"
         "-> background: checkerboard...\n" +
             dv + "show: 0) normal output " + key_to_end + "\nconverting back to char values..." + "done\n",
         {"workbuf", "malfback", "tempbuf", "filterbuf", "tempbuf", "filterbuf", "tempbuf", "filterbuf"}},
        {"floats, second input, alpha mask", false, 1, 2,
         "\nchromasieve...frame 7...setting up\n"
         "-> background: ibuf2...\n" +
             dv + "show: 2) key mask... " + key_to_end + "done\n",
         {"workbuf", "tempbuf", "filterbuf", "tempbuf", "filterbuf", "tempbuf", "filterbuf"}},
    };
    // a short frame and a tall one, which the plug-in streams row by row
    for (const Case &c : cases) {
        for (int sy : {3, 40}) {
            Cast cast = default_cast(2);
            cast.doit[0] = 1, cast.doit[1] = 1;
            cast.dv411 = 1;
            cast.check[0] = 1, cast.check[1] = c.check1;
            cast.showchannel = c.display;
            cast.bcol[0] = 255, cast.bcol[1] = 128, cast.bcol[2] = 0, cast.bcol[3] = 64;
            cast.edgeblur = 1;
            cast.bleed[0] = 1, cast.bleed[1] = 1, cast.tgfact = 0.5f;
            // These three values leave no trace in the expected text.
            cast.yadj = 0.25f, cast.uadj = -0.5f, cast.vadj = 1.0f;
            const int sx = 4;
            std::vector<unsigned char> px((size_t)4 * sx * sy);
            // Alpha is 255 throughout and the other bytes wrap modulo 256: i = 8 gives 296, stored
            // as 40.
            for (size_t i = 0; i < px.size(); i++) px[i] = (unsigned char)(i % 4 == 3 ? 255 : 37 * i);
            std::vector<float> fpx(px.begin(), px.end());
            // Scaled to 0..1, so the float case holds the same picture as the byte case.
            for (float &v : fpx) v /= 255.0f;
            Image fg = c.bytes ? Image::make_bytes(sx, sy, px) : Image::make_floats(sx, sy, fpx);
            Image out = c.bytes ? Image::make_bytes(sx, sy) : Image::make_floats(sx, sy);
            Image second = Image::make_floats(sx, sy, std::vector<float>((size_t)4 * sx * sy, 0.25f));

            // Read after the images are built, so the balance checked at the end covers the render
            // alone.
            long before = alloc_outstanding();
            alloc_reset();
            // The second input is passed in both cases, so the checkerboard case also shows that
            // check decides the background, not the presence of an image. Frame number 7.9 is
            // printed as 7, cut off and not rounded.
            std::string text = render(cast, fg, &second, out, 7.9f);
            std::vector<std::string> labels;
            for (const AllocRequest &r : alloc_log()) labels.push_back(r.label);
            EXPECT_EQ(text, c.text) << c.what << " height " << sy;
            EXPECT_EQ(labels, c.requests) << c.what << " height " << sy;
            EXPECT_EQ(alloc_outstanding(), before) << c.what << " height " << sy;
        }
    }
}

}  // namespace
