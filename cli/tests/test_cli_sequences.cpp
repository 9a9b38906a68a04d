/* Sequences and streams: worker processes, chunks rendered by GNU
 * parallel, video through ffmpeg pipes, raw float streams, and what
 * happens when a sequence or a stream breaks off. */
#include <unistd.h>

#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

/* the key kept in the alpha, to compare all four channels */
const char *sets = "--set bleed=spill+ --set tgfact=0.5 --set edgeblur=1 --set check=checker --keep-alpha";

class CliSequences : public CliTest {
protected:
    /* A moving sample sequence shot.0001.png .. shot.000N.png. */
    void shoot(int n, const char *size = "72x40")
    {
        Outcome r = sh("chromasieve sample -o shot.%04d.png --size " + std::string(size) + " --frames 1-" + std::to_string(n));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static std::string frame_name(const char *prefix, int f)
    {
        char name[64];
        snprintf(name, sizeof name, "%s.%04d.png", prefix, f);
        return name;
    }
    std::string frame(const char *prefix, int f) { return slurp(at(frame_name(prefix, f))); }
};

TEST_F(CliSequences, FourJobsGiveTheSameFilesAndReportAsOne)
{
    shoot(7);
    Outcome one = sh(std::string("chromasieve key shot.%04d.png -o one.%04d.png --frames 1-7 --jobs 1 ") + sets);
    Outcome four = sh(std::string("chromasieve key shot.%04d.png -o four.%04d.png --frames 1-7 --jobs 4 ") + sets);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(four.status, 0) << four.err;
    for (int f = 1; f <= 7; f++) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(frame("one", f).empty());
        EXPECT_EQ(frame("one", f), frame("four", f));
    }
    /* the frames differ (the subject moves), so equal files mean equal frames */
    EXPECT_NE(frame("one", 1), frame("one", 2));
    /* the report comes in frame order, each frame's number in its header */
    EXPECT_EQ(one.out, four.out);
    size_t last = 0;
    for (int f = 1; f <= 7; f++) {
        size_t at = one.out.find("chromasieve...frame " + std::to_string(f) + "...setting up");
        ASSERT_NE(at, std::string::npos) << f;
        EXPECT_GE(at, last);
        last = at;
    }
}

TEST_F(CliSequences, FramesFollowTheirOwnNumbersNotTheirPosition)
{
    shoot(4);
    Outcome r = sh("chromasieve key shot.%04d.png -o part.%04d.png --frames 3-4 --jobs 2 --set talk=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frame 3...setting up"), std::string::npos);
    EXPECT_NE(r.out.find("frame 4...setting up"), std::string::npos);
    EXPECT_EQ(r.out.find("frame 1...setting up"), std::string::npos);
    EXPECT_EQ(files(), (std::vector<std::string>{"part.0003.png", "part.0004.png", "shot.0001.png", "shot.0002.png",
                                                "shot.0003.png", "shot.0004.png"}));
}

/* Without --frames, a pattern keys the longest run of numbers whose files
 * are there (handed to the workers too), and the last line says which. */
TEST_F(CliSequences, WithoutFramesThePatternKeysItsLongestRunOfFiles)
{
    shoot(9);
    ASSERT_EQ(sh("rm shot.0004.png shot.0005.png").status, 0);
    Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --jobs 2 --set talk=0 -v");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("chromasieve: 4 frames in ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", written to out.0006.png .. out.0009.png (frames 6-9: the longest run of files of "
                         "shot.%04d.png there, as no --frames was given)\n"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(sh("chromasieve key shot.%04d.png -o want.%04d.png --frames 6-9 --jobs 1 --set talk=0").status, 0);
    for (int f = 6; f <= 9; f++) EXPECT_EQ(frame("out", f), frame("want", f)) << f;
    EXPECT_FALSE(access(at("out.0001.png").c_str(), F_OK) == 0);
}

