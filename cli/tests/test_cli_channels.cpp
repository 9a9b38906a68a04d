/* Which of a file's channels become colour and alpha: alpha only where
 * the file declares one, so that a depth or id channel never turns into
 * a key. With the effect off the output is the input as the command
 * understood it. */
#include "cli_fixture.h"

namespace {

class CliChannels : public CliTest {};

/* Writes a 2x1 float EXR with the given channel names, `alpha` the
 * declared alpha channel (-1 none). */
void write_exr(const std::string &path, const std::vector<std::string> &names, int alpha, const std::vector<float> &px)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    OIIO::ImageSpec h(2, 1, (int)names.size(), OIIO::TypeDesc::FLOAT);
    h.channelnames = names;
    h.alpha_channel = alpha;
    ASSERT_TRUE(out->open(path, h));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
    out->close();
}

TEST_F(CliChannels, AlphaOnlyFromTheDeclaredChannel)
{
    struct Case {
        const char *what;
        std::vector<std::string> names;
        int alpha;
        std::vector<float> px;   /* two pixels */
        std::vector<float> want; /* two RGBA pixels */
    } cases[] = {
        {"RGB and depth", {"R", "G", "B", "Z"}, -1, {.1f, .2f, .3f, 0, .4f, .5f, .6f, 0}, {.1f, .2f, .3f, 1, .4f, .5f, .6f, 1}},
        {"RGBA and depth", {"R", "G", "B", "A", "Z"}, 3, {.1f, .2f, .3f, .5f, 9, .4f, .5f, .6f, .25f, 9},
         {.1f, .2f, .3f, .5f, .4f, .5f, .6f, .25f}},
        {"RGBA", {"R", "G", "B", "A"}, 3, {.1f, .2f, .3f, .5f, .4f, .5f, .6f, .25f}, {.1f, .2f, .3f, .5f, .4f, .5f, .6f, .25f}},
        {"grey and depth", {"Y", "Z"}, -1, {.3f, 0, .7f, 0}, {.3f, .3f, .3f, 1, .7f, .7f, .7f, 1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        write_exr(at("in.exr"), k.names, k.alpha, k.px);
        Outcome r = sh("chromasieve key in.exr -o out.exr -q --set doit=off");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readf(at("out.exr")).px, k.want);
    }
}

}  // namespace
