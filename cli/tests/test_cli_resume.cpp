/* Running a chunk again: --skip-existing keeps the output frames that are
 * there and renders the rest, with a summary; --report FILE accounts for
 * every frame in JSON lines; a failed chunk exits non-zero. */
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

namespace {

class CliResume : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        Outcome r = sh("chromasieve sample -o shot.%04d.png --size 64x36 --frames 1-6");
        ASSERT_EQ(r.status, 0) << r.err;
        r = sh("mkdir ref && chromasieve key shot.%04d.png -o ref/out.%04d.png --frames 1-6 --quiet");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static std::string name(const char *prefix, int f)
    {
        char buf[64];
        snprintf(buf, sizeof buf, "%s.%04d.png", prefix, f);
        return buf;
    }
    /* The report's lines, each parsed. */
    std::vector<nlohmann::json> report(const std::string &file) const
    {
        std::vector<nlohmann::json> lines;
        std::istringstream in(slurp(at(file)));
        std::string line;
        while (std::getline(in, line)) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
            lines.push_back(j);
        }
        return lines;
    }
    /* frame -> status, from a report's lines */
    static std::map<int, std::string> statuses(const std::vector<nlohmann::json> &lines)
    {
        std::map<int, std::string> m;
        for (const nlohmann::json &j : lines) m[j.at("frame").get<int>()] = j.at("status").get<std::string>();
        return m;
    }
};

/* A chunk cut short leaves some frames; run again, it keeps those
 * (byte for byte, even when they are not what it would render) and
 * renders only the missing ones, with the same result for any --jobs. */
TEST_F(CliResume, SkipExistingKeepsPresentFramesAndRendersTheRest)
{
    for (int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("rm -rf out && mkdir out && cp ref/out.0001.png ref/out.0004.png out/ && "
                       "cp shot.0002.png out/out.0002.png");
        ASSERT_EQ(r.status, 0);
        std::string kept = slurp(at("out/out.0002.png"));
        r = sh("chromasieve key shot.%04d.png -o out/out.%04d.png --frames 1-6 --quiet --skip-existing "
               "--report out/report.jsonl --jobs " + std::to_string(jobs));
        ASSERT_EQ(r.status, 0) << r.err;
        /* --quiet: nothing but errors, so not the count either */
        EXPECT_EQ(r.err, "");
        /* the present frame 2 is kept as it was, not rendered over */
        EXPECT_EQ(slurp(at("out/out.0002.png")), kept);
        for (int f : {1, 3, 4, 5, 6}) EXPECT_EQ(slurp(at("out/" + name("out", f))), slurp(at("ref/" + name("out", f)))) << f;
        std::vector<nlohmann::json> lines = report("out/report.jsonl");
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(statuses(lines), (std::map<int, std::string>{{1, "skipped"}, {2, "skipped"}, {3, "rendered"},
                                                                {4, "skipped"}, {5, "rendered"}, {6, "rendered"}}));
    }
}

/* With every frame there, nothing is rendered and no worker is started;
 * without --skip-existing the frames are rendered over as always. */
TEST_F(CliResume, AllPresentRendersNothing)
{
    Outcome r = sh("cp shot.0003.png ref/out.0003.png && "
                   "chromasieve key shot.%04d.png -o ref/out.%04d.png --frames 1-6 --skip-existing --jobs 4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the plug-in ran";
    EXPECT_EQ(r.err, "chromasieve: 0 of 0 frames written, 6 skipped\n");
    EXPECT_EQ(slurp(at("ref/out.0003.png")), slurp(at("shot.0003.png")));
    r = sh("chromasieve key shot.%04d.png -o ref/out.%04d.png --frames 1-6 --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(at("ref/out.0003.png")), slurp(at("shot.0003.png")));
}

/* Only a file that reads as a whole picture of the run's size and
 * channels counts as a finished frame: an empty file, a PNG or an EXR cut
 * short (their headers are whole), a picture of another size and one
 * without the key's channel are rendered again. */
TEST_F(CliResume, SkipExistingRendersWhatIsNotAWholeFrame)
{
    Outcome r = sh("mkdir out && cp ref/out.000?.png out/ && : > out/out.0001.png && "
                   "head -c 100 ref/out.0002.png > out/out.0002.png && "
                   "chromasieve sample -o out/out.0003.png --size 32x18 && "
                   "chromasieve key -q shot.0004.png -o out/out.0004.png --opaque && "
                   "chromasieve sample -o plate.%04d.exr --size 64x36 --frames 1-2 && "
                   "chromasieve key -q plate.%04d.exr -o ref/plate.%04d.exr --frames 1-2 && mkdir exr && "
                   "cp ref/plate.0002.exr exr/ && head -c $(($(stat -c %s ref/plate.0001.exr) - 64)) "
                   "ref/plate.0001.exr > exr/plate.0001.exr");
    ASSERT_EQ(r.status, 0) << r.err;
    r = sh("chromasieve key shot.%04d.png -o out/out.%04d.png --frames 1-6 --skip-existing");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "chromasieve: 4 of 4 frames written, 2 skipped\n");
    for (int f = 1; f <= 6; f++) EXPECT_EQ(slurp(at("out/" + name("out", f))), slurp(at("ref/" + name("out", f)))) << f;
    r = sh("chromasieve key plate.%04d.exr -o exr/plate.%04d.exr --frames 1-2 --skip-existing");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "chromasieve: 1 of 1 frames written, 1 skipped\n");
    /* (an EXR records when it was made: its pixels are compared) */
    EXPECT_EQ(readf(at("exr/plate.0001.exr")).px, readf(at("ref/plate.0001.exr")).px);
}