TEST_F(CliSequences, ChunksRenderedWithGnuParallelMatchOneRun)
{
    shoot(6);
    Outcome whole = sh(std::string("chromasieve key shot.%04d.png -o whole.%04d.png --frames 1-6 -q ") + sets);
    ASSERT_EQ(whole.status, 0) << whole.err;
    Outcome chunks = sh("parallel --will-cite --halt now,fail=1 " + q(CLI_EXE) +
                    " key shot.%04d.png -o chunk.%04d.png --jobs 1 -q " + sets + " --frames {} ::: 1-2 3-4 5-6");
    ASSERT_EQ(chunks.status, 0) << chunks.err;
    for (int f = 1; f <= 6; f++) EXPECT_EQ(frame("whole", f), frame("chunk", f)) << f;
}

/* The render-farm guide's first parallel line (its commands are indented
 * four spaces, continued with a backslash), joined into one line. */
std::string farm_parallel_line()
{
    std::ifstream f(SOURCE_DIR "/docs/render-farm.md");
    std::string line, joined;
    while (std::getline(f, line)) {
        if (joined.empty() && line.compare(0, 13, "    parallel ") != 0) continue;
        size_t from = line.find_first_not_of(' ');
        joined += line.substr(from == std::string::npos ? line.size() : from);
        if (joined.empty() || joined.back() != '\\') break;
        joined.back() = ' ';
    }
    return joined;
}

/* That line, run as the guide writes it on a sequence whose name holds a
 * space and a command substitution: parallel hands the names to the
 * command as words, no shell runs what they hold, and the chunks key the
 * frames as one run does. */
TEST_F(CliSequences, TheGuidesParallelLineTakesFileNamesAsTheyAre)
{
    std::string line = farm_parallel_line();
    const std::string fg = "fg.%04d.png", out = "out.%04d.png", exe = "chromasieve key";
    size_t at_fg = line.find(fg), at_out = line.find(out), at_exe = line.find(exe), at_ranges = line.find(":::");
    ASSERT_TRUE(at_fg != std::string::npos && at_out != std::string::npos && at_exe != std::string::npos &&
                at_ranges != std::string::npos)
        << "docs/render-farm.md: " << line;
    const std::string shot = "my shot $(touch pwned).%04d.png", keyed = "keyed $(touch pwned).%04d.png";
    line = line.substr(0, at_ranges) + "::: 1-2 3-4";
    line.replace(at_out, out.size(), q(keyed));
    line.replace(at_fg, fg.size(), q(shot));
    line.replace(at_exe, exe.size(), q(CLI_EXE) + " key");
    ASSERT_EQ(sh("chromasieve sample -o " + q(shot) + " --size 40x24 --frames 1-4").status, 0);
    Outcome one = sh("chromasieve key " + q(shot) + " -o one.%04d.png --frames 1-4 -q");
    ASSERT_EQ(one.status, 0) << one.err;
    Outcome chunks = sh(line);
    EXPECT_EQ(chunks.status, 0) << line << "\n" << chunks.err;
    EXPECT_NE(access(at("pwned").c_str(), F_OK), 0) << "a name was run as a command: " << line;
    for (int f = 1; f <= 4; f++) {
        char name[64];
        snprintf(name, sizeof name, "keyed $(touch pwned).%04d.png", f);
        EXPECT_TRUE(slurp(at(name)) == frame("one", f)) << name;
        EXPECT_FALSE(frame("one", f).empty()) << f;
    }
}

/* A clip ffmpeg makes itself goes through the command between two ffmpegs
 * and comes out frame for frame as the still-image path keys it. */
