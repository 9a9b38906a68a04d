/* Presets: --params FILE and --save-params FILE of the real command, and
 * the text functions the tuning panel shares with it. */
#include "cli_fixture.h"
#include "settings/settings.h"

namespace {

// Builds the block a test expects, as raw bytes, so that one comparison covers every slot,
// including those that should have kept their defaults. Settings apply in order, and the last one
// for a name wins.
std::vector<unsigned char> with(const std::vector<const char *> &sets)
{
    std::vector<unsigned char> block = host_defaults(&plugin());
    for (const char *s : sets) {
        std::string err;
        EXPECT_TRUE(param_set(&plugin(), &block, s, &err)) << s << ": " << err;
    }
    return block;
}

/* The settings a run used, as the command saved them, read back here
 * (its refine line, if any, into `refine`). */
std::vector<unsigned char> saved(const std::string &path, RefineChoice *refine = nullptr)
{
    // Starts from the same defaults as with(), so the two blocks can be compared byte for byte.
    std::vector<unsigned char> block = host_defaults(&plugin());
    RefineChoice ignored;
    std::string err;
    // A caller that passes no `refine` still has the choice read, into a local that is dropped. A
    // failed load is recorded, and the block is returned all the same.
    EXPECT_TRUE(preset_load(&plugin(), path, &block, &err, refine ? refine : &ignored)) << err;
    return block;
}

TEST(CliPresets, TextReadsBackToTheSameBlock)
{
    /* every kind of row, values that print long (0.1f, 1/3) and the ends
     * of the bounds; read back onto the defaults and onto a block where
     * every slot differs, the text gives the same block */
    const std::vector<std::vector<const char *>> cases = {
        {},
        {"ymin=0.1", "ymax=0.333333343", "uclip=0", "vclip=1", "tgfact=0.6", "yadj=-1", "uadj=0.7", "vadj=1e-07"},
        {"doit=invert", "check=second", "bleed=spill+", "talk=2", "dv411=on", "edgeblur=on", "erad=5", "eblur=10"},
        {"doit=off", "check=checker", "bleed=spill", "talk=0", "showchannel=v", "bcol=#a0b0c0d0"},
        {"showchannel=selection", "bcol=0,0,0,0"},
    };
    // Reading onto this block shows that the text names every row, even one at its default. If the
    // text left out ymin, the 0.9 set here would survive and the comparison would fail.
    std::vector<unsigned char> other =
        with({"doit=off", "dv411=on", "ymin=0.9", "ymax=0.05", "uclip=0.01", "vclip=0.02", "showchannel=y",
              "check=checker", "bcol=1,2,3,4", "edgeblur=on", "eblur=3", "erad=4", "talk=2", "bleed=spill+",
              "tgfact=0.9", "yadj=0.3", "uadj=-0.3", "vadj=0.2"});
    for (const auto &c : cases) {
        std::vector<unsigned char> want = with(c);
        std::string text = preset_text(&plugin(), want), err;
        // The list holds copies, so each reading starts from a fresh block and `other` stays as
        // built for the next case.
        for (std::vector<unsigned char> got : {host_defaults(&plugin()), other}) {
            ASSERT_TRUE(preset_apply(&plugin(), text, "p.txt", &got, &err)) << err << "\n" << text;
            EXPECT_EQ(got, want) << text;
        }
    }
}

TEST(CliPresets, LinesCommentsAndBlanks)
{
    // A # directly after the equals sign, or after the blanks that follow it, begins a colour,
    // while a # after a finished value begins a comment. The text also covers a line ending in
    // \r\n and a last line with no line end.
    const char *text = "# a preset written by hand\n"
                       "\n"
                       "   # an indented comment\n"
                       "ymin=0.25\n"
                       "  ymax = 0.75   # the upper bound, with blanks around\n"
                       "bcol=#102030 # the colour's own # is its value\n"
                       "bcol = #10203040\n"
                       "bleed=spill\r\n"
                       "doit=invert";
    std::vector<unsigned char> got = host_defaults(&plugin());
    std::string err;
    ASSERT_TRUE(preset_apply(&plugin(), text, "p.txt", &got, &err)) << err;
    // Both bcol lines must be accepted, but only the second shows in the result, because a later
    // line replaces an earlier one.
    EXPECT_EQ(got, with({"ymin=0.25", "ymax=0.75", "bcol=#10203040", "bleed=spill", "doit=invert"}));
}

TEST(CliPresets, ABadLineLeavesTheBlockAsItWas)
{
    // ymin is moved off its default so that a block reset to the defaults would be noticed as well
    // as one half changed.
    std::vector<unsigned char> block = with({"ymin=0.3"}), before = block;
    std::string err;
    // The first line is good and the second is not. The ymax=0.5 already read must not reach the
    // block: a preset is applied whole or not at all.
    EXPECT_FALSE(preset_apply(&plugin(), "ymax=0.5\nuclip=3\n", "take1.preset", &block, &err));
    EXPECT_EQ(err, "take1.preset:2: uclip=3: out of range; uclip takes a number from 0 to 1");
    EXPECT_EQ(block, before);
}

// Each test starts with a 48x32 shot.png already made, which is why that name appears in the file
// lists the tests expect. The check in SetUp is fatal, so a test body does not run without its
// shot.
class CliPresetRuns : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        ASSERT_EQ(sh("chromasieve sample -o shot.png --size 48x32").status, 0);
    }
};

