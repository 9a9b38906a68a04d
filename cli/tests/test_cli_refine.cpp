/* --refine: the key's matte refined along the foreground's edges. The
 * tests run the built command and compare with its own output without
 * --refine, and with the sample's true matte. */
#include "cli_fixture.h"

#include <math.h>

namespace {

/* Whether the alpha bytes around (x, y), within `reach` pixels both ways,
 * are all the same as at (x, y) and are 0 or 255. */
bool flat_around(const Rgba8 &im, int x, int y, int reach)
{
    unsigned char a = im.px[4 * ((size_t)y * im.sx + x) + 3];
    if (a != 0 && a != 255) return false;
    for (int v = std::max(y - reach, 0); v <= std::min(y + reach, im.sy - 1); v++)
        for (int u = std::max(x - reach, 0); u <= std::min(x + reach, im.sx - 1); u++)
            if (im.px[4 * ((size_t)v * im.sx + u) + 3] != a) return false;
    return true;
}

/* The guided filter and the soft matte alike leave the bits deep inside
 * the backing and the subject as the hard key gave them. */
class CliRefineKeeps : public CliTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(CliRefineKeeps, TheBitsWhereTheMatteIsFlat)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 240x135").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.png -o hard.png --keep-alpha -q").status, 0);
    ASSERT_EQ(sh(std::string("chromasieve key shot.png -o soft.png --keep-alpha -q ") + GetParam()).status, 0);
    Rgba8 hard = read8(at("hard.png")), soft = read8(at("soft.png"));
    ASSERT_EQ(hard.px.size(), soft.px.size());
    size_t inside = 0, backing = 0, changed = 0, partial = 0;
    for (int y = 0; y < hard.sy; y++)
        for (int x = 0; x < hard.sx; x++) {
            size_t i = 4 * ((size_t)y * hard.sx + x);
            bool same = std::equal(&hard.px[i], &hard.px[i] + 4, &soft.px[i]);
            changed += !same;
            partial += soft.px[i + 3] != 0 && soft.px[i + 3] != 255;
            /* the refinement reaches twice the radius or the reach (8), the larger */
            if (!flat_around(hard, x, y, 8)) continue;
            (hard.px[i + 3] ? inside : backing)++;
            EXPECT_TRUE(same) << "pixel " << x << "," << y << " changed deep inside a flat region";
        }
    /* the shot has both kinds of flat region, and edges the refinement softens */
    EXPECT_GT(inside, 1000u);
    EXPECT_GT(backing, 1000u);
    EXPECT_GT(partial, 100u);
    EXPECT_GE(changed, partial);
}

INSTANTIATE_TEST_SUITE_P(Refinements, CliRefineKeeps, ::testing::Values("--refine=radius=4", "--refine=soft"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param).find("soft") != std::string::npos ? "soft" : "guided";
                         });

struct FlatFrame {
    const char *name;
    unsigned char r, g, b;
    int ramp; /* added to red across the frame, a smooth gradient */
};
const FlatFrame flat_frames[] = {
    {"backing_green", 40, 200, 60, 0},
    {"grey_kept", 128, 128, 128, 0},
    {"skin_gradient", 120, 90, 70, 100},
};

class CliRefineFlat : public CliTest, public ::testing::WithParamInterface<FlatFrame> {};

/* A frame without edges is keyed all the same way: the refinement leaves it
 * as the key made it, on the byte and the float path. */
