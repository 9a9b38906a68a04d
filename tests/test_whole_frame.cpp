// Whole frames of many sizes and option sets against a plain reference of
// the effect written stage by stage over whole images: background, DV
// pre-filter, display, key with spill control, edge softening, mask. Every
// output value must match to the bit, on float and byte images. The sizes
// cover short frames, which the plug-in runs stage by stage, and tall ones
// around and beyond the height from which it streams rows.
#include "fixture.h"
#include "reference.h"

namespace {

float ref_check_grey(int x, int y)
{
    const float dark = 0.333f, light = 1.0f - dark;
    return (x / 8 + y / 8) % 2 == 0 ? dark : light;
}

// The effect on a float frame; second is the second input's floats, or
// null when there is none.
Floats ref_effect(const Cast &c, const Floats &fg, const Floats *second, int sx, int sy)
{
    int n = sx * sy;
    Floats work = ref_image_yuv(fg), back(4 * n);
    float col[4];
    for (int k = 0; k < 4; k++) col[k] = (float)c.bcol[k] / 255.0f;

    int check = c.check[0] + c.check[1];
    if (check >= BACKGROUND_SECOND && !second) check = BACKGROUND_COLOUR;
    for (int i = 0; i < n; i++) {
        float *p = &back[4 * i];
        if (check == 0) {
            p[0] = col[0], p[1] = col[1], p[2] = col[2];
        } else if (check < 2) {
            p[0] = p[1] = p[2] = ref_check_grey(i % sx, i / sx);
        } else {
            for (int k = 0; k < 3; k++) p[k] = (*second)[4 * i + k];
        }
        p[3] = 0.0f;
    }
    if (c.dv411) {
        work = ref_blur(work, sx, sy, 1.0f, 2, -2);
        work = ref_blur(work, sx, sy, 1.0f, 2, -3);
    }

    int show = c.showchannel;
    if (show == 1) {
        for (int i = 0; i < n; i++) {
            const float *w = &work[4 * i];
            float *p = &back[4 * i];
            p[0] = w[2] > c.vclip ? 1.0f : 0.0f;
            p[1] = w[0] < c.ymin ? 0.5f : (w[0] > c.ymax ? 1.0f : 0.0f);
            p[2] = w[1] > c.uclip ? 1.0f : 0.0f;
        }
        return back;
    }
    if (show >= 3) {
        for (int i = 0; i < n; i++)
            for (int k = 0; k < 4; k++) back[4 * i + k] = work[4 * i + show - 3];
        return back;
    }

    float bg[4];
    ref_rgb2yuv(col, bg);
    int bleed = c.bleed[0] + c.bleed[1];
    for (int i = 0; i < n; i++) {
        const float *w = &work[4 * i];
        if (w[3] == 0.0f) continue;
        bool keep = w[0] <= c.ymin || w[0] >= c.ymax || w[1] >= c.uclip || w[2] >= c.vclip;
        if (c.doit[1]) keep = !keep;
        if (!keep) continue;
        ref_yuv2rgb(w, &back[4 * i]);
        if (bleed) ref_despill(&back[4 * i], w[0], bg, {bleed, c.tgfact, c.yadj, c.uadj, c.vadj});
    }
    Floats soft = back;
    if (c.edgeblur && c.eblur > 0.0f && c.erad > 0) soft = ref_blur(back, sx, sy, c.eblur, c.erad, -1);
    for (int i = 0; i < n; i++) {
        float *p = &back[4 * i];
        const float *s = &soft[4 * i];
        if (show == 2) {
            float a = c.edgeblur ? s[3] : p[3];
            p[0] = p[1] = p[2] = p[3] = a;
        } else if (c.edgeblur && (double)s[3] > 0.05 && (double)s[3] < 0.95) {
            for (int k = 0; k < 4; k++) p[k] = s[k];
        }
    }
    return back;
}

// A green-screen-like frame: greenish backing with noise, subject pixels
// of random colour, a few transparent and partly transparent ones.
std::vector<unsigned char> test_frame(int sx, int sy, uint32_t seed)
{
    Floats noise = ref_pattern(4 * sx * sy, seed);
    Floats fg(4 * sx * sy);
    for (int i = 0; i < sx * sy; i++) {
        const float *r = &noise[4 * i];
        float *p = &fg[4 * i];
        int x = i % sx, y = i / sx;
        bool subject = (x - sx / 2) * (x - sx / 2) + (y - sy / 2) * (y - sy / 2) < sx * sy / 5;
        if (subject) {
            p[0] = r[0], p[1] = 0.3f + 0.7f * r[1], p[2] = r[2];
            p[3] = r[3] < 0.1f ? 0.0f : (r[3] < 0.25f ? r[3] * 3 : 1.0f);
        } else {
            p[0] = 0.15f * r[0], p[1] = 0.6f + 0.3f * r[1], p[2] = 0.2f * r[2], p[3] = 1.0f;
        }
    }
    return ref_floats2bytes(fg);
}

// The stages on, and the edge softening's strength and radius.
struct Case {
    const char *what;
    Options o;
    float eblur;
    int erad;
};

Cast case_cast(const Case &k)
{
    Cast c = with_options(default_cast(), k.o);
    c.eblur = k.eblur, c.erad = k.erad;
    c.tgfact = 0.6f, c.yadj = 0.3f, c.uadj = -0.2f, c.vadj = 0.4f;
    c.bcol[0] = 30, c.bcol[1] = 60, c.bcol[2] = 200, c.bcol[3] = 255;
    return c;
}

TEST(WholeFrame, EveryDisplayAndOptionAtManySizes)
{
    const Case cases[] = {
        {"plain composite", {0, false, false, false, 0, 0}, 0.6f, 1},
        {"plain over the checkerboard, inverted", {0, true, false, false, 0, 1}, 0.6f, 1},
        {"plain over the second input", {0, false, false, false, 0, 2}, 0.6f, 1},
        {"spill, sharp", {0, false, false, false, 1, 0}, 0.6f, 1},
        {"spill+, sharp, checkerboard", {0, false, false, false, 2, 1}, 0.6f, 1},
        {"everything on, composite", {0, true, true, true, 2, 1}, 0.6f, 1},
        {"spill, soft edge of radius 5, second input", {0, false, false, true, 1, 2}, 2.0f, 5},
        {"spill+, soft edge, DV, checkerboard", {0, false, true, true, 2, 1}, 1.2f, 3},
        {"mask, soft edge", {2, false, true, true, 1, 0}, 0.9f, 2},
        {"mask, inverted, sharp", {2, true, false, false, 2, 2}, 0.6f, 1},
        {"selection with DV", {1, true, true, true, 2, 1}, 0.6f, 1},
        {"Y with DV", {3, false, true, true, 0, 0}, 0.6f, 1},
        {"U with DV", {4, false, true, false, 0, 2}, 0.6f, 1},
        {"V with DV", {5, true, true, true, 1, 1}, 0.6f, 1},
    };
    struct Size {
        int sx, sy;
    } sizes[] = {{1, 1},  {1, 17}, {17, 1}, {2, 3},   {37, 29}, {64, 3},
                 {3, 40}, {130, 11}, {5, 16}, {5, 30}, {5, 31}, {45, 64}};
    for (const Size &sz : sizes) {
        std::vector<unsigned char> bytes = test_frame(sz.sx, sz.sy, (uint32_t)(sz.sx * 131 + sz.sy));
        Floats floats = ref_bytes2floats(bytes);
        // float frames may also carry negative alphas, which the key keeps,
        // and -0, which it skips like 0
        for (size_t i = 3; i < floats.size(); i += 4 * 7) floats[i] = i % 8 == 3 ? -0.25f : -0.0f;
        Floats second = ref_pattern(4 * sz.sx * sz.sy, 99);
        Image second_img = Image::make_floats(sz.sx, sz.sy, second);
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << k.what << ", " << sz.sx << "x" << sz.sy);
            Cast cast = case_cast(k);
            Floats want = ref_effect(cast, floats, &second, sz.sx, sz.sy);

            Image in = Image::make_floats(sz.sx, sz.sy, floats), out = Image::make_floats(sz.sx, sz.sy);
            long before = alloc_outstanding();
            render(cast, in, &second_img, out);
            EXPECT_EQ(alloc_outstanding(), before);
            expect_same_bits(out.floats, want, "floats");

            Floats wantb = ref_effect(cast, ref_bytes2floats(bytes), &second, sz.sx, sz.sy);
            Image bin = Image::make_bytes(sz.sx, sz.sy, bytes), bout = Image::make_bytes(sz.sx, sz.sy);
            render(cast, bin, &second_img, bout);
            EXPECT_EQ(bout.bytes, ref_floats2bytes(wantb)) << "bytes";
        }
    }
}

}  // namespace
