/* Whether the output keeps the key in its alpha: kept when the subject is
 * keyed over nothing, opaque when there is a picture to look at (a
 * background behind the subject, a display), each way round on request. */
#include <math.h>
#include <stdlib.h>

#include <algorithm>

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

/* Edge softening over nothing: a soft edge, alpha strictly between 0 and 1. */
const char soft_edge[] = "--set edgeblur=1 --set eblur=3 --set erad=3";

/* RGBA bytes laid over black (associated colour) made straight: each
 * channel times 255 over alpha, rounded, colour 0 where alpha is 0. */
std::vector<unsigned char> straight_of(std::vector<unsigned char> px)
{
    for (size_t i = 0; i < px.size(); i += 4)
        for (int c = 0; c < 3; c++)
            px[i + c] = px[i + 3] ? (unsigned char)std::min(255, (px[i + c] * 255 + px[i + 3] / 2) / px[i + 3]) : 0;
    return px;
}

/* The soft edge written by the command, laid over grey by ffmpeg's
 * overlay (which takes straight colour, as PNG means it), is what the key
 * itself makes over that grey: colour already laid over black would be
 * laid over black twice and draw a dark ring round the subject, darker
 * than both the subject and the grey. */
TEST_F(CliTest, SoftEdgeOverGreyInFfmpegHasNoDarkRing)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 64x48").status, 0);
    for (const char *soft : {soft_edge, "--refine"}) {
        SCOPED_TRACE(soft);
        Outcome r = sh(std::string("chromasieve key shot.png -o keyed.png -q ") + soft);
        ASSERT_EQ(r.status, 0) << r.err;
        r = sh(std::string("chromasieve key shot.png -o grey.png -q --set bcol=#808080ff ") + soft);
        ASSERT_EQ(r.status, 0) << r.err;
        Outcome laid = sh("ffmpeg -v error -nostdin -f lavfi -i color=c=0x808080:s=64x48 -i keyed.png "
                          "-filter_complex overlay=format=rgb -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(laid.status, 0) << laid.err;
        ASSERT_EQ(laid.out.size(), (size_t)3 * 64 * 48);
        Rgba8 keyed = read8(at("keyed.png"));
        int nch;
        std::vector<unsigned char> grey = stored(at("grey.png"), &nch);
        ASSERT_EQ(nch, 3);
        size_t edge = 0, ring = 0;
        int worst = 0;
        for (size_t i = 0; i < (size_t)64 * 48; i++) {
            int a = keyed.px[4 * i + 3];
            if (a == 0 || a == 255) continue;
            edge++;
            bool dark = false;
            for (int c = 0; c < 3; c++) {
                int got = (unsigned char)laid.out[3 * i + c], want = grey[3 * i + c];
                worst = std::max(worst, std::abs(got - want));
                /* darker than both the subject's colour over the grey and the grey */
                dark |= got + 2 < std::min(want, 128);
            }
            ring += dark;
        }
        EXPECT_GT(edge, 20u) << "no soft edge";
        EXPECT_EQ(ring, 0u) << "of " << edge << " edge pixels";
        EXPECT_LE(worst, 2);
    }
}

/* Each kind of output gets the colour its format means: straight in PNG,
 * TIFF and raw streams (in one process and in workers alike), associated
 * in EXR; --alpha chooses the other, premultiplied being the plug-in's
 * own bits, and a TIFF's header says which it holds. */
TEST_F(CliTest, EachOutputGetsTheColourItsFormatMeans)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 48x32").status, 0);
    Rgba8 shot = read8(at("shot.png"));
    std::vector<unsigned char> plugin_bits = render8(cast_of({"edgeblur=1", "eblur=3", "erad=3"}), shot, nullptr);
    spit(at("shot.raw"), std::string((const char *)shot.px.data(), shot.px.size()));
    const struct {
        const char *out;   /* the output file, or "-" for a raw stream */
        const char *flags; /* besides the soft edge */
        bool straight;     /* straight colour, else the plug-in's */
    } cases[] = {
        {"out.png", "", true},
        {"out.tif", "", true},
        {"out.exr", "", false},
        {"-", "", true},
        {"-", "--jobs 2", true},
        {"out.png", "--alpha premultiplied", false},
        {"out.tif", "--alpha premultiplied", false},
        {"out.exr", "--alpha straight", true},
        {"-", "--alpha premultiplied --jobs 2", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.out) + " " + k.flags);
        bool raw = !strcmp(k.out, "-");
        Outcome r = sh(std::string("chromasieve key ") + (raw ? "- --raw 48x32" : "shot.png") + " -o " + k.out +
                           " -q " + soft_edge + " " + k.flags,
                       raw ? slurp(at("shot.raw")) : "");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<unsigned char> want = k.straight ? straight_of(plugin_bits) : plugin_bits;
        if (raw) {
            EXPECT_TRUE(r.out == std::string((const char *)want.data(), want.size()));
        } else if (strstr(k.out, ".exr")) {
            /* the byte result in half floats */
            std::vector<float> got = readf(at(k.out)).px;
            ASSERT_EQ(got.size(), want.size());
            size_t off = 0;
            for (size_t i = 0; i < got.size(); i++) off += std::fabs(got[i] - want[i] / 255.0f) > 0.002f;
            EXPECT_EQ(off, 0u);
        } else {
            EXPECT_TRUE(read8(at(k.out)).px == want);
        }
        /* a TIFF declares which it holds */
        if (strstr(k.out, ".tif")) {
            OIIO::ImageSpec config;
            config.attribute("oiio:UnassociatedAlpha", 1);
            auto in = OIIO::ImageInput::open(at(k.out), &config);
            ASSERT_TRUE(in);
            EXPECT_EQ(first_header(*in).get_int_attribute("oiio:UnassociatedAlpha"), k.straight ? 1 : 0);
        }
    }
    EXPECT_NE(straight_of(plugin_bits), plugin_bits) << "no soft edge";

    /* a raw float stream: c / a in single precision */
    RgbaF shotf;
    shotf.sx = 48, shotf.sy = 32;
    for (unsigned char c : shot.px) shotf.px.push_back(c / 255.0f);
    std::vector<float> wantf = renderf(cast_of({"edgeblur=1", "eblur=3", "erad=3"}), shotf);
    for (size_t i = 0; i < wantf.size(); i += 4)
        for (int c = 0; c < 3; c++) wantf[i + c] = wantf[i + 3] > 0.0f ? wantf[i + c] / wantf[i + 3] : 0.0f;
    Outcome r = sh(std::string("chromasieve key - --raw-float 48x32 -o - -q ") + soft_edge,
                   std::string((const char *)shotf.px.data(), shotf.px.size() * sizeof(float)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == std::string((const char *)wantf.data(), wantf.size() * sizeof(float)));
}

TEST_F(CliTest, OpaqueAndKeepAlphaExcludeEachOther)
{
    Outcome r = sh("chromasieve key shot.png -o out.png --opaque --keep-alpha");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "chromasieve key: --opaque and --keep-alpha exclude each other (see chromasieve key --help)\n");
}

}  // namespace
