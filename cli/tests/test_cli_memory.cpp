/* The command's memory: flat over any number of frames, whatever a day
 * of frames at 60 fps leaves behind in the bookkeeping; each frame's
 * memory estimated before it is read, an upper bound of what it takes;
 * the frames at once kept within a budget; a frame that cannot fit
 * failed with one line, under a real memory limit too. */
#include <math.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cli_fixture.h"

namespace {

class CliMemory : public CliTest {
protected:
    /* The peak resident size in KiB of `chromasieve ARGS` with standard
     * input from `input`, as GNU time measures it (a process started
     * straight from this one would carry this process's own peak), or -1
     * when it did not end with status 0. */
    long peak_kib(const std::string &args, const std::string &input)
    {
        Outcome r = sh("/usr/bin/time -f %M -o peak " + q(CLI_EXE) + " " + args + " <" + q(input) + " >/dev/null");
        if (r.status != 0) return -1;
        return atol(slurp(at("peak")).c_str());
    }
    /* The memory the command estimates for `chromasieve key ARGS`, in
     * KiB: what it says when a budget of one byte fails every frame. */
    long estimate_kib(const std::string &args)
    {
        Outcome r = sh("chromasieve key " + args + " --memory 1");
        size_t about = r.err.find("needs about ");
        EXPECT_NE(about, std::string::npos) << r.err;
        if (about == std::string::npos) return -1;
        char unit[8] = "";
        double v = 0;
        sscanf(r.err.c_str() + about + 12, "%lf %7s", &v, unit);
        double k = std::string(unit) == "GiB" ? 1024.0 * 1024 : std::string(unit) == "MiB" ? 1024.0 : 1.0;
        return lround(v * k);
    }
    /* A 16-bit RGB PNG of one colour, side by side pixels: tiny on the
     * disk, gigabytes in memory. */
    void write_wide16(const std::string &path, int side)
    {
        auto out = OIIO::ImageOutput::create(path);
        ASSERT_TRUE(out);
        OIIO::ImageSpec header(side, side, 3, OIIO::TypeDesc::UINT16);
        header.attribute("png:compressionLevel", 1);
        ASSERT_TRUE(out->open(path, header));
        std::vector<unsigned short> row(3 * (size_t)side);
        for (int x = 0; x < side; x++) row[3 * x] = 5000, row[3 * x + 1] = 50000, row[3 * x + 2] = 5000;
        for (int y = 0; y < side; y++) ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::UINT16, row.data()));
        ASSERT_TRUE(out->close());
    }
    /* The lines of a text. */
    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> v;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

/* 100,000 small frames through the stream take no more memory than
 * 10,000 (a stand-in host that logged every allocation grew by some
 * 10 MB between the two). */
TEST_F(CliMemory, FlatOverAHundredThousandFrames)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak grows by design";
#endif
    const size_t frame = 4 * 4 * 4;
    std::string frames(frame * 100000, '\0');
    for (size_t i = 0; i < frames.size(); i++) frames[i] = (char)(i * 2654435761u >> 24);
    spit(at("many.raw"), frames);
    spit(at("few.raw"), frames.substr(0, frame * 10000));
    const std::string args = "key - --raw 4x4 -o - -q --jobs 1";
    long few = peak_kib(args, at("few.raw")), many = peak_kib(args, at("many.raw"));
    ASSERT_GT(few, 0);
    ASSERT_GT(many, 0);
    EXPECT_LT(many - few, 1024) << "peak " << few << " KiB after 10,000 frames, " << many << " KiB after 100,000";
}

/* The estimate is an upper bound of the peak resident size, and not far
 * above it: for bytes and floats, a background, --refine, a clean plate,
 * and sequences, whose frames find the last frame's pictures still held. */
TEST_F(CliMemory, EachFramesEstimateHoldsItsPeak)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are not the command's";
#endif
    ASSERT_EQ(sh("chromasieve sample -o shot.%d.png --size 1600x1600 --frames 1-2").status, 0);
    ASSERT_EQ(sh("chromasieve sample -o plate.png --size 1600x1600 --backing blue").status, 0);
    write_wide16(at("deep.1.png"), 1600);
    ASSERT_EQ(sh("cp deep.1.png deep.2.png").status, 0);
    /* two frames: the second finds the first one's pictures */
    const char *cases[] = {
        "shot.1.png -o out.png",
        "shot.%d.png -o out.%d.png --frames 1-2 --jobs 1",
        "deep.%d.png -o out.%d.png --frames 1-2 --jobs 1",
        "shot.%d.png -o out.%d.exr --frames 1-2 --jobs 1 --float",
        "shot.%d.png --background plate.png -o out.%d.png --frames 1-2 --jobs 1 --refine",
        "deep.%d.png -o out.%d.png --frames 1-2 --jobs 1 --refine",
        "shot.%d.png --plate plate.png -o out.%d.png --frames 1-2 --jobs 1",
    };
    for (const char *args : cases) {
        SCOPED_TRACE(args);
        long peak = peak_kib(std::string("key ") + args + " -q", "/dev/null"), estimate = estimate_kib(args);
        ASSERT_GT(peak, 0);
        EXPECT_GE(estimate, peak);
        EXPECT_LE(estimate, 2 * peak);
    }
}