TEST_P(CliRefineFlat, FrameWithoutEdgesIsUnchanged)
{
    const FlatFrame &f = GetParam();
    int sx = 64, sy = 40;
    std::vector<unsigned char> px((size_t)4 * sx * sy);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            unsigned char *p = &px[4 * ((size_t)y * sx + x)];
            p[0] = (unsigned char)(f.r + f.ramp * x / sx), p[1] = f.g, p[2] = f.b, p[3] = 255;
        }
    write8(at("flat.png"), sx, sy, 4, px);
    for (const char *path : {"", " --float"}) {
        std::string ext = *path ? ".exr" : ".png";
        ASSERT_EQ(sh(std::string("chromasieve key flat.png -q --keep-alpha -o hard") + ext + path).status, 0);
        ASSERT_EQ(sh(std::string("chromasieve key flat.png -q --keep-alpha --refine -o soft") + ext + path).status, 0);
        if (*path) EXPECT_TRUE(same_bits(readf(at("hard.exr")).px, readf(at("soft.exr")).px)) << f.name;
        else EXPECT_EQ(read8(at("hard.png")).px, read8(at("soft.png")).px) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliRefineFlat, ::testing::ValuesIn(flat_frames),
                         [](const ::testing::TestParamInfo<FlatFrame> &i) { return std::string(i.param.name); });

/* The same bits from one process, from workers and from a raw stream. */
TEST_F(CliTest, RefineGivesTheSameBitsForAnyJobsAndOnAStream)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 160x90 --frames 1-3").status, 0);
    const std::string key = "chromasieve key shot.%04d.png --frames 1-3 --keep-alpha -q --refine=radius=5,eps=0.002,reach=12 ";
    ASSERT_EQ(sh(key + "-o one.%04d.png --jobs 1").status, 0);
    ASSERT_EQ(sh(key + "-o three.%04d.png --jobs 3").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.0001.png -q -o hard.png --keep-alpha").status, 0);
    for (int f = 1; f <= 3; f++) {
        char one[32], three[32];
        snprintf(one, sizeof one, "one.%04d.png", f), snprintf(three, sizeof three, "three.%04d.png", f);
        EXPECT_EQ(read8(at(one)).px, read8(at(three)).px) << f;
    }
    EXPECT_NE(read8(at("one.0001.png")).px, read8(at("hard.png")).px);
    /* the frames as a raw stream, through one process and through workers
     * (each frame steadied across the same neighbours as the files) */
    std::string raw, keyed;
    for (int f = 1; f <= 3; f++) {
        char shot[32], one[32];
        snprintf(shot, sizeof shot, "shot.%04d.png", f), snprintf(one, sizeof one, "one.%04d.png", f);
        Rgba8 in = read8(at(shot)), file = read8(at(one));
        raw.append(in.px.begin(), in.px.end()), keyed.append(file.px.begin(), file.px.end());
    }
    for (const char *jobs : {"1", "2"}) {
        Outcome r = sh(std::string("chromasieve key - --raw 160x90 -o - -q --refine=radius=5,eps=0.002,reach=12 --jobs ") + jobs, raw);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, keyed) << "--jobs " << jobs;
    }
}

/* A sample shot with its true matte, keyed hard and refined with the same
 * key box, the one `suggest` finds. */
class CliRefineTruth : public CliTest {
protected:
    std::vector<float> truth;
    Rgba8 hard, soft;
    void key_sample(const std::string &sample_args)
    {
        ASSERT_EQ(sh("chromasieve sample -o shot.png --size 480x270 --matte truth.exr" + sample_args).status, 0);
        /* the box `suggest` finds, its last line */
        ASSERT_EQ(sh("chromasieve suggest shot.png | tail -n 1 > box").status, 0);
        ASSERT_EQ(sh("chromasieve key shot.png -o hard.png --keep-alpha -q $(cat box)").status, 0);
        ASSERT_EQ(sh("chromasieve key shot.png -o soft.png --keep-alpha -q --refine $(cat box)").status, 0);
        int sx = 0, sy = 0;
        truth = read_grey(at("truth.exr"), &sx, &sy);
        hard = read8(at("hard.png")), soft = read8(at("soft.png"));
        ASSERT_EQ(truth.size(), (size_t)hard.sx * hard.sy);
        ASSERT_EQ(truth.size(), (size_t)soft.sx * soft.sy);
    }
};

/* The refined key is clearly closer to the true matte (SAD) than the hard
 * key at the default settings. */
