/* The stand-in host's opt-in recycling of frame-sized blocks: the same
 * block comes back for the same length, while the request log, the
 * outstanding count, failure injection and the double-free check stay
 * exact, and frames render to the same bits as with fresh memory. */
#include "fixture.h"

namespace {

const int kBig = 2 << 20; /* frame-sized: above the recycling threshold */

class AllocRecycling : public ::testing::Test {
protected:
    void SetUp() override
    {
        alloc_reset();
        base = alloc_outstanding();
        alloc_set_recycling(true);
    }
    void TearDown() override
    {
        alloc_set_recycling(false);
        alloc_reset();
    }
    long base = 0;
};

TEST_F(AllocRecycling, SameLengthGetsTheReleasedBlockBack)
{
    void *p = mallocN(kBig, "first");
    ASSERT_NE(p, nullptr);
    freeN(p);
    EXPECT_EQ(alloc_outstanding(), base);
    void *q = mallocN(kBig, "second");
    EXPECT_EQ(q, p);
    EXPECT_EQ(alloc_outstanding(), base + 1);
    freeN(q);
    EXPECT_EQ(alloc_outstanding(), base);

    const std::vector<AllocRequest> &log = alloc_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].len, kBig);
    EXPECT_EQ(log[0].label, "first");
    EXPECT_FALSE(log[0].failed);
    EXPECT_EQ(log[1].len, kBig);
    EXPECT_EQ(log[1].label, "second");
    EXPECT_FALSE(log[1].failed);
}

TEST_F(AllocRecycling, ABlockInUseOrOfAnotherLengthIsNeverHandedOut)
{
    void *p = mallocN(kBig, "kept");
    void *other = mallocN(kBig, "in use");
    EXPECT_NE(other, p);
    freeN(p);
    /* p waits for a request of its own length; this one is longer */
    void *longer = mallocN(kBig + 16, "longer");
    EXPECT_NE(longer, p);
    EXPECT_NE(longer, other);
    EXPECT_EQ(alloc_outstanding(), base + 2);
    freeN(longer);
    freeN(other);
    EXPECT_EQ(alloc_outstanding(), base);
}

TEST_F(AllocRecycling, FailureInjectionStillApplies)
{
    void *p = mallocN(kBig, "workbuf");
    freeN(p);
    alloc_fail_nth(1);
    EXPECT_EQ(mallocN(kBig, "workbuf"), nullptr);
    EXPECT_EQ(alloc_outstanding(), base);
    /* the failed request did not use up the kept block */
    void *q = mallocN(kBig, "workbuf");
    EXPECT_EQ(q, p);
    freeN(q);

    alloc_fail_label("tempbuf");
    EXPECT_EQ(mallocN(kBig, "tempbuf"), nullptr);
    const std::vector<AllocRequest> &log = alloc_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_FALSE(log[0].failed);
    EXPECT_TRUE(log[1].failed);
    EXPECT_FALSE(log[2].failed);
    EXPECT_TRUE(log[3].failed);
    EXPECT_EQ(alloc_outstanding(), base);
}

TEST(AllocRecyclingDeath, ReleasingABlockTwiceStillAborts)
{
    EXPECT_DEATH(
        {
            alloc_set_recycling(true);
            void *p = mallocN(kBig, "twice");
            freeN(p);
            freeN(p);
        },
        "freeN of a block it never handed out");
}

/* A 320 x 240 frame (its float buffers are above the threshold): green
 * backing with grain, a grey-skinned disc with a spill-tinted rim. */
std::vector<unsigned char> test_frame(int sx, int sy)
{
    std::vector<unsigned char> px((size_t)4 * sx * sy);
    uint32_t seed = 12345;
    for (int y = 0; y < sy; y++) {
        for (int x = 0; x < sx; x++) {
            seed = seed * 1664525u + 1013904223u;
            int grain = (int)(seed >> 28) - 8;
            int dx = x - sx / 2, dy = y - sy / 2;
            int d2 = dx * dx + dy * dy, r = sy / 3;
            unsigned char *p = &px[(size_t)4 * (y * sx + x)];
            if (d2 < (r - 4) * (r - 4)) {
                p[0] = (unsigned char)(180 + grain), p[1] = (unsigned char)(150 + grain);
                p[2] = (unsigned char)(130 + grain);
            } else if (d2 < r * r) {
                p[0] = (unsigned char)(120 + grain), p[1] = (unsigned char)(170 + grain);
                p[2] = (unsigned char)(100 + grain);
            } else {
                p[0] = (unsigned char)(40 + grain), p[1] = (unsigned char)(190 + grain);
                p[2] = (unsigned char)(60 + grain);
            }
            p[3] = 255;
        }
    }
    return px;
}

struct Rendered {
    std::vector<unsigned char> bytes;
    std::vector<float> floats;
    std::vector<AllocRequest> log;
};

Rendered render_once(bool floats)
{
    const int sx = 320, sy = 240;
    Image fg = Image::make_bytes(sx, sy, test_frame(sx, sy));
    Image out = Image::make_bytes(sx, sy);
    if (floats) {
        std::vector<float> f((size_t)4 * sx * sy);
        for (size_t i = 0; i < f.size(); i++) f[i] = fg.bytes[i] / 255.0f;
        fg = Image::make_floats(sx, sy, f);
        out = Image::make_floats(sx, sy);
    }
    Cast c = everything_on(default_cast(0));
    alloc_reset();
    render(c, fg, nullptr, out);
    return {out.bytes, out.floats, alloc_log()};
}

void expect_same_log(const std::vector<AllocRequest> &a, const std::vector<AllocRequest> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].len, b[i].len) << "request " << i;
        EXPECT_EQ(a[i].label, b[i].label) << "request " << i;
        EXPECT_EQ(a[i].failed, b[i].failed) << "request " << i;
    }
}

TEST(AllocRecyclingFrames, RenderTheSameBitsAndReleaseEverything)
{
    for (bool floats : {false, true}) {
        SCOPED_TRACE(floats ? "float path" : "byte path");
        long base = alloc_outstanding();
        Rendered fresh = render_once(floats);
        ASSERT_FALSE(fresh.log.empty());

        alloc_set_recycling(true);
        /* the second frame gets the first frame's released blocks, stale
         * contents and all */
        Rendered first = render_once(floats);
        Rendered second = render_once(floats);
        alloc_set_recycling(false);
        EXPECT_EQ(alloc_outstanding(), base);

        for (const Rendered *r : {&first, &second}) {
            EXPECT_TRUE(r->bytes == fresh.bytes);
            ASSERT_EQ(r->floats.size(), fresh.floats.size());
            if (!fresh.floats.empty())  // memcmp takes no null pointer, even for 0 bytes
                EXPECT_EQ(memcmp(r->floats.data(), fresh.floats.data(), fresh.floats.size() * 4), 0);
            expect_same_log(r->log, fresh.log);
        }
    }
    alloc_reset();
}

}  // namespace