TEST_F(CliSequences, FfmpegPipeKeepsFramesAndMatchesStills)
{
    const int n = 12, w = 64, h = 48;
    std::string src = "-f lavfi -i testsrc=size=64x48:rate=12:duration=1";
    Outcome clip = sh("ffmpeg -v error " + src + " -pix_fmt rgba still.%04d.png");
    ASSERT_EQ(clip.status, 0) << clip.err;
    Outcome pipe = sh("ffmpeg -v error " + src + " -f rawvideo -pix_fmt rgba - | chromasieve key - --raw 64x48 -o - --jobs 3 " +
                  sets + " | ffmpeg -v error -f rawvideo -pix_fmt rgba -s 64x48 -i - -c:v ffv1 -pix_fmt bgra keyed.mkv");
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    /* the plug-in's report went to the standard error, not into the stream */
    EXPECT_NE(pipe.err.find("chromasieve...frame 12...setting up"), std::string::npos);
    Outcome stills = sh(std::string("chromasieve key still.%04d.png -o keyed.%04d.png -q --frames 1-12 ") + sets);
    ASSERT_EQ(stills.status, 0) << stills.err;
    Outcome back = sh("ffmpeg -v error -i keyed.mkv -f rawvideo -pix_fmt rgba -");
    ASSERT_EQ(back.status, 0) << back.err;
    size_t fsize = (size_t)4 * w * h;
    ASSERT_EQ(back.out.size(), n * fsize);
    for (int f = 1; f <= n; f++) {
        char name[32];
        snprintf(name, sizeof name, "keyed.%04d.png", f);
        Rgba8 still = read8(at(name));
        EXPECT_EQ(0, memcmp(back.out.data() + (f - 1) * fsize, still.px.data(), fsize)) << f;
    }
}

TEST_F(CliSequences, RawFloatStreamMatchesHostRender)
{
    RgbaF fg;
    fg.sx = 20, fg.sy = 12;
    for (int i = 0; i < 4 * 20 * 12; i++) fg.px.push_back((i % 4 == 3) ? 1.0f : (float)((i * 37) % 101) / 100.0f);
    std::string input((const char *)fg.px.data(), fg.px.size() * sizeof(float));
    Outcome r = sh("chromasieve key - --raw-float 20x12 -o - --jobs 2 -q --set bleed=spill --set tgfact=1", input + input);
    ASSERT_EQ(r.status, 0) << r.err;
    Cast c = quiet_defaults();
    c.bleed[0] = 1, c.tgfact = 1.0f;
    std::vector<float> want = renderf(c, fg);
    std::string w((const char *)want.data(), want.size() * sizeof(float));
    EXPECT_EQ(r.out, w + w);
}

TEST_F(CliSequences, TruncatedRawStreamWritesCompleteFramesThenFails)
{
    Rgba8 fg;
    fg.sx = 8, fg.sy = 4;
    for (int i = 0; i < 4 * 8 * 4; i++) fg.px.push_back((unsigned char)(i * 13));
    std::string one((const char *)fg.px.data(), fg.px.size());
    for (int jobs : {1, 3}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key - --raw 8x4 -o - -q --alpha premultiplied --jobs " + std::to_string(jobs),
                       one + one + one.substr(0, 50));
        EXPECT_NE(r.status, 0);
        std::vector<unsigned char> want = render8(quiet_defaults(), fg, nullptr);
        std::string w((const char *)want.data(), want.size());
        EXPECT_EQ(r.out, w + w);
        EXPECT_EQ(r.err, "chromasieve: standard input ended inside frame 3 (50 of 128 bytes); the 2 frames before it "
                         "were written\n");
    }
}

/* Frames of the moving sample as one raw stream, and what the plug-in
 * makes of them here with `c`: the output stream and the report. */
struct RawClip {
    std::string input, output, report;
};
RawClip raw_clip(int n, int w, int h, Cast c)
{
    RawClip clip;
    for (int f = 1; f <= n; f++) {
        Rgba8 fg;
        fg.sx = w, fg.sy = h;
        fg.px.resize((size_t)4 * w * h);
        sample_frame_at(w, h, f, fg.px.data());
        clip.input.append((const char *)fg.px.data(), fg.px.size());
        std::vector<unsigned char> out(fg.px.size());
        ImBuf ib1{}, ob{};
        ib1.rect = (uint32_t *)fg.px.data();
        ob.rect = (uint32_t *)out.data();
        clip.report += host_capture([&] { host_render(&plugin(), &c, (float)f, w, h, &ib1, nullptr, &ob); });
        clip.output.append((const char *)out.data(), out.size());
    }
    return clip;
}

