/* The soft matte keeps its buffers in the calling thread from frame to
 * frame (soft_matte.h): a frame keyed after others, of other sizes and
 * kinds (over a background, with a plate, a colour laid where the key
 * removed the backing), gives the bits it gives in a thread of its own. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "soft_matte.h"

namespace {

/* A keyed frame drawn in code: a green backing lit unevenly with grain, a
 * disc of subject with a soft rim and a few strands; the key's alpha 0 on
 * the backing, 255 on the subject, between on the rim; `laid` the colour
 * the key laid where it removed the backing. */
struct Shot {
    int sx, sy;
    std::vector<unsigned char> fg, out, plate;
};
Shot draw(int sx, int sy, unsigned seed, unsigned char laid)
{
    Shot s{sx, sy, {}, {}, {}};
    std::mt19937 rng(seed);
    std::normal_distribution<float> grain(0.0f, 3.0f);
    s.fg.resize((size_t)4 * sx * sy), s.out.resize(s.fg.size()), s.plate.resize(s.fg.size());
    float cx = sx * 0.45f, cy = sy * 0.55f, r = std::min(sx, sy) * 0.3f;
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            size_t i = 4 * ((size_t)y * sx + x);
            float light = 0.8f + 0.4f * (x + y) / (sx + sy);
            float back[3] = {40 * light, 170 * light, 70 * light};
            float d = hypotf(x - cx, y - cy) - r, a = d < -2 ? 1.0f : d > 2 ? 0.0f : (2 - d) / 4;
            if (x % 9 == 0 && y < cy && d < 12) a = std::max(a, 0.6f); /* a strand */
            const float subject[3] = {180, 120, 90};
            for (int c = 0; c < 3; c++) {
                float v = subject[c] * a + back[c] * (1 - a) + grain(rng);
                s.fg[i + c] = (unsigned char)std::min(std::max(lrintf(v), 0L), 255L);
                s.plate[i + c] = (unsigned char)std::min(std::max(lrintf(back[c]), 0L), 255L);
            }
            s.fg[i + 3] = s.plate[i + 3] = 255;
            unsigned char ka = a >= 0.9f ? 255 : a <= 0.1f ? 0 : (unsigned char)lrintf(a * 255);
            for (int c = 0; c < 3; c++) s.out[i + c] = ka == 0 ? laid : s.fg[i + c];
            s.out[i + 3] = ka;
        }
    return s;
}

enum Kind { PLAIN, OVER_BACKGROUND, WITH_PLATE };
std::vector<unsigned char> soft(const Shot &s, Kind kind)
{
    std::vector<unsigned char> out = s.out;
    SoftMatteSettings st;
    soft_matte_frame_bytes(st, s.sx, s.sy, s.fg.data(), kind == WITH_PLATE ? s.plate.data() : nullptr,
                           kind == OVER_BACKGROUND ? s.plate.data() : nullptr, out.data());
    return out;
}
std::vector<float> soft_floats(const Shot &s, Kind kind)
{
    std::vector<float> fg(s.fg.begin(), s.fg.end()), out(s.out.begin(), s.out.end()), plate(s.plate.begin(), s.plate.end());
    for (std::vector<float> *v : {&fg, &out, &plate})
        for (float &x : *v) x /= 255.0f;
    SoftMatteSettings st;
    soft_matte_frame(st, s.sx, s.sy, fg.data(), kind == WITH_PLATE ? plate.data() : nullptr,
                     kind == OVER_BACKGROUND ? plate.data() : nullptr, out.data());
    return out;
}

TEST(SoftMatteReuse, AFrameAfterOthersAsAlone)
{
    const Shot target = draw(96, 64, 7, 0);
    for (Kind kind : {PLAIN, OVER_BACKGROUND, WITH_PLATE}) {
        std::vector<unsigned char> alone;
        std::vector<float> alone_f;
        std::thread([&] { alone = soft(target, kind), alone_f = soft_floats(target, kind); }).join();
        /* the matte does something here: the frame is not left as keyed */
        EXPECT_NE(alone, target.out) << kind;
        std::vector<unsigned char> after;
        std::vector<float> after_f;
        std::thread([&] {
            /* frames before it: larger, smaller, of every kind, a colour laid */
            soft(draw(203, 141, 1, 0), WITH_PLATE);
            soft(draw(37, 29, 2, 90), PLAIN);
            soft_floats(draw(150, 90, 3, 200), OVER_BACKGROUND);
            soft(draw(96, 64, 4, 30), PLAIN);
            soft_floats(draw(203, 141, 5, 0), WITH_PLATE);
            after = soft(target, kind), after_f = soft_floats(target, kind);
        }).join();
        EXPECT_EQ(after, alone) << kind;
        ASSERT_EQ(after_f.size(), alone_f.size());
        EXPECT_EQ(memcmp(after_f.data(), alone_f.data(), after_f.size() * sizeof(float)), 0) << kind;
    }
}

}  // namespace
