/* `chromasieve suggest` and the sample generator's looks and true matte:
 * the box suggested from a shot, applied by `chromasieve key`, is scored
 * against the matte the generator wrote with the shot. */
#include "cli_fixture.h"

namespace {

struct Keyed {
    double removed = 0; /* share of pure backing (matte 0) removed */
    double lost = 0;    /* share of pure subject (matte 1) removed */
};

class SuggestTest : public CliTest {
protected:
    /* Keys the shot with the flags through the plug-in's mask display and
     * scores the mask against the true matte. */
    Keyed score(const std::string &shot, const std::string &truth, const std::string &flags)
    {
        Outcome k = sh("chromasieve key " + shot + " -o mask.png --opaque --quiet --set showchannel=matte " + flags);
        EXPECT_EQ(k.status, 0) << k.err;
        int mx = 0, my = 0, tx = 0, ty = 0;
        std::vector<float> mask = read_grey(at("mask.png"), &mx, &my), cover = read_grey(at(truth), &tx, &ty);
        EXPECT_EQ(mx, tx);
        EXPECT_EQ(my, ty);
        EXPECT_FALSE(mask.empty());
        double nb = 0, rb = 0, ns = 0, ls = 0;
        for (size_t i = 0; i < mask.size() && i < cover.size(); i++) {
            bool removed = mask[i] == 0.0f;
            if (cover[i] <= 0.0f) nb++, rb += removed;
            if (cover[i] >= 1.0f) ns++, ls += removed;
        }
        Keyed r;
        r.removed = nb ? rb / nb : 0;
        r.lost = ns ? ls / ns : 1;
        return r;
    }
    /* The flags `suggest` prints, with its report on standard error. */
    std::string suggest(const std::string &args, Outcome *o)
    {
        *o = sh("chromasieve suggest " + args);
        std::string flags = o->out;
        while (!flags.empty() && flags.back() == '\n') flags.pop_back();
        return flags;
    }
    /* The share of the pixels where `inside` holds that the key with the
     * flags leaves opaque. */
    template <class Inside> double kept_share(const std::string &shot, const std::string &flags, Inside inside)
    {
        EXPECT_EQ(sh("chromasieve key " + shot + " -o keyed.png --quiet " + flags).status, 0);
        Rgba8 k = read8(at("keyed.png"));
        double n = 0, kept = 0;
        for (int y = 0; y < k.sy; y++)
            for (int x = 0; x < k.sx; x++)
                if (inside(x, y)) n++, kept += k.px[4 * ((size_t)y * k.sx + x) + 3] == 255;
        return n ? kept / n : 0;
    }

};

/* Every green backing under every light, one case each: the suggested
 * box removes at least 99.5 % of the backing and at most 0.5 % of the
 * subject. */
struct Shot {
    const char *backing, *light;
};

class SuggestShot : public SuggestTest, public ::testing::WithParamInterface<Shot> {};

TEST_P(SuggestShot, SuggestedBoxKeysTheGreenShot)
{
    const Shot &p = GetParam();
    Outcome s = sh(std::string("chromasieve sample -o shot.png --size 480x270 --backing ") + p.backing + " --light " +
                   p.light + " --matte truth.exr");
    ASSERT_EQ(s.status, 0) << s.err;
    Outcome o;
    std::string flags = suggest("shot.png", &o);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("backing: #"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("warning"), std::string::npos) << o.err;
    Keyed k = score("shot.png", "truth.exr", flags);
    EXPECT_GE(k.removed, 0.995) << flags;
    EXPECT_LE(k.lost, 0.005) << flags;
    /* --auto keys it as well on its own, the soft matte over that box:
     * the pure backing gone, the pure subject at least half opaque */
    ASSERT_EQ(sh("chromasieve key shot.png -o auto.png -q --auto").status, 0);
    Rgba8 a = read8(at("auto.png"));
    int tx = 0, ty = 0;
    std::vector<float> cover = read_grey(at("truth.exr"), &tx, &ty);
    ASSERT_EQ(cover.size(), (size_t)a.sx * a.sy);
    double nb = 0, rb = 0, ns = 0, ls = 0;
    for (size_t i = 0; i < cover.size(); i++) {
        unsigned char al = a.px[4 * i + 3];
        if (cover[i] <= 0.0f) nb++, rb += al == 0;
        if (cover[i] >= 1.0f) ns++, ls += al < 128;
    }
    EXPECT_GE(rb / nb, 0.995);
    EXPECT_LE(ls / ns, 0.005);
}

const Shot green_shots[] = {
    {"green", "uneven"},        {"green", "even"},        {"green", "shadow"},
    {"bright-green", "uneven"}, {"bright-green", "even"}, {"bright-green", "shadow"},
    {"dark-green", "uneven"},   {"dark-green", "even"},   {"dark-green", "shadow"},
    {"teal-green", "uneven"},   {"teal-green", "even"},   {"teal-green", "shadow"},
};

INSTANTIATE_TEST_SUITE_P(Greens, SuggestShot, ::testing::ValuesIn(green_shots),
                         [](const ::testing::TestParamInfo<Shot> &i) {
                             std::string n = std::string(i.param.backing) + "_" + i.param.light;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

/* The defaults are no answer on the teal-green backing in shadow. */
TEST_F(SuggestTest, DefaultsLeaveMostOfATealBacking)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 480x270 --backing teal-green --light shadow --matte truth.exr")
                  .status,
              0);
    Keyed d = score("shot.png", "truth.exr", "");
    EXPECT_LT(d.removed, 0.5);
}

/* The matte is 0 on the backing, 1 inside the subject and fractional on
 * the soft edge and the loose hair; the default look is the plain sample. */
TEST_F(SuggestTest, SampleWritesTheTrueMatte)
{
    ASSERT_EQ(sh("chromasieve sample -o plain.png --size 320x180").status, 0);
    Outcome s = sh("chromasieve sample -o shot.png --size 320x180 --backing green --light uneven --matte truth.exr");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(slurp(at("plain.png")), slurp(at("shot.png")));
    int sx = 0, sy = 0;
    std::vector<float> m = read_grey(at("truth.exr"), &sx, &sy);
    ASSERT_EQ(sx, 320);
    ASSERT_EQ(sy, 180);
    Rgba8 shot = read8(at("shot.png"));
    size_t soft = 0;
    for (size_t i = 0; i < m.size(); i++) {
        const unsigned char *p = &shot.px[4 * i];
        if (m[i] == 0.0f) {
            EXPECT_GT(p[1], std::max(p[0], p[2])) << "backing pixel " << i << " is not green";
        }
        soft += m[i] > 0.0f && m[i] < 1.0f;
    }
    EXPECT_EQ(m[0], 0.0f);
    EXPECT_EQ(m[(size_t)(0.375 * sy) * sx + (size_t)(sx * 0.45)], 1.0f) << "the face";
    EXPECT_GT(soft, 100u);
    /* another backing changes the picture but not the matte */
    ASSERT_EQ(sh("chromasieve sample -o blue.png --size 320x180 --backing blue --light shadow --matte blue.exr").status, 0);
    int bx, by;
    EXPECT_EQ(read_grey(at("blue.exr"), &bx, &by), m);
    Rgba8 blue = read8(at("blue.png"));
    EXPECT_GT(blue.px[2], blue.px[1]);
}

TEST_F(SuggestTest, SampleRefusesUnknownLooks)
{
    const struct {
        const char *args, *says;
    } cases[] = {
        {"--backing red", "--backing red: expected one of green, bright-green, dark-green, teal-green, blue"},
        {"--light dim", "--light dim: expected one of uneven, even, shadow"},
        {"--frames 1-2 --matte m.png", "several frames need a pattern"},
        {"--matte m.%04d.png", "a pattern needs --frames A-B"},
    };
    for (const auto &c : cases) {
        Outcome o = sh(std::string("chromasieve sample -o s.png --size 32x18 ") + c.args);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_TRUE(files().empty()) << c.args;
    }
}

/* Regions on the lit backing: the box removes them and the shadowed
 * backing of the same colour. */
TEST_F(SuggestTest, RegionsGiveTheBackingsPixels)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 480x270 --light shadow --matte truth.exr").status, 0);
    Outcome o;
    std::string flags = suggest("shot.png --region 10,10,60,40 --region 400,200,70,60", &o);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("(grown from the regions)"), std::string::npos) << o.err;
    ASSERT_EQ(sh("chromasieve key shot.png -o keyed.png --quiet " + flags).status, 0);
    Rgba8 k = read8(at("keyed.png"));
    for (int y = 10; y < 50; y++)
        for (int x = 10; x < 70; x++) ASSERT_EQ(k.px[4 * ((size_t)y * 480 + x) + 3], 0) << x << "," << y;
    /* the lit patches take in the shadows on the backing too */
    Keyed s = score("shot.png", "truth.exr", flags);
    EXPECT_GE(s.removed, 0.995) << flags;
    EXPECT_LE(s.lost, 0.005) << flags;
}