/* One process reads ahead and writes behind while it renders: with the
 * input all there at once, or arriving in odd pieces and pauses, and the
 * output read slowly, the stream is still every frame in order, each as
 * rendered here, and the report the frames' reports in order. */
TEST_F(CliSequences, RawStreamInOneProcessKeepsEveryFrameInOrder)
{
    const int n = 40, w = 320, h = 180;
    Cast c = quiet_defaults();
    c.talk[0] = 1, c.bleed[0] = 1, c.tgfact = 0.5f, c.edgeblur = 1;
    RawClip clip = raw_clip(n, w, h, c);
    spit(at("in.raw"), clip.input);
    const char *feeds[] = {
        "cat in.raw",
        "for i in $(seq 0 $(( $(stat -c %s in.raw) / 70001 ))); do "
        "dd if=in.raw bs=70001 skip=$i count=1 status=none; [ $((i % 23)) = 0 ] && sleep 0.02; done",
    };
    for (const char *feed : feeds) {
        SCOPED_TRACE(feed);
        Outcome r = sh(std::string(feed) + " | chromasieve key - --raw 320x180 -o - --jobs 1 --alpha premultiplied "
                                           "--set talk=1 --set bleed=spill --set tgfact=0.5 --set edgeblur=1 | "
                                           "{ dd bs=230400 count=3 iflag=fullblock status=none; sleep 0.3; cat; }");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.size(), clip.output.size());
        size_t fsize = (size_t)4 * w * h;
        for (int f = 0; f < n; f++)
            EXPECT_EQ(0, memcmp(r.out.data() + f * fsize, clip.output.data() + f * fsize, fsize)) << "frame " << f + 1;
        EXPECT_EQ(r.err, clip.report);
    }
}

/* The reader of the stream goes away after two frames: the third
 * frame's write fails the run, and the report holds the frames up to
 * that one and nothing after. */
TEST_F(CliSequences, RawStreamWhoseReaderLeavesStopsAtTheFrameItCannotWrite)
{
    /* a frame is more than the largest pipe holds, which the command
     * gives its output */
    const int w = 1024, h = std::stoi(slurp("/proc/sys/fs/pipe-max-size")) / (4 * w) + 16;
    size_t fsize = (size_t)4 * w * h;
    Cast c = quiet_defaults();
    c.talk[0] = 1;
    RawClip clip = raw_clip(6, w, h, c);
    RawClip three = raw_clip(3, w, h, c);
    spit(at("in.raw"), clip.input);
    Outcome r = sh("chromasieve key - --raw " + std::to_string(w) + "x" + std::to_string(h) +
                   " -o - --jobs 1 --set talk=1 <in.raw 2>err.txt | head -c " +
                   std::to_string(2 * fsize) + "; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out == clip.output.substr(0, 2 * fsize));
    EXPECT_EQ(slurp(at("err.txt")), three.report + "chromasieve: cannot write to standard output: Broken pipe\n");
}

/* A frame that fails (its background is missing) ends the run at once,
 * in one process or with workers, even though the standard input stays
 * open and the frames read ahead are never followed by more: the frames
 * before it are written, then the error. */
TEST_F(CliSequences, FailingStreamFrameEndsTheRunWhileInputStaysOpen)
{
    ASSERT_EQ(sh("chromasieve sample -o plate.%04d.png --size 8x4 --frames 1-1").status, 0);
    Rgba8 fg;
    fg.sx = 8, fg.sy = 4;
    for (int i = 0; i < 4 * 8 * 4; i++) fg.px.push_back((unsigned char)(i * 29));
    std::string one((const char *)fg.px.data(), fg.px.size());
    spit(at("in.raw"), one + one);
    Cast c = quiet_defaults();
    c.check[0] = c.check[1] = 1;
    Rgba8 plate = read8(at("plate.0001.png"));
    std::vector<unsigned char> first = render8(c, fg, &plate, 1);
    /* the input: two frames, then an open pipe with nothing more; the
     * same with workers, whose stream is read beside them */
    for (const char *jobs : {"1", "2", "4"}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("exec 3< <(cat in.raw; exec sleep 100); feeder=$!; timeout 30 " + q(CLI_EXE) +
                       " key - --raw 8x4 -o - -q --keep-alpha --background plate.%04d.png --jobs " + jobs +
                       " <&3; st=$?; kill $feeder; exit $st");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out == std::string((const char *)first.data(), first.size()));
        EXPECT_EQ(r.err, "chromasieve: frame 2: cannot read plate.0002.png: No such file or directory\n");
    }
}

