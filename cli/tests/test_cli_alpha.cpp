/* Whether the output keeps the key in its alpha: kept when the subject is
 * keyed over nothing, opaque when there is a picture to look at (a
 * background behind the subject, a display), each way round on request. */
#include "cli_fixture.h"
#include "settings/settings.h"

namespace {

/* A file's channels as stored, as bytes. */
std::vector<unsigned char> stored(const std::string &path, int *nch)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    std::vector<unsigned char> px;
    *nch = 0;
    if (!in) return px;
    const OIIO::ImageSpec h = first_header(*in);
    *nch = h.nchannels;
    px.resize((size_t)h.width * h.height * h.nchannels);
    EXPECT_TRUE(in->read_image(0, 0, 0, h.nchannels, OIIO::TypeDesc::UINT8, px.data()));
    return px;
}

/* The parameter block of a list of --set values, silent. */
Cast cast_of(const std::vector<std::string> &sets)
{
    std::vector<unsigned char> block = host_defaults(&plugin());
    for (const std::string &s : sets) {
        std::string err;
        EXPECT_TRUE(param_set(&plugin(), &block, s, &err)) << err;
    }
    Cast c;
    memcpy(&c, block.data(), sizeof c);
    c.talk[0] = c.talk[1] = 0;
    return c;
}

/* R, G and B of RGBA pixels. */
std::vector<unsigned char> rgb_of(const std::vector<unsigned char> &rgba)
{
    std::vector<unsigned char> rgb;
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
    return rgb;
}

struct AlphaCase {
    const char *flags;             /* after `key shot.png -o out.png -q` */
    std::vector<std::string> sets; /* the settings the plug-in gets */
    bool background;               /* plate.png as the second input */
    bool keeps_key;                /* RGBA with the key, else RGB */
};

TEST_F(CliTest, OutputKeepsTheKeyOnlyOverNothingUnlessAsked)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 48x32").status, 0);
    std::vector<unsigned char> plate(4 * 48 * 32);
    for (size_t i = 0; i < plate.size(); i++) plate[i] = (unsigned char)(i * 7);
    write8(at("plate.png"), 48, 32, 4, plate);
    Rgba8 shot = read8(at("shot.png")), bg = read8(at("plate.png"));

    const AlphaCase cases[] = {
        {"", {}, false, true},
        {"--set ymin=0.2 --set bleed=spill", {"ymin=0.2", "bleed=spill"}, false, true},
        {"--background plate.png", {"check=second"}, true, false},
        {"--set check=checker", {"check=checker"}, false, false},
        {"--set bcol=#3060c0", {"bcol=#3060c0"}, false, false},
        {"--set showchannel=matte", {"showchannel=matte"}, false, false},
        {"--set showchannel=selection", {"showchannel=selection"}, false, false},
        {"--background plate.png --keep-alpha", {"check=second"}, true, true},
        {"--set check=checker --keep-alpha", {"check=checker"}, false, true},
        {"--opaque", {}, false, false},
        {"--set bcol=#00000000", {}, false, true},
    };
    for (const AlphaCase &k : cases) {
        SCOPED_TRACE(k.flags);
        Outcome r = sh(std::string("chromasieve key shot.png -o out.png -q ") + k.flags);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<unsigned char> want = render8(cast_of(k.sets), shot, k.background ? &bg : nullptr);
        int nch;
        std::vector<unsigned char> got = stored(at("out.png"), &nch);
        EXPECT_EQ(nch, k.keeps_key ? 4 : 3);
        EXPECT_TRUE(got == (k.keeps_key ? want : rgb_of(want)));
    }
}

TEST_F(CliTest, StreamOverABackgroundCarriesFullAlpha)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 16x8").status, 0);
    Rgba8 shot = read8(at("shot.png"));
    spit(at("in.raw"), std::string((const char *)shot.px.data(), shot.px.size()));
    std::vector<unsigned char> want = render8(cast_of({"check=checker"}), shot, nullptr);
    const struct {
        const char *flags;
        bool keeps_key;
    } cases[] = {{"", false}, {"--keep-alpha", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.flags);
        Outcome r = sh(std::string("chromasieve key - --raw 16x8 -o - -q --set check=checker ") + k.flags + " <in.raw");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<unsigned char> expect = want;
        if (!k.keeps_key)
            for (size_t i = 3; i < expect.size(); i += 4) expect[i] = 255;
        EXPECT_TRUE(r.out == std::string((const char *)expect.data(), expect.size()));
    }
}

/* Frames of several hundred kilobytes, not a whole number of the
 * writer's slices, two in a row so that buffers are used again, bytes
 * and floats, in this process and in workers: every pixel of the stream
 * is the frame rendered here with full alpha, to the last one. */
TEST_F(CliTest, LargeStreamFramesCarryFullAlphaToTheLastPixel)
{
    const int w = 300, h = 301;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size " + size).status, 0);
    Rgba8 shot = read8(at("shot.png"));
    RgbaF shotf;
    shotf.sx = w, shotf.sy = h;
    for (unsigned char c : shot.px) shotf.px.push_back(c / 255.0f);
    Cast c = cast_of({"check=checker"});
    std::vector<unsigned char> want8 = render8(c, shot, nullptr, 1), next8 = render8(c, shot, nullptr, 2);
    std::vector<float> wantf = renderf(c, shotf, 1), nextf = renderf(c, shotf, 2);
    want8.insert(want8.end(), next8.begin(), next8.end());
    wantf.insert(wantf.end(), nextf.begin(), nextf.end());
    for (size_t i = 3; i < want8.size(); i += 4) want8[i] = 255;
    for (size_t i = 3; i < wantf.size(); i += 4) wantf[i] = 1.0f;
    std::string bytes((const char *)shot.px.data(), shot.px.size());
    std::string floats((const char *)shotf.px.data(), shotf.px.size() * sizeof(float));
    spit(at("in.raw"), bytes + bytes);
    spit(at("in.rawf"), floats + floats);
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key - --raw " + size + " -o - -q --set check=checker --jobs " + jobs + " <in.raw");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == std::string((const char *)want8.data(), want8.size()));
        r = sh("chromasieve key - --raw-float " + size + " -o - -q --set check=checker --jobs " + jobs + " <in.rawf");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == std::string((const char *)wantf.data(), wantf.size() * sizeof(float)));
    }
}

TEST_F(CliTest, OpaqueAndKeepAlphaExcludeEachOther)
{
    Outcome r = sh("chromasieve key shot.png -o out.png --opaque --keep-alpha");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "chromasieve key: --opaque and --keep-alpha exclude each other (see chromasieve key --help)\n");
}

}  // namespace