/* --memory below two frames makes a --jobs 4 run key one at a time: one
 * line says so, the report shows one worker busy, the files are those of
 * --jobs 1. */
TEST_F(CliMemory, ABudgetRunsFewerFramesAtOnceWithTheSameFiles)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%d.png --size 400x300 --frames 1-6").status, 0);
    const std::string args = "chromasieve key shot.%d.png --frames 1-6 --refine -q ";
    long each = estimate_kib("shot.1.png -o x.png --refine");
    ASSERT_GT(each, 0);
    Outcome one = sh(args + "-o one.%d.png --jobs 1");
    ASSERT_EQ(one.status, 0) << one.err;
    Outcome four = sh(args + "-o four.%d.png --jobs 4 --report four.jsonl --memory " + std::to_string(each * 6 / 5) + "K");
    ASSERT_EQ(four.status, 0) << four.err;
    ASSERT_EQ(lines(four.err).size(), 1u) << four.err;
    EXPECT_NE(four.err.find("keying 1 frame at once, not 4: each needs about"), std::string::npos) << four.err;
    EXPECT_NE(four.err.find("(set by --memory)"), std::string::npos) << four.err;
    std::set<int> workers;
    for (const std::string &l : lines(slurp(at("four.jsonl")))) workers.insert(nlohmann::json::parse(l).at("worker").get<int>());
    EXPECT_EQ(workers.size(), 1u);
    for (int f = 1; f <= 6; f++) {
        SCOPED_TRACE(f);
        std::string a = slurp(at("one." + std::to_string(f) + ".png"));
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, slurp(at("four." + std::to_string(f) + ".png")));
    }
}

/* A frame that alone needs more than the budget fails before it is read,
 * named on its line; the frames around it are keyed, and the last line
 * counts them (the failure rule of any other failed frame). */
TEST_F(CliMemory, AFrameLargerThanTheBudgetFailsAloneBeforeItIsRead)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%d.png --size 64x48 --frames 1-3").status, 0);
    ASSERT_EQ(sh("chromasieve sample -o shot.2.png --size 2000x2000").status, 0);
    /* on the float path the large frame needs more than two small ones */
    long small = estimate_kib("shot.1.png -o x.png --float"), large = estimate_kib("shot.2.png -o x.png --float");
    ASSERT_GT(large, 2 * small);
    for (const char *jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key shot.%d.png -o out.%d.exr --frames 1-3 -q --float --jobs " + std::string(jobs) +
                       " --memory " + std::to_string((small + large) / 2) + "K");
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> said = lines(r.err);
        ASSERT_EQ(said.size(), 2u) << r.err;
        EXPECT_EQ(said[0].rfind("chromasieve: frame 2: shot.2.png (2000x2000) needs about ", 0), 0u) << said[0];
        EXPECT_NE(said[0].find("of memory to key, more than the memory budget of"), std::string::npos) << said[0];
        EXPECT_EQ(said[1], "chromasieve: 2 of 3 frames written; failed: 2");
        EXPECT_FALSE(slurp(at("out.1.exr")).empty());
        EXPECT_FALSE(slurp(at("out.3.exr")).empty());
        EXPECT_TRUE(slurp(at("out.2.exr")).empty());
        ASSERT_EQ(sh("rm -f out.*").status, 0);
    }
}

/* Where the memory available cannot be read (no /proc/meminfo, no
 * cgroup limit), there is no budget rather than a budget of nothing:
 * frames are keyed. Needs a mount namespace of its own (root). */
TEST_F(CliMemory, MemoryThatCannotBeReadSetsNoBudget)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 64x48").status, 0);
    if (sh("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    Outcome r = sh("unshare -m bash -c " + q("mount --bind /dev/null /proc/meminfo && " + q(CLI_EXE) + " key shot.png -o out.png -q"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(slurp(at("out.png")).empty());
}

/* --memory takes bytes and binary units; anything else is one line and
 * the usage status. */
TEST_F(CliMemory, MemorySizesAreReadOrRefusedInOneLine)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x16").status, 0);
    for (const char *good : {"4G", "4096M", "1.5g", "2GiB", "300000000", "1t", "400000k"}) {
        Outcome r = sh("chromasieve key shot.png -o out.png -q --memory " + std::string(good));
        EXPECT_EQ(r.status, 0) << good << ": " << r.err;
    }
    for (const char *bad : {"0", "abc", "4X", "-1", "1.5.G", "G", "4GB", "''", "99999999999T"}) {
        Outcome r = sh("chromasieve key shot.png -o out.png -q --memory " + std::string(bad));
        EXPECT_EQ(r.status, 2) << bad;
        ASSERT_EQ(lines(r.err).size(), 1u) << bad << ": " << r.err;
        EXPECT_NE(r.err.find(": expected an amount of memory, for example 512M or 4G"), std::string::npos) << r.err;
    }
}