TEST_F(SuggestTest, BadRegionsAndShotsFailWithOneLine)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 64x36").status, 0);
    std::vector<unsigned char> grey((size_t)4 * 64 * 36, 128);
    write8(at("grey.png"), 64, 36, 4, grey);
    const struct {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        {"shot.png --region 1,2,3", 2, "--region 1,2,3: expected X,Y,W,H"},
        {"shot.png --region 1,2,0,4", 2, "expected X,Y,W,H in pixels, W and H above 0"},
        {"shot.png --region 100,100,5,5", 1, "region 100,100,5,5 lies outside the 64x36 frame"},
        {"grey.png", 1, "no backing found"},
        {"missing.png", 1, "missing.png"},
        {"", 2, "missing SHOT"},
        {"shot.png --frobnicate", 2, "unknown option '--frobnicate'"},
    };
    for (const auto &c : cases) {
        Outcome o = sh(std::string("chromasieve suggest ") + c.args);
        EXPECT_EQ(o.status, c.status) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "") << c.args;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
}

/* A subject the colour of a brighter, purer green than the backing lies
 * inside every box that holds the backing: the command says so. */
TEST_F(SuggestTest, WarnsWhenNoBoxSeparates)
{
    const int sx = 120, sy = 60;
    std::vector<unsigned char> px((size_t)4 * sx * sy);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            unsigned char *p = &px[4 * ((size_t)y * sx + x)];
            bool subject = x >= 60 && x < 100 && y >= 10 && y < 50;
            /* the subject: pure greens from dark to bright, about the backing's Y */
            float k = 0.5f + 0.8f * (x - 60) / 40.0f;
            /* the backing: one green under light that varies by +-10 % */
            float light = 0.9f + 0.2f * ((x * 7 + y * 13) % 17) / 16.0f;
            float rgb[3] = {0.20f * light, 0.60f * light, 0.27f * light};
            if (subject) rgb[0] = 0.05f * k, rgb[1] = 0.70f * k, rgb[2] = 0.05f * k;
            for (int c = 0; c < 3; c++) p[c] = (unsigned char)(rgb[c] * 255.0f + 0.5f);
            p[3] = 255;
        }
    write8(at("same.png"), sx, sy, 4, px);
    Outcome o;
    std::string flags = suggest("same.png", &o);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("warning: no key box separates the backing from the rest of the shot"), std::string::npos)
        << o.err;
    EXPECT_NE(flags.find("--set uclip="), std::string::npos);
}

}  // namespace

