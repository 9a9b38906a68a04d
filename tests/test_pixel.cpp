// Byte/float and RGB/YUV conversions, to the bit.
#include <math.h>

#include <random>

#include "fixture.h"

namespace {

// The colour matrices as plain double arithmetic, rounded once; this file
// is compiled without contraction, so these are the unfused sums.
void ref_rgb2yuv(const float *c, float *o)
{
    // The inputs are copied before o is written, so c and o may be the same array.
    double r = c[0], g = c[1], b = c[2];
    o[0] = (float)(0.299 * r + 0.587 * g + 0.114 * b);
    o[1] = (float)(-0.147 * r - 0.289 * g + 0.436 * b + 0.5);
    o[2] = (float)(0.615 * r - 0.515 * g - 0.1 * b + 0.5);
    o[3] = c[3];
}

void ref_yuv2rgb(const float *c, float *o)
{
    double y = c[0], u = c[1], v = c[2];
    o[0] = (float)(y + 1.14 * (v - 0.5));
    o[1] = (float)(y - 0.395 * (u - 0.5) - 0.581 * (v - 0.5));
    o[2] = (float)(y + 2.032 * (u - 0.5));
    o[3] = c[3];
}

TEST(Bytes, EveryByteRoundTripsThroughFloat)
{
    unsigned char in[256], back[256];
    float f[256];
    for (int i = 0; i < 256; i++) in[i] = (unsigned char)i;
    plugin().ch2fl(in, f, 256);
    plugin().fl2ch(f, back, 256);
    for (int i = 0; i < 256; i++) {
        // Compared by bits with one single-precision division, so a conversion that lands one bit
        // away fails here even where the byte would still come back right.
        EXPECT_EQ(bits(f[i]), bits((float)i / 255.0f)) << i;
        EXPECT_EQ(back[i], i);
    }
}

TEST(Bytes, Fl2chSpecialValues)
{
    // Halves round up: 0.5 * 255 = 127.5 gives 128, while 2.4999 goes down to 2. Values past
    // either end saturate, infinities included, and a NaN of either sign gives 0.
    struct Case {
        float in;
        int out;
    } cases[] = {
        {0.5f, 128}, {1.0f, 255},      {1.2f, 255},       {-0.3f, 0},      {NAN, 0},
        {-NAN, 0},   {1e30f, 255},     {INFINITY, 255},   {-INFINITY, 0},  {-0.0f, 0},
        {0.0f, 0},   {2.4999f / 255, 2},
    };
    for (const Case &c : cases) {
        // 77 is no row's expected byte, so a call that writes nothing fails.
        unsigned char b = 77;
        plugin().fl2ch(&c.in, &b, 1);
        EXPECT_EQ(b, c.out) << c.in;
    }
}

TEST(Bytes, ZeroOrNegativeCountConvertsNothing)
{
    // Any conversion would show: a 9 would turn 7.0 into 9 / 255, and a 7.0 would turn 9 into 255.
    unsigned char b[4] = {9, 9, 9, 9};
    float f[4] = {7, 7, 7, 7};
    for (int n : {0, -1, -1000}) {
        plugin().ch2fl(b, f, n);
        plugin().fl2ch(f, b, n);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(f[i], 7.0f);
        EXPECT_EQ(b[i], 9);
    }
}

TEST(Yuv, KnownColours)
{
    struct Case {
        float rgb[4];
        float yuv[3];
        // Tolerance 0 asks for equality: white's weights sum to 1 for Y and cancel for U and V,
        // leaving the 0.5 offset. Green's V is 0.5 - 0.515 = -0.015, below zero and not clamped.
        float tol;
    } cases[] = {
        {{1, 1, 1, 0.25f}, {1.0f, 0.5f, 0.5f}, 0},
        {{0, 0, 0, 1}, {0.0f, 0.5f, 0.5f}, 0},
        {{0, 1, 0, 0.75f}, {0.587f, 0.211f, -0.015f}, 1e-6f},
    };
    for (const Case &c : cases) {
        float o[4];
        plugin().frgb2fyuv(c.rgb, o);
        for (int k = 0; k < 3; k++) EXPECT_NEAR(o[k], c.yuv[k], c.tol) << k;
        EXPECT_EQ(bits(o[3]), bits(c.rgb[3]));
    }
}

TEST(Yuv, GreenComesBackOutOfRangeAndUnclamped)
{
    float green[4] = {0, 1, 0, 1}, yuv[4], rgb[4];
    plugin().frgb2fyuv(green, yuv);
    plugin().fyuv2frgb(yuv, rgb);
    EXPECT_NEAR(rgb[0], 0.0f, 0.001f);
    EXPECT_NEAR(rgb[1], 1.0f, 0.001f);
    EXPECT_NEAR(rgb[2], 0.0f, 0.001f);
    // The two matrices are only approximate inverses. Green's YUV of 0.587, 0.211, -0.015 gives R
    // = 0.587 - 1.14 * 0.515 = -0.0001 and G = 1.0004, so a clamp to 0..1 would break these signs.
    EXPECT_LT(rgb[0], 0.0f);
    EXPECT_GT(rgb[1], 1.0f);
    EXPECT_LT(rgb[2], 0.0f);
}

// Byte colours whose unfused sums differ from a fused multiply-add: a
// build that contracts the matrices gives other bits here.
TEST(Yuv, NoFusedMultiplyAdd)
{
    const unsigned char cases[][4] = {{0, 227, 125, 255}, {22, 108, 15, 255}};
    for (const auto &px : cases) {
        float c[4], o[4], ref[4];
        plugin().ch2fl(px, c, 4);
        plugin().frgb2fyuv(c, o);
        ref_rgb2yuv(c, ref);
        double r = c[0], g = c[1], b = c[2];
        float fy = (float)fma(0.114, b, fma(0.587, g, 0.299 * r));
        float fu = (float)(fma(0.436, b, fma(-0.289, g, -0.147 * r)) + 0.5);
        // Each fma skips the rounding of its product. If neither Y nor U differed from the plain
        // sums, a contracted build would pass the checks below as well.
        ASSERT_TRUE(fy != ref[0] || fu != ref[1]) << "case must tell fused from unfused";
        EXPECT_EQ(bits(o[0]), bits(ref[0]));
        EXPECT_EQ(bits(o[1]), bits(ref[1]));
    }
}

TEST(Yuv, RandomPixelsMatchTheUnfusedSumsAndConvertInPlace)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.5f, 1.5f);
    for (int n = 0; n < 100000; n++) {
        float c[4] = {d(rng), d(rng), d(rng), d(rng)}, o[4], ref[4], inplace[4];
        plugin().frgb2fyuv(c, o);
        ref_rgb2yuv(c, ref);
        // In place, a conversion that stored its first result before reading all its inputs would
        // compute the rest from a changed component.
        memcpy(inplace, c, sizeof c);
        plugin().frgb2fyuv(inplace, inplace);
        for (int k = 0; k < 4; k++) {
            ASSERT_EQ(bits(o[k]), bits(ref[k])) << n << " " << k;
            ASSERT_EQ(bits(inplace[k]), bits(o[k]));
        }
        plugin().fyuv2frgb(c, o);
        ref_yuv2rgb(c, ref);
        memcpy(inplace, c, sizeof c);
        plugin().fyuv2frgb(inplace, inplace);
        for (int k = 0; k < 4; k++) {
            ASSERT_EQ(bits(o[k]), bits(ref[k])) << n << " " << k;
            ASSERT_EQ(bits(inplace[k]), bits(o[k]));
        }
    }
}

}  // namespace
