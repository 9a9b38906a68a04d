/* The steadying across frames: noise taken down where the picture holds
 * still, a moving subject left as shot, cuts kept apart, and the byte
 * path's SIMD giving the bits of its plain form. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "steady.h"

namespace {

using Bytes = std::vector<unsigned char>;

/* A fixed sequence of numbers, the same on every machine. */
struct Dice {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 32);
    }
    /* roughly Gaussian, standard deviation sd: the sum of four uniforms */
    double gauss(double sd)
    {
        double u = 0;
        for (int k = 0; k < 4; k++) u += next() / 4294967296.0 * 2.0 - 1.0;
        return u * sd * sqrt(3.0 / 4.0);
    }
};

unsigned char clamp_byte(double v) { return (unsigned char)std::min(std::max(lround(v), 0L), 255L); }

/* A frame of sx x sy: a subject (a bright square) whose left edge is at
 * `edge`, over a green backing with a gentle gradient, plus noise of sd
 * steps; alpha opaque. */
Bytes picture(int sx, int sy, int edge, double sd, uint64_t seed)
{
    Dice d{seed};
    Bytes f(4 * (size_t)sx * sy);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            bool subject = x >= edge && x < edge + sx / 3 && y >= sy / 4 && y < 3 * sy / 4;
            double base[3] = {40.0 + x * 0.2, 170.0 - y * 0.1, 70.0};
            if (subject) base[0] = 200, base[1] = 150, base[2] = 120;
            size_t p = 4 * ((size_t)y * sx + x);
            for (int c = 0; c < 3; c++) f[p + c] = clamp_byte(base[c] + d.gauss(sd));
            f[p + 3] = 255;
        }
    return f;
}

std::vector<const unsigned char *> pointers(const std::vector<Bytes> &frames)
{
    std::vector<const unsigned char *> p;
    for (const Bytes &f : frames) p.push_back(f.data());
    return p;
}

Bytes steadied(const TemporalSettings &t, int sx, int sy, const std::vector<Bytes> &frames, int centre)
{
    Bytes out(frames[centre].size());
    steady_frame_bytes(t, sx, sy, pointers(frames).data(), (int)frames.size(), centre, out.data());
    return out;
}

/* The standard deviation of the green over the frame, about its mean,
 * against a frame without noise. */
double noise_of(const Bytes &f, const Bytes &clean)
{
    double s = 0, s2 = 0;
    size_t n = f.size() / 4;
    for (size_t p = 0; p < n; p++) {
        double d = (double)f[4 * p + 1] - clean[4 * p + 1];
        s += d, s2 += d * d;
    }
    return sqrt(s2 / n - (s / n) * (s / n));
}

TEST(Steady, StillFramesWithFreshNoiseLoseNoiseAsTheRootOfTheFramesUsed)
{
    const int sx = 96, sy = 64;
    const double sd = 4.0;
    Bytes clean = picture(sx, sy, 30, 0.0, 0);
    for (int reach : {1, 2}) {
        std::vector<Bytes> frames;
        for (int k = 0; k < 2 * reach + 1; k++) frames.push_back(picture(sx, sy, 30, sd, 100 + k));
        TemporalSettings t;
        t.reach = reach;
        double before = noise_of(frames[reach], clean), after = noise_of(steadied(t, sx, sy, frames, reach), clean);
        double ideal = before / sqrt(2.0 * reach + 1.0);
        /* near the mean of the frames, never below it (nothing does better
         * than the mean), and above it by at most a half: a neighbour is
         * taken whole only where its change is within the grain's usual
         * one, the farther ones more warily, so some of the noise stays */
        EXPECT_LT(after, 1.5 * ideal) << "reach " << reach << ": " << before << " -> " << after;
        EXPECT_GT(after, 0.95 * ideal) << "reach " << reach;
    }
}

TEST(Steady, AMovingSubjectIsLeftAsShotWithNoTrail)
{
    /* the subject moves 3 px a frame: where it moved, no neighbour's
     * colour may show (a trail would pull the edge's pixels a fifth of the
     * way to the other side's colour or more) */
    const int sx = 90, sy = 40;
    std::vector<Bytes> frames, clean;
    for (int k = 0; k < 5; k++) {
        frames.push_back(picture(sx, sy, 20 + 3 * k, 2.0, 200 + k));
        clean.push_back(picture(sx, sy, 20 + 3 * k, 0.0, 0));
    }
    TemporalSettings t;
    Bytes out = steadied(t, sx, sy, frames, 2);
    int moved = 0;
    for (size_t p = 0; p < out.size() / 4; p++) {
        bool changed = false;
        for (int k = 0; k < 5; k++) changed |= clean[k][4 * p] != clean[2][4 * p];
        if (!changed) continue;
        moved++;
        for (int c = 0; c < 3; c++)
            ASSERT_LE(abs((int)out[4 * p + c] - (int)frames[2][4 * p + c]), 6) << "pixel " << p << " colour " << c;
    }
    EXPECT_GT(moved, 100);
}

