/* Still images through the command: PNG on the byte path and EXR on the
 * float path, each compared with the same frame rendered here; input
 * channel expansion; the parameter panel; help and version. */
#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

/* Spill control, checkerboard and edge softening: the demo's settings,
 * with the key kept in the alpha to compare all four channels. */
const char *demo_sets = "--set check=checker --set bleed=spill --set tgfact=0.6 --set edgeblur=1 -q --keep-alpha";

Cast demo_cast()
{
    Cast c = quiet_defaults();
    c.check[0] = 1, c.check[1] = 0;
    c.bleed[0] = 1, c.bleed[1] = 0;
    c.tgfact = 0.6f;
    c.edgeblur = 1;
    return c;
}

using CliFiles = CliTest;

/* The benchmarks' case through the command, on both paths: what
 * everything_on_sets asks for is the plug-in tests' everything_on block. */
TEST_F(CliFiles, EverythingOnOptionsGiveTheSharedBlock)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 64x40").status, 0);
    Rgba8 shot = read8(at("shot.png"));
    Cast all = everything_on(quiet_defaults());
    Outcome r = sh(std::string("chromasieve key shot.png -o keyed.png -q --keep-alpha ") + everything_on_sets);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read8(at("keyed.png")).px, render8(all, shot, nullptr));

    RgbaF fg;
    fg.sx = shot.sx, fg.sy = shot.sy;
    for (unsigned char b : shot.px) fg.px.push_back(b / 255.0f);
    std::string input((const char *)fg.px.data(), fg.px.size() * sizeof(float));
    r = sh(std::string("chromasieve key - --raw-float 64x40 -o - -q --keep-alpha ") + everything_on_sets, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<float> want = renderf(all, fg);
    EXPECT_EQ(r.out, std::string((const char *)want.data(), want.size() * sizeof(float)));
}

/* The scripts' list of the same options (scripts/lib.sh) is this one. */
TEST_F(CliFiles, ScriptsSpellEverythingOnAsTheTestsDo)
{
    Outcome r = sh(". " + q(std::string(SOURCE_DIR) + "/scripts/lib.sh") + " && echo \"${everything_on[*]}\"");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(everything_on_sets) + "\n");
}

TEST_F(CliFiles, PngKeyedOnBytePathMatchesHostRender)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 96x64").status, 0);
    Rgba8 shot = read8(at("shot.png"));
    ASSERT_EQ(shot.sx, 96);
    ASSERT_EQ(shot.sy, 64);
    Outcome r = sh(std::string("chromasieve key shot.png -o keyed.png ") + demo_sets);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Rgba8 keyed = read8(at("keyed.png"));
    EXPECT_EQ(keyed.px, render8(demo_cast(), shot, nullptr));
    /* the key is in the alpha: the backing's corner is transparent, the subject's middle opaque */
    EXPECT_EQ(keyed.px[3], 0);
    EXPECT_EQ(keyed.px[4 * (60 * 96 + 48) + 3], 255);
}

TEST_F(CliFiles, ExrKeyedOnFloatPathMatchesHostRenderBitForBit)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.exr --size 80x48").status, 0);
    RgbaF shot = readf(at("shot.exr"));
    /* stored as float (a half input is written half by default) */
    Outcome r = sh(std::string("chromasieve key shot.exr -o keyed.exr --depth float ") + demo_sets);
    ASSERT_EQ(r.status, 0) << r.err;
    RgbaF keyed = readf(at("keyed.exr"));
    EXPECT_TRUE(same_bits(keyed.px, renderf(demo_cast(), shot)));
}

TEST_F(CliFiles, FloatOptionTakesFloatPathForBytes)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 40x30").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.png --float -o keyed.exr -q --keep-alpha --set showchannel=y").status, 0);
    /* the bytes as the image library turns them into floats */
    RgbaF shot = readf(at("shot.png"));
    Cast c = quiet_defaults();
    c.showchannel = 3;
    EXPECT_TRUE(same_bits(readf(at("keyed.exr")).px, renderf(c, shot)));
}

TEST_F(CliFiles, SecondInputBackgroundFromFile)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 48x32").status, 0);
    std::vector<unsigned char> plate(4 * 48 * 32);
    for (size_t i = 0; i < plate.size(); i++) plate[i] = (unsigned char)(i * 7);
    write8(at("plate.png"), 48, 32, 4, plate);
    Outcome r = sh("chromasieve key shot.png --background plate.png -o comp.png -q --keep-alpha");
    ASSERT_EQ(r.status, 0) << r.err;
    Cast c = quiet_defaults();
    c.check[0] = c.check[1] = 1;
    Rgba8 bg = read8(at("plate.png"));
    EXPECT_EQ(read8(at("comp.png")).px, render8(c, read8(at("shot.png")), &bg));
}

/* Grey, grey with alpha and RGB inputs come out as RGBA with the effect off. */
TEST_F(CliFiles, InputChannelsExpandToRgba)
{
    struct Case {
        int nch;
        unsigned char in[4];
        unsigned char want[4];
    } cases[] = {
        {1, {90}, {90, 90, 90, 255}},
        {2, {90, 40}, {90, 90, 90, 40}},
        {3, {10, 20, 30}, {10, 20, 30, 255}},
        {4, {10, 20, 30, 40}, {10, 20, 30, 40}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.nch);
        std::vector<unsigned char> px;
        for (int i = 0; i < 6; i++) px.insert(px.end(), k.in, k.in + k.nch);
        write8(at("in.png"), 3, 2, k.nch, px);
        Outcome r = sh("chromasieve key in.png -o out.png -q --set doit=off");
        ASSERT_EQ(r.status, 0) << r.err;
        Rgba8 out = read8(at("out.png"));
        for (int i = 0; i < 6; i++) EXPECT_EQ(0, memcmp(&out.px[4 * i], k.want, 4)) << "pixel " << i;
    }
}

