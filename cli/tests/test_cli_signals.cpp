/* Stopping signals: a terminal's Ctrl-C (SIGINT to the process group), a
 * service stop or `timeout` (SIGTERM), to the group or to the command
 * alone. The command must leave no temporary file, its workers must end
 * with it instead of landing more frames, and it must end by the signal
 * so that whoever started it sees why. */
#include <random>

#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

class CliSignals : public CliTest {
protected:
    /* Starts `args` in a process group of its own, waits until a temporary
     * file appears (a frame being written), sends `sig` to the group or to
     * the command alone, and waits until every process of the group is
     * gone (at most five seconds). The command's exit status as the shell
     * reports it ends up in `status`. */
    Outcome interrupt(const std::string &args, const char *sig, bool group)
    {
        std::string target = group ? "-$pid" : "$pid";
        /* a shell starts background commands with SIGINT ignored; a
         * terminal's command has it as the system sets it */
        return sh("setsid env --default-signal=INT " + q(CLI_EXE) + " " + args + " & pid=$!; "
                  "for i in $(seq 1000); do ls -a | grep -q '^\\.chromasieve-' && break; sleep 0.01; done; "
                  "kill -" + std::string(sig) + " " + target + "; wait $pid; echo $? > status; "
                  "for i in $(seq 100); do pgrep -g $pid >/dev/null || break; sleep 0.05; done; "
                  "pgrep -g $pid >/dev/null && echo left > status; exit 0");
    }
    void big_frames(int n)
    {
        /* noise: slow to compress, so the signal comes while a frame is written */
        std::vector<unsigned char> px((size_t)4 * 1600 * 1600);
        unsigned x = 12345;
        for (unsigned char &b : px) x = x * 1103515245u + 12345u, b = (unsigned char)(x >> 23);
        for (int f = 1; f <= n; f++) write8(at("big." + std::to_string(f) + ".png"), 1600, 1600, 4, px);
    }
};

TEST_F(CliSignals, NoTemporaryFileAndTheSignalsStatus)
{
    big_frames(3);
    struct Case {
        const char *what;
        const char *args;
        const char *sig;
        bool group;
        const char *status;
    } cases[] = {
        {"Ctrl-C, one process", "key big.1.png -o out.png -q --set doit=off", "INT", true, "130\n"},
        {"SIGTERM to the command, one process", "key big.1.png -o out.png -q --set doit=off", "TERM", false, "143\n"},
        {"Ctrl-C, workers", "key big.%d.png -o out.%d.png --frames 1-3 --jobs 3 -q --set doit=off", "INT", true,
         "130\n"},
        {"SIGTERM to the command alone, workers",
         "key big.%d.png -o out.%d.png --frames 1-3 --jobs 3 -q --set doit=off", "TERM", false, "143\n"},
        /* a clip being encoded: no part of it is left */
        {"Ctrl-C, a clip", "key big.1.png --frames 1-200 -o out.mkv --jobs 2 -q --set doit=off", "INT", true, "130\n"},
        /* the sample's frames and clip, made in the command's own process */
        {"Ctrl-C, the sample's frames", "sample -o out.%d.png --frames 1-100000 --size 1600x1600", "INT", true, "130\n"},
        {"SIGTERM to the command, the sample's clip", "sample -o out.mkv --frames 1-100000 --size 1600x1600", "TERM", false,
         "143\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome r = interrupt(c.args, c.sig, c.group);
        EXPECT_EQ(slurp(at("status")), c.status) << r.err;
        for (const std::string &name : files()) {
            EXPECT_EQ(name.rfind(".chromasieve-", 0), std::string::npos) << name;
            /* only whole frames land */
            if (name.rfind("out.", 0) == 0) {
                EXPECT_EQ(read8(at(name)).sx, 1600) << name;
            }
        }
        ASSERT_EQ(sh("rm -f out.* status").status, 0);
    }
}

/* SIGTERM to the command alone while a worker dwells on frame 1: the
 * worker ends with the command instead of landing the frame later. */
TEST_F(CliSignals, WorkersEndWithTheCommand)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 24x16 --frames 1-2").status, 0);
    Outcome r = sh("setsid " + q(CLI_EXE) + " key shot.%04d.png -o out.%04d.png --frames 1-2 --jobs 2 -q --plugin " +
                   q(FAKE_SLOW) + " >/dev/null & pid=$!; "
                   "for i in $(seq 3000); do [ -e out.0002.png ] && break; sleep 0.01; done; "
                   "kill -TERM $pid; wait $pid; echo $? > status; sleep 3; pgrep -g $pid >/dev/null && echo left >> status; "
                   "exit 0");
    EXPECT_EQ(slurp(at("status")), "143\n") << r.err;
    EXPECT_EQ(r.err, "chromasieve: stopped by SIGTERM\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"out.0002.png", "shot.0001.png", "shot.0002.png", "status"}));
}

/* A stream written to a regular file while frame 1 dwells in one worker
 * and the other keys frames 2 and 3. Stopped then, the file holds what
 * was delivered in order (nothing), not later frames behind a hole where
 * frame 1 belongs. */
TEST_F(CliSignals, AStoppedStreamFileHoldsOnlyTheFramesDelivered)
{
    const size_t fsize = 4 * 8 * 4;
    spit(at("in.raw"), std::string(3 * fsize, '\x40'));
    struct Case {
        const char *what, *sig;
        bool group;
        const char *status;
    } cases[] = {
        {"SIGTERM to the command alone", "TERM", false, "143\n"},
        {"Ctrl-C", "INT", true, "130\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string target = c.group ? "-$pid" : "$pid";
        /* frame 1 is being keyed once its worker holds the input file
         * mapped; the other worker has the time of frames 2 and 3 */
        Outcome r = sh("setsid env --default-signal=INT " + q(CLI_EXE) + " key - --raw 8x4 -o - -q --jobs 2 --plugin " +
                       q(FAKE_SLOW) + " <in.raw >out.raw & pid=$!; "
                       "for i in $(seq 1000); do for w in $(pgrep -P $pid); do grep -qs in.raw /proc/$w/maps && "
                       "echo there >seen && break 2; done; sleep 0.01; done; sleep 0.5; "
                       "kill -" + std::string(c.sig) + " " + target + "; wait $pid; echo $? > status; "
                       "for i in $(seq 100); do pgrep -g $pid >/dev/null || break; sleep 0.05; done; "
                       "pgrep -g $pid >/dev/null && echo left > status; exit 0");
        ASSERT_EQ(slurp(at("seen")), "there\n") << r.err;
        EXPECT_EQ(slurp(at("status")), c.status) << r.err;
        EXPECT_EQ(slurp(at("out.raw")).size(), 0u);
    }
}

/* The command's writer, or a worker, may be in the middle of writing a
 * frame when the command is stopped: that frame must not stay in part,
 * nor land after the cut, extending the file past the frames delivered
 * (with part of a frame, or a hole). The signal comes at moments spread
 * over the run, mostly while frames are written, with one job and with
 * three; each time the file holds whole frames, and only the first ones,
 * as keyed. */
TEST_F(CliSignals, AWriteUnderWayDoesNotLandAfterTheCut)
{
    const size_t fsize = (size_t)1920 * 1080 * 16;
    {
        std::vector<float> px((size_t)1920 * 1080 * 4);
        /* a colour the key keeps: no keyed frame starts with zeros */
        const float kept[4] = {0.8f, 0.3f, 0.2f, 1.0f};
        for (size_t i = 0; i < px.size(); i++) px[i] = kept[i % 4];
        std::string frame((const char *)px.data(), fsize), all;
        for (int f = 0; f < 8; f++) all += frame;
        spit(at("in.raw"), all);
    }
    const std::string key = q(CLI_EXE) + " key - --raw-float 1920x1080 -o - -q <in.raw";
    ASSERT_EQ(sh(key + " --jobs 1 | cat >ref.raw").status, 0);
    for (int jobs : {1, 3})
        for (int t = 0; t < 10; t++) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", stopped after " + std::to_string(40 + 30 * t) + " ms");
            Outcome r = sh("rm -f out.raw; " + key + " --jobs " + std::to_string(jobs) + " >out.raw & pid=$!; sleep " +
                           std::to_string(0.04 + 0.03 * t) + "; kill -TERM $pid; wait $pid; sleep 0.2; "
                           "size=$(stat -c %s out.raw); echo $size; cmp -s -n $size out.raw ref.raw && echo as-keyed");
            size_t size = strtoull(r.out.c_str(), nullptr, 10);
            ASSERT_EQ(size % fsize, 0u) << "a part of a frame after the cut: " << size << " bytes";
            ASSERT_NE(r.out.find("as-keyed"), std::string::npos)
                << "the " << size / fsize << " frames differ from the keyed ones";
        }
}

