/* --colorspace: frames in another encoding than sRGB are encoded for the
 * key and decoded after it. The tests key a small scene twice: as
 * sRGB-encoded floats, and decoded here (with the standards' own curves,
 * in double precision) to linear or Rec.709 and keyed with --colorspace;
 * both keys must agree, and the second output must be in its input's
 * encoding. */
#include "cli_fixture.h"

#include <math.h>

namespace {

/* The inverse of the sRGB encoding, and the Rec.709 encoding (BT.709's
 * transfer function) of a linear value. */
double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }
double rec709_encode(double v) { return v < 0.018 ? 4.5 * v : 1.099 * pow(v, 0.45) - 0.099; }
double srgb_to_rec709(double v) { return rec709_encode(srgb_decode(v)); }

/* A space and how an sRGB-encoded value is written in it. */
struct Space {
    const char *word;
    double (*from_srgb)(double);
};
const Space spaces[] = {{"linear", srgb_decode}, {"rec709", srgb_to_rec709}};
void PrintTo(const Space &s, std::ostream *os) { *os << s.word; }

/* Flat patches of the scene, 8x8 pixels each, as sRGB-encoded colours.
 * Every colour keeps Y, U and V well away from the key's default bounds,
 * so that the rounding of a conversion cannot move a pixel across one. */
struct Patch {
    float r, g, b, a;
};
const Patch patches[] = {
    {0.15f, 0.55f, 0.20f, 1.0f}, /* green backing: removed */
    {0.05f, 0.20f, 0.07f, 1.0f}, /* the backing in shadow: removed, though dark */
    {0.80f, 0.55f, 0.45f, 1.0f}, /* skin: kept */
    {0.40f, 0.45f, 0.70f, 0.5f}, /* half-transparent blue-grey: kept */
    {0.95f, 0.85f, 0.75f, 1.0f}, /* a bright highlight: kept */
};
const int patch = 8, nsx = 5 * patch, nsy = patch;

/* The scene, encoded. */
RgbaF encoded_scene()
{
    RgbaF im;
    im.sx = nsx, im.sy = nsy;
    im.px.resize((size_t)4 * nsx * nsy);
    for (int y = 0; y < nsy; y++)
        for (int x = 0; x < nsx; x++) {
            const Patch &p = patches[x / patch];
            float *o = &im.px[4 * ((size_t)y * nsx + x)];
            o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = p.a;
        }
    return im;
}

/* A picture's sRGB-encoded colour in another space (alpha as it is). */
RgbaF converted(const RgbaF &im, double (*from_srgb)(double))
{
    RgbaF d = im;
    for (size_t i = 0; i < d.px.size(); i++)
        if (i % 4 != 3) d.px[i] = (float)from_srgb(d.px[i]);
    return d;
}

void writef(const std::string &path, const RgbaF &im, OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec header(im.sx, im.sy, 4, type);
    header.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, header));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, im.px.data()));
    out->close();
}


/* The alpha channel of a picture. */
std::vector<float> alpha_of(const RgbaF &im)
{
    std::vector<float> a(im.px.size() / 4);
    for (size_t i = 0; i < a.size(); i++) a[i] = im.px[4 * i + 3];
    return a;
}

/* The image library's built-in transforms are within 4e-6 of the exact
 * curves on the encoded side; through the key and back a colour stays
 * within this share of its size (or of 1, for small ones). */
const double tolerance = 1e-4;
bool near(double got, double want) { return fabs(got - want) <= tolerance * std::max(1.0, fabs(want)); }

/* Colours of two pictures (alpha left out) within the tolerance; names
 * the first pixel that is not. */
::testing::AssertionResult colours_near(const RgbaF &got, const RgbaF &want)
{
    if (got.px.size() != want.px.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (size_t i = 0; i < got.px.size(); i++)
        if (i % 4 != 3 && !near(got.px[i], want.px[i]))
            return ::testing::AssertionFailure() << "pixel " << i / 4 << " channel " << i % 4 << ": " << got.px[i]
                                                 << " for " << want.px[i];
    return ::testing::AssertionSuccess();
}

/* The image library's own curves: an OpenColorIO configuration named in
 * the environment would define the spaces its own way. */
void own_curves() { unsetenv("OCIO"); }

class CliColorspace : public CliTest, public ::testing::WithParamInterface<Space> {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        own_curves();
    }
    /* enc.exr, the scene as sRGB floats, and shot.exr, it in the space */
    void write_scene()
    {
        writef(at("enc.exr"), encoded_scene());
        writef(at("shot.exr"), converted(encoded_scene(), GetParam().from_srgb));
    }
    std::string space() const { return std::string(" --colorspace ") + GetParam().word; }
};

