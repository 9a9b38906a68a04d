/* The soft matte's pass over a frame's blocks (block_scan.h): the SSE2
 * forms for whole blocks of bytes and of floats give the scalar form's
 * class and sums to the bit, on random blocks of every class, with and
 * without the colour the key laid. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "block_scan.h"

namespace {

#ifdef __SSE2__
TEST(BlockScan, WholeByteBlocksAsScalar)
{
    std::mt19937 rng(20270102);
    const int stride = 9; /* pixels a row: the block lies inside a wider frame */
    std::vector<unsigned char> f(4 * stride * 4), o(4 * stride * 4);
    int classes[3] = {0, 0, 0};
    for (int n = 0; n < 20000; n++) {
        /* the alphas: all 0, all 255, or a few other values among them */
        int look = n % 3;
        for (size_t i = 0; i < f.size(); i++) {
            f[i] = (unsigned char)rng();
            /* now and then keyed out over nothing: every byte 0 */
            o[i] = n % 6 == 0 ? 0 : (unsigned char)rng();
            if (i % 4 == 3) {
                unsigned r = rng() % 64;
                o[i] = look == 0 ? 0 : look == 1 ? 255 : r == 0 ? (unsigned char)rng() : r < 32 ? 0 : 255;
            }
        }
        int x0 = (int)(rng() % (stride - 3));
        const unsigned char *fb = &f[4 * x0], *ob = &o[4 * x0];
        for (bool laid : {false, true}) {
            uint32_t a[9], b[9];
            uint8_t ka = block_scan::scan_block4_bytes(fb, ob, stride, laid, a);
            uint8_t kb = block_scan::scan_block(fb, ob, stride, 4, 4, laid, b);
            ASSERT_EQ(ka, kb) << "block " << n;
            int sums = ka ? 6 : 0, all = laid && (ka & block_scan::B_GONE) ? 9 : sums;
            for (int k = 0; k < all; k++) ASSERT_EQ(a[k], b[k]) << "block " << n << " sum " << k;
            classes[ka == block_scan::B_GONE ? 0 : ka == block_scan::B_KEPT ? 1 : 2]++;
        }
    }
    /* every class was met many times */
    for (int c : classes) EXPECT_GT(c, 1000);
}

/* The byte sums turned to single precision: the pairs in SSE2 as each
 * product alone, for sums of every size a block can hold and beyond (below 2^31). */
TEST(BlockScan, ByteSumsToFloatsAsScalar)
{
    std::mt19937 rng(20270104);
    const double scale = 1.0 / 255.0;
    for (int n = 0; n < 100000; n++) {
        uint32_t a[6];
        for (uint32_t &v : a) v = (rng() >> 1) >> (rng() % 31); /* below 2^31 */
        float o[6];
        block_scan::sums_to_floats(a, scale, o);
        for (int k = 0; k < 6; k++) {
            float want = (float)((double)a[k] * (k < 3 ? scale : scale * scale));
            ASSERT_EQ(memcmp(&o[k], &want, sizeof(float)), 0) << a[k] << " at " << k;
        }
    }
}

/* Floats of every size (so that the order of the sums shows in their
 * bits), of both signs now and then; alphas 0, 1, between, beyond, NaN. */
TEST(BlockScan, WholeFloatBlocksAsScalar)
{
    std::mt19937 rng(20270103);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const int stride = 7;
    std::vector<float> f(4 * stride * 4), o(4 * stride * 4);
    const float odd[] = {0.0f, -0.0f, 1.0f, 0.5f, -0.25f, 1.5f, NAN, 1e-30f};
    int classes[3] = {0, 0, 0};
    for (int n = 0; n < 20000; n++) {
        int look = n % 3;
        for (size_t i = 0; i < f.size(); i++) {
            float v = ldexpf(unit(rng), -(int)(rng() % 40));
            f[i] = rng() % 16 == 0 ? -v : v;
            o[i] = ldexpf(unit(rng), -(int)(rng() % 40));
            if (i % 4 == 3) {
                unsigned r = rng() % 64;
                o[i] = look == 0 ? (r < 32 ? 0.0f : -(float)r * 0.01f) : look == 1 ? 1.0f + (r < 32 ? 0.0f : (float)r) : r < 8 ? odd[r]
                                                                                          : r < 36 ? 0.0f : 1.0f;
            }
        }
        int x0 = (int)(rng() % (stride - 3));
        const float *fb = &f[4 * x0], *ob = &o[4 * x0];
        for (bool laid : {false, true}) {
            double a[9], b[9];
            uint8_t ka = block_scan::scan_block4_floats(fb, ob, stride, laid, a);
            uint8_t kb = block_scan::scan_block(fb, ob, stride, 4, 4, laid, b);
            ASSERT_EQ(ka, kb) << "block " << n;
            int sums = ka ? 6 : 0, all = laid && (ka & block_scan::B_GONE) ? 9 : sums;
            for (int k = 0; k < all; k++) ASSERT_EQ(memcmp(&a[k], &b[k], sizeof(double)), 0) << "block " << n << " sum " << k;
            classes[ka == block_scan::B_GONE ? 0 : ka == block_scan::B_KEPT ? 1 : 2]++;
        }
    }
    for (int c : classes) EXPECT_GT(c, 1000);
}
#endif

}  // namespace