/* SIGKILL, which nothing catches, at moments spread over a run of three
 * jobs: the file is at every moment the stream's first frames, whole and
 * as keyed, and maybe the start of the next one in order, so a reader
 * that keeps the whole frames has the first frames right. Nor does a
 * frame land before the ones ahead of it when one of them takes long
 * (the stand-in dwells on frame 1 while the other worker keys the rest):
 * a hole where frame 1 belongs would read as a black, transparent frame. */
TEST_F(CliSignals, AKilledStreamFileIsItsFirstFramesInOrder)
{
    const int fw = 640, fh = 360;
    const size_t fsize = (size_t)4 * fw * fh;
    spit(at("in.raw"), sample_raw(fw, fh, 24));
    const std::string key = q(CLI_EXE) + " key - --raw 640x360 -o - -q <in.raw";
    ASSERT_EQ(sh(key + " --jobs 1 | cat >ref.raw").status, 0);
    std::mt19937 pick(std::random_device{}());
    struct Case {
        std::string what, args, ref; /* ref: what the file must begin with */
        double after;                /* seconds */
    };
    std::vector<Case> cases = {{"frame 1 dwells", "--jobs 2 --plugin " + q(FAKE_SLOW), "in.raw", 1.0}};
    for (int i = 0; i < 6; i++)
        cases.push_back({"three jobs", "--jobs 3", "ref.raw", 0.02 + 0.3 * (pick() % 1000) / 1000.0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what + ", killed after " + std::to_string(c.after) + " s");
        Outcome r = sh("rm -f out.raw; setsid " + key + " " + c.args + " >out.raw & pid=$!; sleep " +
                       std::to_string(c.after) + "; kill -KILL $pid; wait $pid; "
                       /* until the workers are gone (zombies write nothing more) */
                       "for i in $(seq 100); do pgrep -g $pid -r R,S,D,T >/dev/null || break; sleep 0.05; done; "
                       "size=$(stat -c %s out.raw); echo $size; cmp -s -n $size out.raw " + c.ref + " && echo in-order");
        size_t size = strtoull(r.out.c_str(), nullptr, 10);
        EXPECT_NE(r.out.find("in-order"), std::string::npos)
            << size / fsize << " frames and " << size % fsize << " bytes are not the first ones as keyed";
    }
}

}  // namespace