/* The file in another encoding keys as its sRGB version does, and the
 * result is in that encoding again: the kept colours come back as they
 * went in, the removed ones as the key made them, decoded. Keyed as it
 * is, the same file loses none of its dark backing. */
TEST_P(CliColorspace, KeysAsTheEncodedShotAndStaysInItsEncoding)
{
    write_scene();
    ASSERT_EQ(sh("chromasieve key enc.exr -o enc_keyed.exr -q").status, 0);
    Outcome r = sh("chromasieve key shot.exr -o keyed.exr -q" + space());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(sh("chromasieve key shot.exr -o as_is.exr -q").status, 0);

    RgbaF want = readf(at("enc_keyed.exr")), got = readf(at("keyed.exr")), shot = readf(at("shot.exr"));
    /* the key itself, never converted */
    EXPECT_EQ(alpha_of(got), alpha_of(want));
    EXPECT_TRUE(colours_near(got, converted(want, GetParam().from_srgb)));
    /* the scene has both: what the key removes and what it keeps as it was */
    size_t kept = 0, removed = 0;
    for (size_t i = 0; i < got.px.size() / 4; i++) {
        if (got.px[4 * i + 3] == 0.0f) {
            removed++;
            continue;
        }
        kept++;
        for (int c = 0; c < 3; c++)
            EXPECT_TRUE(near(got.px[4 * i + c], shot.px[4 * i + c])) << "pixel " << i << " channel " << c;
    }
    EXPECT_EQ(removed, (size_t)2 * patch * patch);
    EXPECT_EQ(kept, (size_t)3 * patch * patch);
    /* an EXR of floats stays one */
    EXPECT_EQ(stored_type(at("keyed.exr")), OIIO::TypeDesc::FLOAT);
    /* without the option the dark backing is taken for the subject */
    EXPECT_NE(alpha_of(readf(at("as_is.exr"))), alpha_of(want));
}

/* A background is in the foreground's encoding: encoded with it, laid
 * under the subject, and the composite decoded. */
TEST_P(CliColorspace, BackgroundIsInTheSameEncoding)
{
    write_scene();
    RgbaF plate = encoded_scene();
    for (size_t i = 0; i < plate.px.size(); i++)
        if (i % 4 != 3) plate.px[i] = 0.1f + 0.8f * (float)((i / 4) % nsx) / nsx; /* a grey ramp */
    writef(at("plate_enc.exr"), plate);
    writef(at("plate.exr"), converted(plate, GetParam().from_srgb));
    ASSERT_EQ(sh("chromasieve key enc.exr --background plate_enc.exr -o enc_comp.exr -q --keep-alpha").status, 0);
    Outcome r = sh("chromasieve key shot.exr --background plate.exr -o comp.exr -q --keep-alpha" + space());
    ASSERT_EQ(r.status, 0) << r.err;
    RgbaF want = readf(at("enc_comp.exr")), got = readf(at("comp.exr"));
    EXPECT_EQ(alpha_of(got), alpha_of(want));
    EXPECT_TRUE(colours_near(got, converted(want, GetParam().from_srgb)));
    /* where the key removed the backing, the plate is back as it was given */
    RgbaF given = readf(at("plate.exr"));
    for (int y = 0; y < nsy; y++)
        for (int x = 0; x < 2 * patch; x++) {
            size_t i = 4 * ((size_t)y * nsx + x);
            EXPECT_TRUE(near(got.px[i], given.px[i])) << "pixel " << x << "," << y;
        }

    /* the same from two raw float streams, to the bit */
    RgbaF shot = readf(at("shot.exr"));
    std::string fg(reinterpret_cast<const char *>(shot.px.data()), shot.px.size() * sizeof(float));
    spit(at("plate.raw"), std::string(reinterpret_cast<const char *>(given.px.data()), given.px.size() * sizeof(float)));
    std::string size = std::to_string(nsx) + "x" + std::to_string(nsy);
    r = sh("chromasieve key - --raw-float " + size + " --background-raw plate.raw -o - -q --keep-alpha" + space(), fg);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), fg.size());
    std::vector<float> streamed(shot.px.size());
    memcpy(streamed.data(), r.out.data(), r.out.size());
    EXPECT_TRUE(same_bits(streamed, got.px));
}