TEST_F(CliRefineTruth, RefineBringsTheMatteCloserToTheTruth)
{
    ASSERT_NO_FATAL_FAILURE(key_sample(""));
    double sad_hard = 0, sad_soft = 0;
    for (size_t i = 0; i < truth.size(); i++) {
        sad_hard += fabs(hard.px[4 * i + 3] / 255.0 - truth[i]);
        sad_soft += fabs(soft.px[4 * i + 3] / 255.0 - truth[i]);
    }
    printf("SAD hard %.3f refined %.3f (thousands)\n", sad_hard / 1000, sad_soft / 1000);
    EXPECT_LT(sad_soft, 0.60 * sad_hard); /* measured: 0.54 */
}

struct SoftShot {
    const char *backing, *light;
    double soft; /* the share of the soft pixels' coverage refined, at least */
};
/* Shots where the key's box has to cut deep into the soft pixels: an
 * uneven backing, and one with the subject's hard shadow beside it. */
const SoftShot soft_shots[] = {
    {"green", "uneven", 0.62},     /* measured: 0.71 */
    {"teal-green", "shadow", 0.53}, /* measured: 0.62 */
};

class CliRefineSoft : public CliRefineTruth, public ::testing::WithParamInterface<SoftShot> {};

/* The soft pixels' coverage (true alpha 0.02 to 0.98): the share of it the
 * matte recovers, the sum of min(alpha, true alpha) over their sum. */
double soft_share(const Rgba8 &im, const std::vector<float> &truth)
{
    double have = 0, want = 0;
    for (size_t i = 0; i < truth.size(); i++)
        if (truth[i] >= 0.02f && truth[i] <= 0.98f)
            have += std::min(im.px[4 * i + 3] / 255.0, (double)truth[i]), want += truth[i];
    return have / want;
}

/* Where the key's box leaves most of the hair and the soft edge keyed out,
 * the refined matte recovers most of their coverage. */