TEST_F(CliPresetRuns, SavedSettingsKeyTheSameFrameAgain)
{
    Outcome r = sh("chromasieve key shot.png -o a.png --quiet --set ymin=0.15 --set uclip=0.45 --set bleed=spill "
                   "--set tgfact=0.6 --set edgeblur=1 --set bcol=#204060 --save-params take.preset");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(saved(at("take.preset")),
              with({"ymin=0.15", "uclip=0.45", "bleed=spill", "tgfact=0.6", "edgeblur=1", "bcol=#204060"}));
    // This run gets no --set at all, so whatever makes its frame match the first one must come
    // from the preset.
    r = sh("chromasieve key shot.png -o b.png --quiet --params take.preset");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(at("a.png")), slurp(at("b.png")));
    /* no temporary file is left beside the preset */
    EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.png", "shot.png", "take.preset"}));
}

// The text is given its length, 20, so that the zero byte, the x and the last line end all reach
// the file.
TEST_F(CliPresetRuns, ALineWithAZeroByteIsRefusedByItsNumber)
{
    /* a binary file given as a preset, or text cut by a zero byte: the
     * line is named, the message is whole (no zero byte to cut it), and
     * nothing is written */
    spit(at("nul.preset"), std::string("ymax=0.8\nymin=0.5\0x\n", 20));
    Outcome r = sh("chromasieve key shot.png -o out.png --quiet --params nul.preset");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "chromasieve: nul.preset:2: a zero byte: a preset is text, one NAME=VALUE a line\n");
    // out.png is not in the list, so the refusal has to come before any output is created.
    EXPECT_EQ(files(), (std::vector<std::string>{"nul.preset", "shot.png"}));
}