namespace {

/* A float shot with NaN and infinite pixels is refused with one line that
 * counts them, where they were taken into the backing ("Y nan" and a box
 * that removes nothing); under alpha 0, which the key leaves alone, they
 * do not count. */
TEST_F(SuggestTest, PixelsThatAreNotNumbersAreRefused)
{
    const int sx = 64, sy = 36;
    const struct {
        const char *name;
        int nan_every; /* G is NaN in every Nth pixel of the left half */
        bool strips;   /* NaN in columns 0-7, R +Inf and G -Inf in 60-63 */
        const char *says;
    } cases[] = {
        {"strips.exr", 0, true, "strips.exr: 432 pixels are not numbers (NaN or Inf)"},
        {"third.exr", 3, false, "third.exr: 384 pixels are not numbers (NaN or Inf)"},
    };
    for (const auto &c : cases) {
        std::vector<float> px((size_t)4 * sx * sy);
        for (int i = 0; i < sx * sy; i++) {
            float *p = &px[4 * (size_t)i];
            p[0] = 0.2f, p[1] = 0.6f + 0.001f * (i % 7), p[2] = 0.27f, p[3] = 1.0f;
            if (i % sx >= 40) p[0] = 0.8f, p[1] = 0.5f, p[2] = 0.4f;
            if (c.nan_every && i % sx < 32 && i % c.nan_every == 0) p[1] = NAN;
            if (c.strips && i % sx < 8) p[0] = p[1] = p[2] = NAN;
            if (c.strips && i % sx >= 60) p[0] = INFINITY, p[1] = -INFINITY;
        }
        /* left alone by the key, and so by suggest */
        px[4 * 40 + 1] = NAN, px[4 * 40 + 3] = 0.0f;
        auto out = OIIO::ImageOutput::create(at(c.name));
        ASSERT_TRUE(out);
        OIIO::ImageSpec header(sx, sy, 4, OIIO::TypeDesc::FLOAT);
        ASSERT_TRUE(out->open(at(c.name), header));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
        out->close();
        Outcome o;
        std::string flags = suggest(c.name, &o);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(flags, "") << c.name;
        EXPECT_EQ(o.err.rfind(std::string("chromasieve suggest: ") + c.says, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        /* key --auto finds nothing from them either, and says so once */
        Outcome k = sh(std::string("chromasieve key ") + c.name + " -o keyed.exr --auto");
        EXPECT_EQ(k.status, 1);
        EXPECT_NE(k.err.find("--auto: the frame holds"), std::string::npos) << k.err;
        EXPECT_NE(k.err.find("pixels that are not numbers (NaN or infinite)"), std::string::npos) << k.err;
        EXPECT_EQ(std::count(k.err.begin(), k.err.end(), '\n'), 1) << k.err;
    }
}

}  // namespace

namespace {

/* The box as a preset: `key --params` with it keys as the printed flags do. */
TEST_F(SuggestTest, SavesTheBoxAsAPreset)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 160x90 --light shadow").status, 0);
    Outcome o;
    std::string flags = suggest("shot.png --save-params box.txt", &o);
    ASSERT_EQ(o.status, 0) << o.err;
    std::string preset = slurp(at("box.txt"));
    EXPECT_NE(preset.find("uclip="), std::string::npos) << preset;
    ASSERT_EQ(sh("chromasieve key shot.png -o a.png -q " + flags).status, 0);
    ASSERT_EQ(sh("chromasieve key shot.png -o b.png -q --params box.txt").status, 0);
    EXPECT_EQ(read8(at("a.png")).px, read8(at("b.png")).px);
    Outcome bad = sh("chromasieve suggest shot.png --save-params nofolder/box.txt");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("nofolder/box.txt"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

/* Shots under the studio's uneven light: the backing (40, 170, 70) times
 * a gain 1 + 0.2 (x + y), x and y from -0.5 at the top left to 0.5 at the
 * bottom right, with grain of about 4/255; `subject` gives a pixel's own
 * colour, or false where the backing shows. */
template <class Subject> std::vector<unsigned char> uneven_shot(int sx, int sy, Subject subject)
{
    std::vector<unsigned char> px((size_t)4 * sx * sy);
    unsigned seed = 12345;
    auto grain = [&seed] {
        /* the sum of three uniform steps: roughly normal, spread 4/255 */
        float t = 0;
        for (int k = 0; k < 3; k++) seed = seed * 1103515245u + 12345u, t += (float)((seed >> 8) & 0xffff) / 65535.0f;
        return (t - 1.5f) * 8.0f;
    };
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            unsigned char *p = &px[4 * ((size_t)y * sx + x)];
            float gain = 1.0f + 0.2f * ((x + 0.5f) / sx - 0.5f + (y + 0.5f) / sy - 0.5f);
            float rgb[3] = {40 * gain, 170 * gain, 70 * gain};
            subject(x, y, rgb);
            for (int c = 0; c < 3; c++) p[c] = (unsigned char)std::min(255.0f, std::max(0.0f, rgb[c] + grain() + 0.5f));
            p[3] = 255;
        }
    return px;
}

/* An olive and yellow-green subject filling most of an unevenly lit frame
 * is no backing: the box found keeps it, where the histogram's cluster
 * grew over the subject and its box keyed most of it away. */
TEST_F(SuggestTest, KeepsAnOliveSubjectUnderUnevenLight)
{
    const int sx = 240, sy = 135;
    auto subject = [](int x, int y) { return x >= 20 && x < 220 && y >= 8 && y < 130; };
    write8(at("olive.png"), sx, sy, 4, uneven_shot(sx, sy, [&](int x, int y, float *rgb) {
               if (!subject(x, y)) return;
               /* yellow-green over most of it, an olive stripe */
               if (x < 60) rgb[0] = 120, rgb[1] = 130, rgb[2] = 30;
               else rgb[0] = 150, rgb[1] = 190, rgb[2] = 50;
           }));
    Outcome o;
    std::string flags = suggest("olive.png", &o);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GE(kept_share("olive.png", flags, subject), 0.99) << flags << "\n" << o.err;
    EXPECT_LE(kept_share("olive.png", flags, [](int x, int) { return x < 12 || x >= 228; }), 0.01)
        << flags;
    /* and --auto, with the soft matte, keeps it whole too */
    auto inner = [&](int x, int y) { return x >= 24 && x < 216 && y >= 12 && y < 126; };
    EXPECT_GE(kept_share("olive.png", "--auto", inner), 0.99);
    EXPECT_LE(kept_share("olive.png", "--auto", [](int x, int) { return x < 12 || x >= 228; }), 0.01);
}

/* A cast shadow with a hard edge, the backing at 60 % of its light in a
 * band across the frame, is backing too: the box removes it, where it
 * took the band's colour (outside the histogram's cluster) for subject
 * and kept it whole. */
TEST_F(SuggestTest, RemovesAHardEdgedShadowOfTheBacking)
{
    const int sx = 240, sy = 135;
    auto band = [](int x, int) { return x >= 150 && x < 200; };
    auto person = [](int x, int y) { return x >= 60 && x < 120 && y >= 30; };
    /* an evenly lit backing with a studio camera's fine grain */
    std::vector<unsigned char> px((size_t)4 * sx * sy);
    unsigned seed = 777;
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            unsigned char *p = &px[4 * ((size_t)y * sx + x)];
            float rgb[3] = {40, 170, 70}, gain = band(x, y) ? 0.6f : 1.0f;
            if (person(x, y)) rgb[0] = 200, rgb[1] = 150, rgb[2] = 120, gain = 1.0f;
            for (int c = 0; c < 3; c++) {
                seed = seed * 1103515245u + 12345u;
                float grain = (float)((seed >> 8) % 5) - 2.0f;
                p[c] = (unsigned char)std::min(255.0f, std::max(0.0f, rgb[c] * gain + grain + 0.5f));
            }
            p[3] = 255;
        }
    write8(at("shadow.png"), sx, sy, 4, px);
    Outcome o;
    std::string flags = suggest("shadow.png", &o);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_LE(kept_share("shadow.png", flags, band), 0.01) << flags << "\n" << o.err;
    EXPECT_GE(kept_share("shadow.png", flags, person), 0.99) << flags;
}

/* --auto finds the key once, from the first frame, and holds it: the
 * flags it says, given instead, key the sequence to the same files, and
 * so does any number of jobs. */
TEST_F(SuggestTest, AutoSaysTheFlagsItHoldsForEveryFrame)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --frames 1-3 --size 160x90").status, 0);
    const std::string seq = "chromasieve key shot.%04d.png --frames 1-3 -o ";
    Outcome one = sh(seq + "one.%04d.png --auto --jobs 1");
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string said = "chromasieve: --auto found ";
    size_t at_line = one.err.find(said);
    ASSERT_NE(at_line, std::string::npos) << one.err;
    std::string flags = one.err.substr(at_line + said.size());
    flags = flags.substr(0, flags.find('\n'));
    EXPECT_NE(flags.find("--refine=soft,grain="), std::string::npos) << flags;
    ASSERT_EQ(sh(seq + "three.%04d.png --auto --jobs 3").status, 0);
    ASSERT_EQ(sh(seq + "typed.%04d.png --jobs 2 " + flags).status, 0);
    for (const char *f : {"0001", "0002", "0003"}) {
        std::vector<unsigned char> a = read8(at(std::string("one.") + f + ".png")).px;
        EXPECT_EQ(a, read8(at(std::string("three.") + f + ".png")).px) << f;
        EXPECT_EQ(a, read8(at(std::string("typed.") + f + ".png")).px) << f;
    }
}

/* --auto on a raw stream finds the key from the stream's first frame,
 * read ahead from a pipe or in place from a file, and keys every frame as
 * the sequence of the same frames is keyed. */
TEST_F(SuggestTest, AutoOnAStreamKeysAsOnItsFrames)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --frames 1-3 --size 160x90").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.%04d.png --frames 1-3 -o files.%04d.png --auto -q").status, 0);
    std::string stream, keyed;
    for (const char *f : {"0001", "0002", "0003"}) {
        std::vector<unsigned char> in = read8(at(std::string("shot.") + f + ".png")).px,
                                   out = read8(at(std::string("files.") + f + ".png")).px;
        stream.append(in.begin(), in.end()), keyed.append(out.begin(), out.end());
    }
    Outcome piped = sh("cat | chromasieve key - --raw 160x90 -o - --auto -q --jobs 2", stream);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == keyed);
    spit(at("stream.raw"), stream);
    Outcome file = sh("chromasieve key - --raw 160x90 -o - --auto -q --jobs 1 < stream.raw");
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_TRUE(file.out == keyed);
}