TEST_P(CliRefineSoft, RecoversTheSoftCoverage)
{
    const SoftShot &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(key_sample(std::string(" --backing ") + c.backing + " --light " + c.light));
    double h = soft_share(hard, truth), r = soft_share(soft, truth);
    printf("soft coverage hard %.3f refined %.3f\n", h, r);
    EXPECT_GT(r, c.soft);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliRefineSoft, ::testing::ValuesIn(soft_shots),
                         [](const ::testing::TestParamInfo<SoftShot> &i) {
                             std::string n = std::string(i.param.backing) + "_" + i.param.light;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

/* A shot made here with its clean plate: a backing lit brightest behind
 * the subject (a hot spot the keyed-out pixels around the subject do not
 * show), and a subject of an opaque core in a translucent ring (45 %
 * coverage, as a flag or a veil) that the key's box removes whole, as it
 * does the backing. The grain is drawn apart for the shot and the plate,
 * as two exposures have it. `shift` moves the subject. */
struct PlateShot {
    static const int sx = 96, sy = 64;
    std::vector<unsigned char> shot, plate;
    std::vector<float> truth;
};

unsigned grain_hash(unsigned x)
{
    x ^= x >> 16, x *= 0x7feb352du, x ^= x >> 15, x *= 0x846ca68bu, x ^= x >> 16;
    return x;
}

PlateShot plate_shot(int shift)
{
    PlateShot s;
    const int n = PlateShot::sx * PlateShot::sy;
    s.shot.resize(4 * n), s.plate.resize(4 * n), s.truth.resize(n);
    const double backing[3] = {40, 170, 70}, subject[3] = {190, 70, 60};
    for (int y = 0; y < PlateShot::sy; y++)
        for (int x = 0; x < PlateShot::sx; x++) {
            int i = y * PlateShot::sx + x;
            double hx = x - 48.0, hy = y - 32.0, gain = 0.75 + 0.5 * exp(-(hx * hx + hy * hy) / (2 * 14.0 * 14.0));
            double dx = x - 48.0 - shift, dy = y - 32.0, r = sqrt(dx * dx + dy * dy);
            double a = r < 9 ? 1.0 : r < 20 ? 0.45 : 0.0;
            s.truth[i] = (float)a;
            for (int c = 0; c < 3; c++) {
                double b = backing[c] * gain;
                int g1 = (int)(grain_hash(4 * i + c) % 5) - 2, g2 = (int)(grain_hash(4 * i + c + 977u * n) % 5) - 2;
                s.shot[4 * i + c] = (unsigned char)std::min(255.0,
                                                            std::max(0.0, a * subject[c] + (1 - a) * b + g1 + 0.5));
                s.plate[4 * i + c] = (unsigned char)std::min(255.0, std::max(0.0, b + g2 + 0.5));
            }
            s.shot[4 * i + 3] = s.plate[4 * i + 3] = 255;
        }
    return s;
}

double sad(const Rgba8 &im, const std::vector<float> &truth)
{
    double sum = 0;
    for (size_t i = 0; i < truth.size(); i++) sum += fabs(im.px[4 * i + 3] / 255.0 - truth[i]);
    return sum;
}

/* The plate is the backing behind every pixel: the translucent ring,
 * which the key removes and the soft matte without a plate takes for
 * backing, keeps its coverage. */
TEST_F(CliTest, PlateGivesTheSoftMatteTheBackingBehindTheSubject)
{
    PlateShot s = plate_shot(0);
    write8(at("shot.png"), s.sx, s.sy, 4, s.shot);
    write8(at("plate.png"), s.sx, s.sy, 4, s.plate);
    ASSERT_EQ(sh("chromasieve key shot.png -o soft.png --keep-alpha -q --refine=soft").status, 0);
    Outcome r = sh("chromasieve key shot.png -o plated.png --keep-alpha -q --plate plate.png");
    ASSERT_EQ(r.status, 0) << r.err;
    Rgba8 soft = read8(at("soft.png")), plated = read8(at("plated.png"));
    double without = sad(soft, s.truth), with = sad(plated, s.truth);
    printf("SAD without the plate %.1f, with it %.1f\n", without, with);
    EXPECT_LT(with, 0.25 * without);
}

/* With a plate, the same bits from one process and from workers (which
 * read it again from the arguments), and from a raw stream. */
TEST_F(CliTest, PlateGivesTheSameBitsForAnyJobsAndOnAStream)
{
    std::string raw;
    for (int f = 1; f <= 3; f++) {
        PlateShot s = plate_shot(4 * f - 8);
        write8(at("shot." + std::to_string(f) + ".png"), s.sx, s.sy, 4, s.shot);
        if (f == 1) write8(at("plate.png"), s.sx, s.sy, 4, s.plate), raw.assign(s.shot.begin(), s.shot.end());
    }
    const std::string key = "chromasieve key shot.%d.png --frames 1-3 --keep-alpha -q --plate plate.png ";
    ASSERT_EQ(sh(key + "-o one.%d.png --jobs 1").status, 0);
    ASSERT_EQ(sh(key + "-o three.%d.png --jobs 3").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.1.png -o soft.png --keep-alpha -q --refine=soft").status, 0);
    for (int f = 1; f <= 3; f++) {
        std::string one = "one." + std::to_string(f) + ".png", three = "three." + std::to_string(f) + ".png";
        EXPECT_EQ(read8(at(one)).px, read8(at(three)).px) << f;
    }
    EXPECT_NE(read8(at("one.1.png")).px, read8(at("soft.png")).px);
    Rgba8 file = read8(at("one.1.png"));
    for (const char *jobs : {"1", "2"}) {
        Outcome r = sh(std::string("chromasieve key - --raw 96x64 -o - -q --plate plate.png --jobs ") + jobs, raw);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(file.px.begin(), file.px.end())) << "--jobs " << jobs;
    }
}

} // namespace