/* Frames that fail in the middle of a sequence fail alone: each is named
 * as it comes, every other frame is keyed and written whole, a last line
 * counts them, and the files are the same for any number of jobs; no
 * temporary file is left. */
TEST_F(CliSequences, MissingFramesFailAloneTheSameForAnyJobs)
{
    shoot(10);
    ASSERT_EQ(unlink(at("shot.0005.png").c_str()), 0);
    ASSERT_EQ(unlink(at("shot.0009.png").c_str()), 0);
    for (int jobs : {1, 2, 8}) {
        SCOPED_TRACE(jobs);
        ASSERT_EQ(sh("rm -f out.*").status, 0);
        Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 1-10 -q --jobs " + std::to_string(jobs));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "chromasieve: frame 5: cannot read shot.0005.png: No such file or directory\n"
                         "chromasieve: frame 9: cannot read shot.0009.png: No such file or directory\n"
                         "chromasieve: 8 of 10 frames written; failed: 5, 9\n");
        std::vector<std::string> outs;
        for (const std::string &name : files())
            if (name.rfind("shot.", 0) != 0) outs.push_back(name);
        EXPECT_EQ(outs, (std::vector<std::string>{"out.0001.png", "out.0002.png", "out.0003.png", "out.0004.png",
                                                  "out.0006.png", "out.0007.png", "out.0008.png", "out.0010.png"}));
        EXPECT_EQ(read8(at("out.0010.png")).px.size(), 4u * 72 * 40);
    }
}

/* Damaged frames among whole ones, read while the frame before is still
 * being written: libpng prints its own complaint about each, which must
 * become part of that frame's one line and of no other, and reach the
 * terminal nowhere else; each frame's line is the one it gets keyed
 * alone, and every whole frame is written. */
TEST_F(CliSequences, DamagedFramesReadBesideAWriteSayOnlyTheirOwn)
{
    shoot(8, "640x360");
    ASSERT_EQ(sh("head -c 900 shot.0003.png > cut.png && mv cut.png shot.0003.png && "
                 "head -c 120 shot.0006.png > cut.png && mv cut.png shot.0006.png")
                  .status,
              0);
    std::string alone[2];
    for (int i = 0; i < 2; i++) {
        std::string f = i ? "0006" : "0003";
        Outcome r = sh("chromasieve key shot." + f + ".png -o alone.png -q");
        ASSERT_EQ(r.err.rfind("chromasieve: cannot read shot." + f + ".png: ", 0), 0u) << r.err;
        alone[i] = r.err.substr(strlen("chromasieve: "));
    }
    /* rounds, for the read and the write beside it meet differently each
     * time; the sanitizer build checks the same code in each, and one does */
#if defined(__SANITIZE_ADDRESS__)
    const int rounds = 1;
#else
    const int rounds = 3;
#endif
    for (int jobs : {1, 2}) {
        for (int round = 0; round < rounds; round++) {
            SCOPED_TRACE(std::to_string(jobs) + " jobs, round " + std::to_string(round));
            ASSERT_EQ(sh("rm -f out.*").status, 0);
            Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 1-8 -q --jobs " + std::to_string(jobs));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "chromasieve: frame 3: " + alone[0] + "chromasieve: frame 6: " + alone[1] +
                                 "chromasieve: 6 of 8 frames written; failed: 3, 6\n");
            for (int f : {1, 2, 4, 5, 7, 8}) EXPECT_EQ(read8(at(frame_name("out", f))).px.size(), 4u * 640 * 360) << f;
        }
    }
}

}  // namespace