TEST(Steady, ANeighbourAcrossACutIsNotUsedNorThoseBeyondIt)
{
    const int sx = 64, sy = 48;
    TemporalSettings t;
    std::vector<Bytes> shot;
    for (int k = 0; k < 3; k++) shot.push_back(picture(sx, sy, 20, 4.0, 300 + k));
    /* after the cut: another picture, then one like the first shot again */
    std::vector<Bytes> across = shot;
    Bytes other = picture(sx, sy, 5, 4.0, 400);
    for (size_t i = 0; i < other.size(); i += 4) other[i + 1] = (unsigned char)(255 - other[i + 1]);
    across.push_back(other);
    across.push_back(picture(sx, sy, 20, 4.0, 500));
    /* the frame keyed is shot[2]: with the cut after it, as if the run ended there */
    std::vector<Bytes> alone(shot.begin(), shot.end());
    EXPECT_EQ(steadied(t, sx, sy, across, 2), steadied(t, sx, sy, alone, 2));
}

TEST(Steady, OneFrameIsCopied)
{
    const int sx = 13, sy = 7;
    std::vector<Bytes> one = {picture(sx, sy, 4, 4.0, 1)};
    one[0][3] = 17; /* an alpha that is kept */
    TemporalSettings t;
    EXPECT_EQ(steadied(t, sx, sy, one, 0), one[0]);
    std::vector<float> f(one[0].size()), out(f.size());
    for (size_t i = 0; i < f.size(); i++) f[i] = one[0][i] / 255.0f;
    const float *p = f.data();
    steady_frame(t, sx, sy, &p, 1, 0, out.data());
    EXPECT_EQ(out, f);
}

/* The byte path's SIMD forms against its plain one, on frames of odd sizes
 * (the last row and column alone) whose blocks fall all over the weight's
 * range: a picture with noise, a moving square, and random bytes. */
TEST(Steady, SimdGivesThePlainFormsBits)
{
    struct Case {
        int sx, sy, n, centre, reach;
        double sd;
        int step; /* the square's motion per frame */
    };
    const Case cases[] = {
        {1, 1, 3, 1, 1, 4, 0},   {3, 2, 2, 0, 2, 4, 1},    {5, 3, 5, 2, 2, 3, 1},    {7, 5, 5, 4, 2, 6, 2},
        {33, 17, 5, 2, 2, 4, 1}, {64, 9, 9, 4, 4, 5, 1},   {130, 11, 5, 1, 2, 2, 3}, {37, 21, 3, 1, 1, 8, 1},
        {41, 6, 7, 3, 3, 0, 1},  {20, 20, 5, 2, 2, -1, 0},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> frames;
        for (int k = 0; k < c.n; k++) {
            if (c.sd < 0) { /* random bytes: every frame across a cut, or not, at random */
                Dice d{(uint64_t)k + 7};
                Bytes f(4 * (size_t)c.sx * c.sy);
                for (unsigned char &v : f) v = (unsigned char)(d.next() >> 24);
                frames.push_back(f);
            } else
                frames.push_back(picture(c.sx, c.sy, c.sx / 4 + c.step * k, c.sd, 1000 + k));
        }
        TemporalSettings t;
        t.reach = c.reach;
        std::vector<const unsigned char *> p = pointers(frames);
        Bytes plain(frames[0].size());
        ASSERT_TRUE(steady_frame_bytes_form(STEADY_PLAIN, t, c.sx, c.sy, p.data(), c.n, c.centre, plain.data()));
        for (SteadyForm form : {STEADY_SSE2, STEADY_AVX2}) {
            Bytes simd(frames[0].size());
            if (!steady_frame_bytes_form(form, t, c.sx, c.sy, p.data(), c.n, c.centre, simd.data())) continue;
            EXPECT_EQ(simd, plain) << "form " << form << ", " << c.sx << "x" << c.sy << ", " << c.n << " frames";
        }
        EXPECT_EQ(steadied(t, c.sx, c.sy, frames, c.centre), plain);
    }
}

/* The regrain lays the grain back by the key's alpha: a fully kept pixel
 * keyed from the steadied frame gets the shot's own colours back, a
 * removed one keeps what the key laid; its SSE2 form gives the plain
 * form's bits on random bytes of odd sizes, the extremes included. */