/* --refine works on what the key saw: the encoded frame is its guide, and
 * its result is decoded with the rest. Refined after the decoding, the
 * matte along the patches' edges would differ. */
TEST_P(CliColorspace, RefineWorksOnTheEncodedFrame)
{
    write_scene();
    ASSERT_EQ(sh("chromasieve key enc.exr -o enc_soft.exr -q --refine").status, 0);
    Outcome r = sh("chromasieve key shot.exr -o soft.exr -q --refine" + space());
    ASSERT_EQ(r.status, 0) << r.err;
    RgbaF want = readf(at("enc_soft.exr")), got = readf(at("soft.exr"));
    ASSERT_EQ(got.px.size(), want.px.size());
    size_t partial = 0;
    for (size_t i = 3; i < got.px.size(); i += 4) {
        partial += want.px[i] > 0.0f && want.px[i] < 1.0f;
        EXPECT_TRUE(near(got.px[i], want.px[i])) << "pixel " << i / 4 << ": alpha " << got.px[i] << " for "
                                                 << want.px[i];
    }
    EXPECT_GT(partial, 0u) << "the refinement made no edge soft";
    EXPECT_TRUE(colours_near(got, converted(want, GetParam().from_srgb)));
}

/* A raw float stream and a sequence in worker processes convert as a
 * single file does, to the bit. */
TEST_P(CliColorspace, StreamsAndWorkersGiveTheFilesBits)
{
    write_scene();
    ASSERT_EQ(sh("chromasieve key shot.exr -o keyed.exr -q" + space()).status, 0);
    RgbaF file = readf(at("keyed.exr")), shot = readf(at("shot.exr"));

    std::string frames(reinterpret_cast<const char *>(shot.px.data()), shot.px.size() * sizeof(float));
    std::string size = std::to_string(nsx) + "x" + std::to_string(nsy);
    Outcome r = sh("chromasieve key - --raw-float " + size + " -o - -q --alpha premultiplied" + space(),
                   frames + frames);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 2 * frames.size());
    for (int f = 0; f < 2; f++) {
        std::vector<float> got(shot.px.size());
        memcpy(got.data(), r.out.data() + f * frames.size(), frames.size());
        EXPECT_TRUE(same_bits(got, file.px)) << "stream frame " << f;
    }

    ASSERT_EQ(sh("cp shot.exr shot.0001.exr && cp shot.exr shot.0002.exr").status, 0);
    r = sh("chromasieve key shot.%04d.exr -o out.%04d.exr --frames 1-2 --jobs 2 -q" + space());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"out.0001.exr", "out.0002.exr"}) {
        EXPECT_TRUE(same_bits(readf(at(name)).px, file.px)) << name;
    }
}

/* suggest finds the box on the encoded shot, the box key then uses on it:
 * the built-in sample on a dark backing, in the space, gives the same
 * flags as its sRGB version; taken as it is, other ones. */
TEST_P(CliColorspace, SuggestFindsTheEncodedShotsBox)
{
    ASSERT_EQ(sh("chromasieve sample -o enc.exr --size 160x90 --backing dark-green").status, 0);
    writef(at("shot.exr"), converted(readf(at("enc.exr")), GetParam().from_srgb));
    Outcome want = sh("chromasieve suggest enc.exr");
    ASSERT_EQ(want.status, 0) << want.err;
    Outcome got = sh("chromasieve suggest shot.exr" + space());
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_NE(sh("chromasieve suggest shot.exr").out, want.out);
}

/* --auto searches the first frame in the encoding the key works in: an
 * 8-bit file in the space finds what the same values as floats find (the
 * float file is converted; the 8-bit one was searched unconverted). */
