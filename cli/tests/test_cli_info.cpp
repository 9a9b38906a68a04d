/* `chromasieve info` says what to type: each row's default and values in
 * the forms `key --set` takes, beside the table's stored numbers. */
#include "cli_fixture.h"

namespace {

TEST_F(CliTest, InfoShowsTheValuesTheCommandTakes)
{
    Outcome r = sh("chromasieve info");
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char *field, *shown; /* the row's default, what it takes, and the table's default, bounds */
    } rows[] = {
        {"doit", "on         off|on|invert                    1, 0 .. 0.1"},
        {"dv411", "off        off|on                           0, 0 .. 0"},
        {"ymin", "0.1        0 .. 1                           0.1, 0 .. 1"},
        {"showchannel", "composite  composite|selection|matte|y|u|v  0, 0 .. 5"},
        {"check", "color      color|checker|second             0, 0 .. 1"},
        {"bcol", "#00000000  #RRGGBB[AA] or r,g,b,a           0, 0 .. 255"},
        {"erad", "1          1 .. 5                           1, 1 .. 5"},
        {"talk", "1          0|1|2                            1, 0 .. 1"},
        {"bleed", "off        off|spill|spill+                 0, 0 .. 1"},
        {"yadj", "0          -1 .. 1                          0, -1 .. 1"},
    };
    for (const auto &row : rows) {
        /* the row: "  N  FIELD  label  control  ..." up to its line's end */
        size_t at = r.out.find(std::string("  ") + row.field + " ");
        ASSERT_NE(at, std::string::npos) << row.field;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(row.shown), std::string::npos) << line;
    }
}

}  // namespace

namespace {

/* The help's ffmpeg example, run on a short clip: the file it makes has
 * the key in an alpha channel that players and editors read. */
TEST_F(CliTest, TheHelpsFfmpegExampleKeepsTheAlpha)
{
    std::string help = sh("chromasieve key --help").out;
    size_t at = help.find("  ffmpeg -i shot.mov");
    ASSERT_NE(at, std::string::npos) << help;
    /* the example's lines up to the output file, joined */
    std::string example = help.substr(at, help.find("keyed.mov", at) + 9 - at), line;
    for (size_t i = 0; i < example.size(); i++)
        if (example[i] == '\\' && i + 1 < example.size() && example[i + 1] == '\n') i++;
        else line += example[i] == '\n' ? ' ' : example[i];
    /* a small clip in place of the 1080p one */
    auto swap = [&](const std::string &a, const std::string &b) {
        for (size_t p = 0; (p = line.find(a, p)) != std::string::npos; p += b.size()) line.replace(p, a.size(), b);
    };
    swap("1920x1080", "64x48");
    swap("ffmpeg ", "ffmpeg -v error -y ");
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 64x48 --frames 1-3 && "
                 "ffmpeg -v error -framerate 25 -i shot.%04d.png -c:v ffv1 shot.mov")
                  .status,
              0);
    Outcome r = sh(line);
    ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
    Outcome probe = sh("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt,nb_read_frames "
                       "-count_frames -of csv=p=0 keyed.mov");
    /* ProRes 4444 with its alpha (decoded as 12 bits) */
    EXPECT_EQ(probe.out.rfind("prores,yuva444p", 0), 0u) << probe.out << probe.err;
    EXPECT_NE(probe.out.find(",3\n"), std::string::npos) << probe.out;
    /* and the alpha a player decodes is the key: frame 1's alpha from the
     * file against the alpha the command wrote to the pipe */
    Outcome keyed = sh(line.substr(0, line.rfind(" | ")));
    ASSERT_EQ(keyed.status, 0) << keyed.err;
    ASSERT_EQ(keyed.out.size(), (size_t)3 * 64 * 48 * 4);
    Outcome alpha = sh("ffmpeg -v error -i keyed.mov -frames:v 1 -vf alphaextract -f rawvideo -pix_fmt gray -");
    ASSERT_EQ(alpha.status, 0) << alpha.err;
    ASSERT_EQ(alpha.out.size(), (size_t)64 * 48);
    size_t clear = 0;
    for (size_t i = 0; i < alpha.out.size(); i++) {
        ASSERT_EQ((unsigned char)alpha.out[i], (unsigned char)keyed.out[4 * i + 3]) << "pixel " << i;
        clear += keyed.out[4 * i + 3] == 0;
    }
    EXPECT_GT(clear, alpha.out.size() / 2) << "the backing is keyed out";
}

}  // namespace