TEST(Steady, RegrainRestoresTheShotWhereKeptAndItsFormsAgree)
{
    Dice d{99};
    for (int sx : {1, 3, 4, 7, 33}) {
        int sy = 5;
        size_t n = 4 * (size_t)sx * sy;
        Bytes shot(n), steady(n), out(n);
        for (size_t i = 0; i < n; i++) {
            shot[i] = (unsigned char)(d.next() >> 24), steady[i] = (unsigned char)(d.next() >> 24);
            out[i] = i % 4 == 3 ? (unsigned char)(i % 12 == 3 ? 0 : i % 12 == 7 ? 255 : d.next() >> 24)
                                : (unsigned char)(d.next() >> 24);
        }
        Bytes plain = out;
        ASSERT_TRUE(regrain_bytes_form(STEADY_PLAIN, sx, sy, shot.data(), steady.data(), plain.data()));
        Bytes simd = out;
        if (regrain_bytes_form(STEADY_SSE2, sx, sy, shot.data(), steady.data(), simd.data())) {
            EXPECT_EQ(simd, plain) << sx << "x" << sy;
        }
        Bytes chosen = out;
        regrain_bytes(sx, sy, shot.data(), steady.data(), chosen.data());
        EXPECT_EQ(chosen, plain);
        for (size_t p = 0; p < n / 4; p++) {
            EXPECT_EQ(plain[4 * p + 3], out[4 * p + 3]) << "alpha kept";
            if (out[4 * p + 3] != 0) continue;
            for (int c = 0; c < 3; c++) EXPECT_EQ(plain[4 * p + c], out[4 * p + c]) << "removed: unchanged";
        }
    }
    /* kept whole and keyed from the steadied frame as it is: the shot again */
    Bytes shot = picture(9, 4, 3, 6, 5), steady = picture(9, 4, 3, 0, 5), out = steady;
    regrain_bytes(9, 4, shot.data(), steady.data(), out.data());
    EXPECT_EQ(out, shot);
}

TEST(Steady, FloatsAndBytesAgreeWithinRounding)
{
    const int sx = 67, sy = 45;
    std::vector<Bytes> frames;
    for (int k = 0; k < 5; k++) frames.push_back(picture(sx, sy, 15 + k, 4.0, 600 + k));
    std::vector<std::vector<float>> f(5);
    std::vector<const float *> pf;
    for (int k = 0; k < 5; k++) {
        for (unsigned char v : frames[k]) f[k].push_back(v / 255.0f);
        pf.push_back(f[k].data());
    }
    TemporalSettings t;
    Bytes b = steadied(t, sx, sy, frames, 2);
    std::vector<float> out(f[2].size());
    steady_frame(t, sx, sy, pf.data(), 5, 2, out.data());
    double worst = 0, sum = 0;
    for (size_t i = 0; i < out.size(); i++) {
        double d = fabs(out[i] * 255.0 - b[i]);
        worst = std::max(worst, d), sum += d;
    }
    /* the bytes' weights are 16ths and their result rounded: a step at
     * most, half of one on average */
    EXPECT_LE(worst, 1.5);
    EXPECT_LE(sum / out.size(), 0.5);
}

TEST(Steady, SettingsAreReadAndABadOneIsOneClearLine)
{
    TemporalSettings t;
    std::string err;
    ASSERT_TRUE(temporal_parse("grain=0.02,reach=3", &t, &err)) << err;
    EXPECT_EQ(t.reach, 3);
    EXPECT_FLOAT_EQ(t.grain, 0.02f);
    struct Bad {
        const char *text, *says;
    };
    const Bad bad[] = {
        {"reach=0", "reach=0: the frames on each side must be a whole number from 1 to 4"},
        {"reach=5", "reach=5: the frames on each side must be a whole number from 1 to 4"},
        {"reach=2.5", "reach=2.5: the frames on each side must be a whole number from 1 to 4"},
        {"grain=-0.1", "grain=-0.1: the noise must be a number from 0 (measured) to 0.5"},
        {"grain=x", "grain=x: the noise must be a number from 0 (measured) to 0.5"},
        {"reach", "'reach': expected reach=R or grain=G"},
        {"reach=2,speed=3", "'speed=3': expected reach=R or grain=G"},
        {"", "'': expected reach=R or grain=G"},
    };
    for (const Bad &b : bad) {
        TemporalSettings u = t;
        EXPECT_FALSE(temporal_parse(b.text, &u, &err)) << b.text;
        EXPECT_EQ(err, b.says);
        EXPECT_EQ(u.reach, 3) << b.text << " changed the settings";
    }
}

}  // namespace