/* A region dragged on the dark top left corner of an unevenly lit
 * backing takes in the rest of the backing but not the navy object beside
 * it, which the histogram's cluster took for a shadow of the backing. */
TEST_F(SuggestTest, RegionOnADarkCornerKeepsANavyObject)
{
    const int sx = 240, sy = 135;
    auto navy = [](int x, int y) { return x >= 40 && x < 80 && y >= 10 && y < 50; };
    auto person = [](int x, int y) { return x >= 120 && x < 200 && y >= 30; };
    write8(at("navy.png"), sx, sy, 4, uneven_shot(sx, sy, [&](int x, int y, float *rgb) {
               /* the navy object's edge is soft: 8 pixels of mixed colour round it */
               float dx = std::max(32 - x, x - 87), dy = std::max(2 - y, y - 57);
               float a = std::min(1.0f, std::max(0.0f, 1.0f - std::max(dx, dy) / 8.0f));
               const float n[3] = {10, 60, 80};
               for (int c = 0; c < 3; c++) rgb[c] = a * n[c] + (1 - a) * rgb[c];
               if (person(x, y)) rgb[0] = 200, rgb[1] = 150, rgb[2] = 120;
           }));
    Outcome o;
    std::string flags = suggest("navy.png --region 0,0,30,30", &o);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GE(kept_share("navy.png", flags, navy), 0.99) << flags << "\n" << o.err;
    EXPECT_LE(kept_share("navy.png", flags, [&](int x, int y) { return x >= 210 || (y >= 60 && x < 100); }),
              0.01)
        << flags;
}