TEST_P(CliColorspace, AutoSearchesAnEightBitFileEncoded)
{
    ASSERT_EQ(sh("chromasieve sample -o enc.exr --size 160x90 --backing dark-green").status, 0);
    RgbaF shot = converted(readf(at("enc.exr")), GetParam().from_srgb);
    std::vector<unsigned char> bytes(shot.px.size());
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (unsigned char)lrint(std::min(std::max(shot.px[i], 0.0f), 1.0f) * 255.0);
    write8(at("shot.png"), shot.sx, shot.sy, 4, bytes);
    for (size_t i = 0; i < bytes.size(); i++) shot.px[i] = bytes[i] / 255.0f;
    writef(at("shot.exr"), shot);
    Outcome want = sh("chromasieve key shot.exr -o want.exr -q --auto" + space());
    ASSERT_EQ(want.status, 0) << want.err;
    Outcome got = sh("chromasieve key shot.png -o got.png -q --auto" + space());
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, want.err);
}

INSTANTIATE_TEST_SUITE_P(Spaces, CliColorspace, ::testing::ValuesIn(spaces),
                         [](const ::testing::TestParamInfo<Space> &p) { return std::string(p.param.word); });

/* An 8-bit file is converted on the float path, so nothing is rounded to
 * 8 bits between the encoding and the decoding: the result is an 8-bit
 * file again, whose kept pixels have their bytes, and whose key is the
 * encoded shot's. */
TEST_F(CliTest, EightBitLinearFileKeepsItsBytesAndDepth)
{
    own_curves();
    RgbaF lin = converted(encoded_scene(), srgb_decode);
    std::vector<unsigned char> bytes(lin.px.size());
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (unsigned char)lrint(lin.px[i] * 255.0);
    write8(at("shot.png"), nsx, nsy, 4, bytes);
    /* the same bytes, encoded here, as the reference */
    RgbaF enc;
    enc.sx = nsx, enc.sy = nsy;
    for (size_t i = 0; i < bytes.size(); i++) {
        double v = bytes[i] / 255.0;
        enc.px.push_back(i % 4 == 3 ? (float)v : (float)(v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055));
    }
    writef(at("enc.exr"), enc);
    ASSERT_EQ(sh("chromasieve key enc.exr -o enc_keyed.exr -q").status, 0);
    Outcome r = sh("chromasieve key shot.png -o keyed.png -q --colorspace linear");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored_type(at("keyed.png")), OIIO::TypeDesc::UINT8);
    Rgba8 got = read8(at("keyed.png"));
    std::vector<float> want = alpha_of(readf(at("enc_keyed.exr")));
    ASSERT_EQ(got.px.size(), bytes.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got.px[4 * i + 3], (unsigned char)lrint(want[i] * 255.0)) << "pixel " << i;
        if (want[i] != 1.0f) continue;
        for (int c = 0; c < 3; c++) EXPECT_EQ(got.px[4 * i + c], bytes[4 * i + c]) << "pixel " << i;
    }
}

/* Wrong uses are refused with one line, before any frame. */
TEST_F(CliTest, ColorspaceMisusesAreOneLine)
{
    writef(at("shot.exr"), encoded_scene());
    const struct {
        const char *args, *err;
    } cases[] = {
        {"key shot.exr -o out.exr --colorspace log",
         "chromasieve key: --colorspace log: expected srgb, linear or rec709 (see chromasieve key --help)\n"},
        {"key shot.exr -o out.exr --colorspace",
         "chromasieve key: --colorspace needs a value (see chromasieve key --help)\n"},
        {"suggest shot.exr --colorspace Linear",
         "chromasieve suggest: --colorspace Linear: expected srgb, linear or rec709 (see chromasieve suggest --help)\n"},
        {"key - --raw 4x4 -o - --colorspace linear",
         "chromasieve key: --colorspace linear converts float frames: an 8-bit raw stream is keyed as it is; "
         "use --raw-float (see chromasieve key --help)\n"},
    };
    for (const auto &c : cases) {
        Outcome r = sh(std::string("chromasieve ") + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_FALSE(access(at("out.exr").c_str(), F_OK) == 0) << c.args;
    }
    /* srgb is the default, spelt out: the same bits as without it */
    ASSERT_EQ(sh("chromasieve key shot.exr -o plain.exr -q").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.exr -o srgb.exr -q --colorspace srgb").status, 0);
    EXPECT_TRUE(same_bits(readf(at("plain.exr")).px, readf(at("srgb.exr")).px));
}

TEST_F(CliTest, HelpNamesTheColorspaces)
{
    Outcome r = sh("chromasieve key --help");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--colorspace SPACE"), std::string::npos);
    for (const char *word : {"srgb", "linear", "rec709", "--raw-float"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

} // namespace
