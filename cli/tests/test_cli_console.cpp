/* The console of a run: the progress bar on a terminal with the plug-in's
 * report in a log file beside the output, the run's last line, and the
 * console as before without a terminal. The terminal is a real one,
 * made by script(1). */
#include "cli_fixture.h"

namespace {

class CliConsole : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 48x32 --frames 1-3 && mkdir out").status, 0);
    }
    /* A command line run with a terminal as its standard output and
     * error (what script captured of it: both, as the terminal showed
     * them); `chromasieve` stands for the built command. */
    Outcome on_terminal(const std::string &args)
    {
        std::string line = q(CLI_EXE) + " " + args;
        return sh("script -qec " + q(line) + " /dev/null");
    }
    bool has(const std::string &path) const { return access(at(path).c_str(), F_OK) == 0; }
};

const char *keying = "key shot.%04d.png -o out/k.%04d.png --frames 1-3 --jobs 2";

TEST_F(CliConsole, OnATerminalTheReportGoesToALogBesideTheOutput)
{
    /* the report as a run without a terminal prints it */
    Outcome piped = sh(std::string("chromasieve ") + keying);
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_NE(piped.out.find("processing image"), std::string::npos);
    EXPECT_EQ(piped.err, "");
    ASSERT_EQ(sh("rm out/*").status, 0);

    Outcome r = on_terminal(keying);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("chromasieve: the plug-in's report goes to out/chromasieve.log (--verbose shows it here)\r\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("] 3/3 frames"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("processing image"), std::string::npos) << r.out;
    /* the last line, after the bar */
    size_t last = r.out.rfind("chromasieve: 3 frames in ");
    ASSERT_NE(last, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" frames/s), written to out/k.0001.png .. out/k.0003.png\r\n", last), std::string::npos) << r.out;
    EXPECT_EQ(slurp(at("out/chromasieve.log")), piped.out);
}

TEST_F(CliConsole, VerboseAndQuietOnATerminal)
{
    Outcome r = on_terminal(std::string(keying) + " --verbose");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("processing image"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chromasieve: 3 frames in "), std::string::npos) << r.out;
    EXPECT_FALSE(has("out/chromasieve.log"));

    r = on_terminal(std::string(keying) + " --quiet");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(has("out/chromasieve.log"));

    /* a silent plug-in has no report to put anywhere */
    r = on_terminal(std::string(keying) + " --set talk=0");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("report goes to"), std::string::npos) << r.out;
    EXPECT_FALSE(has("out/chromasieve.log"));
}

TEST_F(CliConsole, VerboseWithoutATerminalEndsWithTheLastLine)
{
    Outcome r = sh(std::string("chromasieve ") + keying + " -v");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("processing image"), std::string::npos);
    EXPECT_EQ(r.err.rfind("chromasieve: 3 frames in ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(has("out/chromasieve.log"));
}

TEST_F(CliConsole, AStreamOnATerminalKeepsTheStreamClean)
{
    Rgba8 shot = read8(at("shot.0001.png"));
    std::string frame((const char *)shot.px.data(), shot.px.size());
    spit(at("in.raw"), frame + frame);
    Outcome r = sh("script -qec " + q(q(CLI_EXE) + " key - --raw 48x32 -o - <in.raw >out.raw") + " /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("report goes to chromasieve.log"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chromasieve: 2 frames in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("written to standard output"), std::string::npos) << r.out;
    Cast c = quiet_defaults();
    std::vector<unsigned char> one = render8(c, shot, nullptr);
    std::string want((const char *)one.data(), one.size());
    EXPECT_TRUE(slurp(at("out.raw")) == want + want);
    EXPECT_NE(slurp(at("chromasieve.log")).find("processing image"), std::string::npos);
}

/* A stream keyed in this process over a background pattern: while a
 * plate is read, the image module points the standard error elsewhere
 * for a moment; the bar, drawn beside it, still shows every frame. */
TEST_F(CliConsole, AStreamOverPlatesShowsEveryFrameOnTheBar)
{
    ASSERT_EQ(sh("chromasieve sample -o plate.%04d.png --size 48x32 --frames 1-6").status, 0);
    Rgba8 shot = read8(at("shot.0001.png"));
    std::string frame((const char *)shot.px.data(), shot.px.size()), input;
    for (int i = 0; i < 6; i++) input += frame;
    spit(at("in.raw"), input);
    Outcome r = sh("script -qec " +
                   q(q(CLI_EXE) + " key - --raw 48x32 -o - --jobs 1 --frames 1-6 --background plate.%04d.png "
                                  "<in.raw >out.raw") +
                   " /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    for (int i = 1; i <= 6; i++)
        EXPECT_NE(r.out.find("] " + std::to_string(i) + "/6 frames"), std::string::npos) << i << " in\n" << r.out;
    EXPECT_EQ(slurp(at("out.raw")).size(), input.size());
}

/* Spill control with no amount changes nothing: said once for the whole
 * run, by the command and not by each worker, and not when there is an
 * amount or no spill control. */
TEST_F(CliConsole, SpillWithoutAnAmountIsSaidOnce)
{
    const struct {
        const char *settings;
        const char *err;
    } cases[] = {
        {"--set bleed=spill", "chromasieve: bleed=spill takes no spill off while its amount tgfact is 0 (the default); "
                              "give one, for example --set tgfact=0.6\n"},
        {"--set bleed=spill+ --set tgfact=0.5 --set tgfact=0",
         "chromasieve: bleed=spill+ takes no spill off while its amount tgfact is 0 (the default); give one, for "
         "example --set tgfact=0.6\n"},
        {"--set bleed=spill --set tgfact=0.5", ""},
        {"--set tgfact=0", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        Outcome r = sh(std::string("chromasieve ") + keying + " -q " + c.settings);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliConsole, QuietAndVerboseExcludeEachOther)
{
    Outcome r = sh(std::string("chromasieve ") + keying + " -q -v");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "chromasieve key: --quiet and --verbose exclude each other (see chromasieve key --help)\n");
}

}  // namespace