/* Foliage with no green backing: khaki and olive leaves all over. No box
 * is proposed (status 1, one line), where the histogram's cluster spread
 * over the whole frame and its box keyed everything away. */
TEST_F(SuggestTest, NoGreenBackingIsNoBox)
{
    const int sx = 160, sy = 90;
    std::vector<unsigned char> px((size_t)4 * sx * sy);
    unsigned seed = 99;
    for (size_t i = 0; i < (size_t)sx * sy; i++) {
        seed = seed * 1103515245u + 12345u;
        float t = (float)((seed >> 8) & 0xffff) / 65535.0f;
        px[4 * i] = (unsigned char)(100 + 60 * t);
        px[4 * i + 1] = (unsigned char)(125 + 25 * t);
        px[4 * i + 2] = (unsigned char)(40 + 30 * (1 - t));
        px[4 * i + 3] = 255;
    }
    write8(at("leaves.png"), sx, sy, 4, px);
    Outcome o;
    std::string flags = suggest("leaves.png", &o);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(flags, "");
    EXPECT_NE(o.err.find("no backing found"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    /* key --auto says the same in one line, and writes nothing */
    Outcome k = sh("chromasieve key leaves.png -o keyed.png --auto");
    EXPECT_EQ(k.status, 1);
    EXPECT_NE(k.err.find("chromasieve: --auto: no backing found"), std::string::npos) << k.err;
    EXPECT_EQ(std::count(k.err.begin(), k.err.end(), '\n'), 1) << k.err;
    EXPECT_NE(access(at("keyed.png").c_str(), F_OK), 0);
}

}  // namespace