/* Under a real address-space limit (ulimit -v) a small file of huge
 * dimensions fails with one line that names it and its size, before it
 * is decoded: never the runtime's "terminate called", never a silent
 * end; and no file is left behind. Alone and in a sequence with workers. */
TEST_F(CliMemory, UnderAMemoryLimitAHugeFrameFailsWithOneLine)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no ulimit -v can hold it";
#endif
    write_wide16(at("huge.1.png"), 11585);
    ASSERT_EQ(sh("ln -s huge.1.png huge.2.png").status, 0);
    struct Case {
        const char *limit_kib, *args;
        std::vector<std::string> said; /* the start of each line */
    } cases[] = {
        {"2500000", "huge.1.png -o out.png",
         {"chromasieve: huge.1.png (11585x11585) needs about "}},
        {"6000000", "huge.1.png -o out.png",
         {"chromasieve: huge.1.png (11585x11585) needs about "}},
        {"4000000", "huge.%d.png -o out.%d.png --frames 1-2 --jobs 2",
         {"chromasieve: frame 1: huge.1.png (11585x11585) needs about ",
          "chromasieve: frame 2: huge.2.png (11585x11585) needs about ", "chromasieve: 0 of 2 frames written; failed: 1-2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args + std::string(" under ulimit -v ") + c.limit_kib);
        Outcome r = sh("ulimit -v " + std::string(c.limit_kib) + " && chromasieve key " + c.args + " -q");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        std::vector<std::string> said = lines(r.err);
        ASSERT_EQ(said.size(), c.said.size()) << r.err;
        for (size_t i = 0; i < said.size(); i++) EXPECT_EQ(said[i].rfind(c.said[i], 0), 0u) << said[i];
        EXPECT_NE(r.err.find("(ulimit -v)"), std::string::npos) << r.err;
        std::vector<std::string> left = files();
        EXPECT_EQ(left, (std::vector<std::string>{"huge.1.png", "huge.2.png"}));
    }
}

/* The sample under address-space limits that run out of memory at
 * every step of its drawing (on all its threads) and of its writing: it
 * is written in full, or fails with one line, status 1, never the
 * runtime's "terminate called"; and leaves no temporary file. */
TEST_F(CliMemory, UnderAMemoryLimitTheSampleFailsWithOneLine)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no ulimit -v can hold it";
#endif
    for (int mib = 400; mib <= 900; mib += 50) {
        SCOPED_TRACE("ulimit -v of " + std::to_string(mib) + " MiB");
        Outcome r = sh("ulimit -v " + std::to_string(mib * 1024) +
                       " && chromasieve sample -o f_%d.png --size 4000x3000 --frames 1-2 --matte m_%d.exr");
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        if (r.status) {
            EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        }
        for (const std::string &name : files()) EXPECT_EQ(name.rfind(".chromasieve-", 0), std::string::npos) << name;
        ASSERT_EQ(sh("rm -f f_* m_*").status, 0);
    }
}

/* A raw stream's frames are all one size: its workers (four frames of
 * buffers each) are fitted to the budget before it starts, said once,
 * and the bytes out are those of one job; a stream that cannot fit
 * even one process fails with one line. */
TEST_F(CliMemory, ARawStreamFitsItsWorkersToTheBudget)
{
    const int w = 1000, h = 800, n = 5;
    std::string frames((size_t)4 * w * h * n, '\0');
    for (size_t i = 0; i < frames.size(); i++) frames[i] = (char)(i * 2654435761u >> 24);
    spit(at("in.raw"), frames);
    const std::string args = "chromasieve key - --raw 1000x800 -o - -q <in.raw";
    Outcome one = sh(args + " --jobs 1 >one.raw");
    ASSERT_EQ(one.status, 0) << one.err;
    /* the stream's need for one process: the budget of a byte says it */
    Outcome tiny = sh(args + " --jobs 1 --memory 1 >/dev/null");
    EXPECT_EQ(tiny.status, 1);
    ASSERT_EQ(lines(tiny.err).size(), 1u) << tiny.err;
    EXPECT_EQ(tiny.err.rfind("chromasieve: a raw frame (1000x800) needs about ", 0), 0u) << tiny.err;
    double mib = 0;
    ASSERT_EQ(sscanf(tiny.err.c_str() + tiny.err.find("about ") + 6, "%lf MiB", &mib), 1) << tiny.err;
    /* room for the command and two workers, not four */
    long budget = lround(mib * 1024 * 2.2);
    Outcome four = sh(args + " --jobs 4 --memory " + std::to_string(budget) + "K >four.raw");
    ASSERT_EQ(four.status, 0) << four.err;
    ASSERT_EQ(lines(four.err).size(), 1u) << four.err;
    EXPECT_EQ(four.err.rfind("chromasieve: keying ", 0), 0u) << four.err;
    EXPECT_NE(four.err.find(" at once, not 4: each needs about "), std::string::npos) << four.err;
    EXPECT_EQ(four.err.find("keying 4"), std::string::npos) << four.err;
    EXPECT_EQ(slurp(at("one.raw")).size(), frames.size());
    EXPECT_EQ(slurp(at("one.raw")), slurp(at("four.raw")));
}

}  // namespace