TEST_F(CliPresetRuns, LaterSettingsWinAndQuietIsNotRecorded)
{
    spit(at("p.txt"), "ymin=0.2\nymax=0.8\n");
    spit(at("q.txt"), "ymax=0.7\n");
    // p.txt names both bounds and q.txt only ymax. With p.txt after --set ymin=0.3, the file's 0.2
    // wins; with q.txt after p.txt, ymax becomes 0.7 and ymin stays 0.2, since a preset here
    // changes only the rows it names.
    const struct {
        const char *args;
        std::vector<const char *> want;
    } cases[] = {
        {"--params p.txt --set ymin=0.3", {"ymin=0.3", "ymax=0.8"}},
        {"--set ymin=0.3 --params p.txt", {"ymin=0.2", "ymax=0.8"}},
        {"--params p.txt --params q.txt", {"ymin=0.2", "ymax=0.7"}},
        {"--params q.txt --params p.txt --set talk=2", {"ymin=0.2", "ymax=0.8", "talk=2"}},
    };
    for (const auto &c : cases) {
        Outcome r = sh(std::string("chromasieve key shot.png -o out.png --quiet --save-params used.txt ") + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        // Every run is given --quiet and the whole block is compared, so a slot changed by that
        // option would show up here.
        EXPECT_EQ(saved(at("used.txt")), with(c.want)) << c.args;
    }
}

TEST_F(CliPresetRuns, ABackgroundOnTheCommandLineIsUsedOverAPresetsCheck)
{
    /* a preset saved from a run without a background holds check=color */
    ASSERT_EQ(sh("chromasieve sample -o plate.png --size 48x32 && chromasieve key shot.png -o a.png --quiet "
                 "--set ymin=0.2 --save-params p.txt")
                  .status,
              0);
    // In the first case the preset's check=color gives way to the background, although no --set
    // names check. In the second an explicit --set check=checker wins over the background.
    const struct {
        const char *args, *check;
    } cases[] = {
        {"--params p.txt --background plate.png", "check=second"},
        {"--params p.txt --background plate.png --set check=checker", "check=checker"},
    };
    for (const auto &c : cases) {
        Outcome r = sh(std::string("chromasieve key shot.png -o out.png --quiet --save-params used.txt ") + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        // ymin=0.2 is expected as well, so the background may override only the preset's check and
        // not the rest of it.
        EXPECT_EQ(saved(at("used.txt")), with({"ymin=0.2", c.check})) << c.args;
    }
}

/* --refine travels in presets: --save-params writes its line, --params
 * reads it back to the same bits, and --refine, --params and --set apply
 * in the order given. */
TEST_F(CliPresetRuns, RefineTravelsInPresetsInTheOrderGiven)
{
    Outcome r = sh("chromasieve key shot.png -o a.png --quiet --set ymin=0.15 --refine=radius=3,eps=0.002 "
                   "--save-params take.preset");
    ASSERT_EQ(r.status, 0) << r.err;
    RefineChoice refine;
    // The refine choice is held apart from the parameter block, so the block is compared with ymin
    // alone and the choice is checked field by field.
    EXPECT_EQ(saved(at("take.preset"), &refine), with({"ymin=0.15"}));
    EXPECT_TRUE(refine.on);
    EXPECT_EQ(refine.with.radius, 3);
    EXPECT_EQ(refine.with.eps, 0.002f);
    r = sh("chromasieve key shot.png -o b.png --quiet --params take.preset");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(at("a.png")), slurp(at("b.png")));
    // Keyed with the same ymin but without --refine. If this frame equalled a.png, the match of
    // a.png and b.png would say nothing about the refinement.
    ASSERT_EQ(sh("chromasieve key shot.png -o hard.png --quiet --set ymin=0.15").status, 0);
    EXPECT_NE(slurp(at("a.png")), slurp(at("hard.png")));

    spit(at("five.txt"), "refine=radius=5 # wider\n");
    spit(at("off.txt"), "refine=off\n");
    // A later refine choice replaces the earlier one whole, and what it leaves out takes its
    // default, not the earlier value. So five.txt followed by a bare --refine gives radius=2, not
    // 5, and off.txt followed by eps=0.01 gives radius=2 and reach=8.
    const struct {
        const char *args, *line; /* the saved refine line, or "" for none */
    } cases[] = {
        {"--params take.preset", "refine=radius=3,eps=0.002,reach=8"},
        {"--params five.txt", "refine=radius=5,eps=0.001,reach=8"},
        {"--params five.txt --refine", "refine=radius=2,eps=0.001,reach=8"},
        {"--refine --params off.txt", ""},
        {"--params off.txt --refine=eps=0.01", "refine=radius=2,eps=0.01,reach=8"},
        {"--params take.preset --params off.txt", ""},
    };
    for (const auto &c : cases) {
        r = sh(std::string("chromasieve key shot.png -o out.png --quiet --save-params used.txt ") + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        std::string text = slurp(at("used.txt"));
        // The line end in the search keeps a mention of refine inside a comment from matching.
        // From here to the end of the loop body this `at` hides the fixture's at(), so paths must
        // be built before it.
        size_t at = text.find("\nrefine=");
        // Takes the text after the line end up to the next blank, which cuts off whatever follows
        // the value. With the line end at 10 and the blank at 44, it copies 44 - 10 - 1 = 33
        // characters from 11, the length of refine=radius=3,eps=0.002,reach=8.
        std::string line = at == std::string::npos ? "" : text.substr(at + 1, text.find(' ', at) - at - 1);
        EXPECT_EQ(line, c.line) << c.args << "\n" << text;
    }

    spit(at("bad.txt"), "ymin=0.2\nrefine=radius=0\n");
    r = sh("chromasieve key shot.png -o out2.png --quiet --params bad.txt");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("bad.txt:2: --refine radius=0: expected radius=R,eps=E"), std::string::npos) << r.err;
}

}  // namespace