/* One line per frame with what a farm's dashboard needs; a frame that
 * fails is named with its error, the run exits 1, and running it again
 * with --skip-existing adds to the same file and renders only that frame. */
TEST_F(CliResume, ReportAccountsForEveryFrameAcrossRuns)
{
    Outcome r = sh("mv shot.0003.png hidden.png && mkdir out && "
                   "chromasieve key shot.%04d.png -o out/out.%04d.png --frames 1-4 --quiet --jobs 1 --report run.jsonl");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("frame 3: cannot read shot.0003.png"), std::string::npos) << r.err;
    std::vector<nlohmann::json> first = report("run.jsonl");
    ASSERT_EQ(first.size(), 4u);
    char host[256] = "";
    gethostname(host, sizeof host);
    for (const nlohmann::json &j : first) {
        int f = j.at("frame").get<int>();
        SCOPED_TRACE(f);
        EXPECT_EQ(j.at("status"), f == 3 ? "failed" : "rendered");
        EXPECT_EQ(j.at("output"), "out/" + name("out", f));
        EXPECT_EQ(j.at("host"), host);
        EXPECT_EQ(j.at("worker"), 1);
        EXPECT_TRUE(j.at("seconds").is_number());
        EXPECT_GE(j.at("seconds").get<double>(), 0.0);
        EXPECT_EQ(j.at("time").get<std::string>().size(), 20u); /* 2026-12-21T05:30:01Z */
        if (f == 3) EXPECT_EQ(j.at("error"), "cannot read shot.0003.png: No such file or directory");
        else EXPECT_FALSE(j.contains("error"));
    }
    for (int f = 1; f <= 4; f++) EXPECT_EQ(first[f - 1].at("frame"), f) << "the lines come in frame order";

    /* run again before the input is back: the failure again, in the
     * one last line with the skipped frames */
    r = sh("chromasieve key shot.%04d.png -o out/out.%04d.png --frames 1-4 --quiet --skip-existing");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chromasieve: frame 3: cannot read shot.0003.png: No such file or directory\n"
                     "chromasieve: 0 of 1 frames written, 3 skipped; failed: 3\n");

    r = sh("mv hidden.png shot.0003.png && "
           "chromasieve key shot.%04d.png -o out/out.%04d.png --frames 1-4 --quiet --skip-existing --report run.jsonl");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<nlohmann::json> all = report("run.jsonl");
    ASSERT_EQ(all.size(), first.size() + 4);
    std::vector<nlohmann::json> second(all.begin() + first.size(), all.end());
    /* no frame rendered twice over the two runs, and every frame rendered once */
    std::map<int, int> rendered;
    for (const nlohmann::json &j : all)
        if (j.at("status") == "rendered") rendered[j.at("frame").get<int>()]++;
    EXPECT_EQ(rendered, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
    EXPECT_EQ(statuses(second).at(3), "rendered");
    for (int f = 1; f <= 4; f++) EXPECT_EQ(slurp(at("out/" + name("out", f))), slurp(at("ref/" + name("out", f)))) << f;
}

/* Mistakes stop before any frame is rendered, with one line. */
TEST_F(CliResume, BadUseIsRefusedWithOneLine)
{
    struct Case {
        const char *args;
        int status;
        const char *err;
    } cases[] = {
        {"- --raw 8x8 -o - --skip-existing", 2,
         "chromasieve key: --skip-existing keeps output files: it needs an OUTPUT file or pattern, not --raw "
         "(see chromasieve key --help)\n"},
        {"- --raw 8x8 -o - --report r.jsonl", 2,
         "chromasieve key: --report accounts for output files: it needs an OUTPUT file or pattern, not --raw "
         "(see chromasieve key --help)\n"},
        {"shot.%04d.png -o new.%04d.png --frames 1-2 --report nowhere/r.jsonl", 1,
         "chromasieve: cannot open the report nowhere/r.jsonl: No such file or directory\n"},
        {"shot.%04d.png -o new.%04d.png --frames 1-2 --report", 2,
         "chromasieve key: --report needs a value (see chromasieve key --help)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = sh(std::string("chromasieve key ") + c.args + " </dev/null");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(sh("ls new.* 2>/dev/null").out, "") << "a frame was rendered";
}

} // namespace