TEST_F(CliFiles, OpaqueWritesColourOnly)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24").status, 0);
    ASSERT_EQ(sh("chromasieve key shot.png -o matte.png --opaque -q --set showchannel=matte").status, 0);
    auto in = OIIO::ImageInput::create(at("matte.png"));
    OIIO::ImageSpec header;
    ASSERT_TRUE(in && in->open(at("matte.png"), header));
    EXPECT_EQ(header.nchannels, 3);
}

TEST_F(CliFiles, ReportGoesToStandardOutputInFrameOrder)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 16x16").status, 0);
    Outcome r = sh("chromasieve key shot.png -o keyed.png --set talk=1");
    ASSERT_EQ(r.status, 0);
    Cast c = quiet_defaults();
    c.talk[0] = 1;
    Rgba8 shot = read8(at("shot.png"));
    std::vector<unsigned char> out(shot.px.size());
    ImBuf ib1{}, ob{};
    ib1.rect = (uint32_t *)shot.px.data();
    ob.rect = (uint32_t *)out.data();
    std::string want = host_capture([&] { host_render(&plugin(), &c, 1.0f, 16, 16, &ib1, nullptr, &ob); });
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

/* The panel is read from the loaded table: every row's label, tip and field. */
TEST_F(CliFiles, InfoShowsTheLoadedTable)
{
    Outcome r = sh("chromasieve info");
    ASSERT_EQ(r.status, 0) << r.err;
    const PluginInfo &info = plugin().info;
    const char *fields[] = {"doit", "dv411", "ymin", "ymax", "uclip", "vclip", "showchannel", "check", "bcol",
                            "edgeblur", "eblur", "erad", "talk", "bleed", "tgfact", "yadj", "uadj", "vadj"};
    ASSERT_EQ(info.nvars, 18);
    for (int i = 0; i < info.nvars; i++) {
        const VarStruct &v = info.varstr[i];
        EXPECT_NE(r.out.find(std::string(v.name, strnlen(v.name, 16))), std::string::npos) << i;
        EXPECT_NE(r.out.find(std::string(v.tip, strnlen(v.tip, 80))), std::string::npos) << i;
        EXPECT_NE(r.out.find("--set " + std::string(fields[i]) + "="), std::string::npos) << i;
    }
}

TEST_F(CliFiles, HelpForEveryCommandHasExamples)
{
    for (const char *cmd : {"--help", "info --help", "key --help", "sample --help", "help key"}) {
        Outcome r = sh(std::string("chromasieve ") + cmd);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("examples:"), std::string::npos) << cmd;
        EXPECT_EQ(r.out.find("%%"), std::string::npos) << cmd;
        EXPECT_EQ(r.out.find("__worker"), std::string::npos) << cmd;
    }
    Outcome v = sh("chromasieve --version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("chromasieve ") + CLI_VERSION + "\n");
}

TEST_F(CliFiles, SampleIsDeterministicAndMoves)
{
    ASSERT_EQ(sh("chromasieve sample -o a.png --size 64x36 && chromasieve sample -o b.%d.png --frames 0-1 --size 64x36").status, 0);
    std::vector<unsigned char> px(4 * 64 * 36), px1(px.size());
    sample_frame(64, 36, px.data());
    sample_frame_at(64, 36, 1, px1.data());
    EXPECT_EQ(read8(at("a.png")).px, px);
    EXPECT_EQ(read8(at("b.0.png")).px, px);
    EXPECT_EQ(read8(at("b.1.png")).px, px1);
    EXPECT_NE(px, px1);
    /* the pixels read back from the files are the ones drawn here, byte
     * for byte, in looks and a size whose drawing skips the cells the
     * subject's edge and shadow do not reach */
    struct Look {
        const char *backing, *light;
        SampleBacking b;
        SampleLight l;
    } looks[] = {{"green", "uneven", SAMPLE_GREEN, SAMPLE_UNEVEN},
                 {"blue", "shadow", SAMPLE_BLUE, SAMPLE_SHADOW},
                 {"teal-green", "even", SAMPLE_TEAL_GREEN, SAMPLE_EVEN}};
    const int w = 200, h = 130;
    for (const Look &k : looks) {
        SCOPED_TRACE(std::string(k.backing) + " " + k.light);
        std::string name = std::string(k.backing) + "-" + k.light;
        ASSERT_EQ(sh("chromasieve sample -o " + name + ".%d.png --frames 3-4 --size 200x130 --backing " + k.backing +
                     " --light " + k.light)
                      .status,
                  0);
        SampleLook look;
        look.backing = k.b, look.light = k.l;
        for (int f = 3; f <= 4; f++) {
            std::vector<unsigned char> drawn((size_t)4 * w * h);
            sample_shot(w, h, f, look, drawn.data(), nullptr);
            Rgba8 file = read8(at(name + "." + std::to_string(f) + ".png"));
            EXPECT_EQ(file.sx, w);
            EXPECT_EQ(file.sy, h);
            EXPECT_TRUE(file.px == drawn) << "frame " << f;
        }
    }
}

}  // namespace
