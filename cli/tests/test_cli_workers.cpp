/* Worker processes of `key --jobs N`: each is the program started afresh
 * and holds only its own pipes; a worker that dies, or cannot set itself
 * up, fails the run with the number of the frame it had; and any number
 * of workers gives the same stream and report as one process.
 *
 * Some cases watch a running command from the shell: its standard input
 * is a named pipe the script holds open, so the command waits for frames
 * while its workers are looked at (and killed) through /proc. */
#include <map>
#include <set>

#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

using CliWorkers = CliTest;

/* Shell lines: start the built command with ARGS reading the named pipe
 * `feed` (held open on descriptor 7) in the background as $pid, then wait
 * until it has `n` children each running a program of its own, as $kids.
 * (The executable itself, not the `chromasieve` shell function, so that
 * $pid is the command and not a shell around it.) */
std::string start_watched(const std::string &args, int n)
{
    return "mkfifo feed && { " + q(CLI_EXE) + " " + args + " <feed & pid=$!; exec 7>feed; } && "
           "for i in $(seq 400); do kids=$(cat /proc/$pid/task/*/children 2>/dev/null); fresh=0; "
           "for k in $kids; do [ \"$(tr '\\0' ' ' </proc/$k/cmdline)\" != \"$(tr '\\0' ' ' </proc/$pid/cmdline)\" ] && "
           "fresh=$((fresh+1)); done; [ $fresh -ge " +
           std::to_string(n) + " ] && break; sleep 0.05; done; ";
}

/* What /proc shows of one worker. */
struct Seen {
    bool fresh = false;              /* its command line is not its parent's */
    bool shares_frames = false;      /* it maps the in-memory file of stream frames */
    std::map<int, std::string> fds; /* descriptor -> what it refers to */
};

std::vector<Seen> parse_seen(const std::string &text)
{
    std::vector<Seen> ws;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "worker") {
            ws.emplace_back();
            in >> word; /* its pid */
        } else if (ws.empty()) {
            continue;
        } else if (word == "fresh") {
            ws.back().fresh = true;
        } else if (word == "frames") {
            ws.back().shares_frames = true;
        } else if (word == "fd") {
            int fd;
            std::string target;
            in >> fd >> target;
            ws.back().fds[fd] = target;
        }
    }
    return ws;
}

/* Three workers on a stream, looked at once each has rendered a frame:
 * standard input /dev/null, standard output and error the command's
 * standard error, its request and reply pipes, and nothing else (no
 * other worker's pipe, not the input stream, a pipe the command reads,
 * nor the output file, a regular file the command writes in order). */
TEST_F(CliWorkers, EachWorkerIsFreshAndHoldsOnlyItsOwnPipes)
{
    const int frame_bytes = 4 * 8 * 4;
    std::string five(5 * frame_bytes, '\x40');
    spit(at("five.raw"), five);
    std::string line =
        start_watched("key - --raw 8x4 -o - --jobs 3 -q >stream.raw 2>report.txt", 3) +
        /* five frames: three rendered and written, the command waits for a sixth */
        "cat five.raw >&7; for i in $(seq 400); do [ $(stat -c %s stream.raw) -ge " + std::to_string(3 * frame_bytes) +
        " ] && break; sleep 0.05; done; "
        "for k in $kids; do echo worker $k; "
        "[ \"$(tr '\\0' ' ' </proc/$k/cmdline)\" != \"$(tr '\\0' ' ' </proc/$pid/cmdline)\" ] && echo fresh; "
        "grep -q 'memfd:chromasieve-frames' /proc/$k/maps && echo frames; "
        "for f in /proc/$k/fd/*; do echo fd ${f##*/} $(readlink $f); done; done; "
        "exec 7>&-; wait $pid";
    Outcome r = sh(line);
    ASSERT_EQ(r.status, 0) << r.err << slurp(at("report.txt"));
    EXPECT_EQ(slurp(at("stream.raw")).size(), five.size());

    std::vector<Seen> ws = parse_seen(r.out);
    ASSERT_EQ(ws.size(), 3u) << r.out;
    std::set<std::string> pipes;
    for (const Seen &w : ws) {
        SCOPED_TRACE(r.out);
        EXPECT_TRUE(w.fresh);
        EXPECT_TRUE(w.shares_frames);
        std::set<int> fds;
        for (auto &kv : w.fds) fds.insert(kv.first);
        EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(w.fds.at(0), "/dev/null");
        EXPECT_EQ(w.fds.at(1), at("report.txt"));
        EXPECT_EQ(w.fds.at(2), at("report.txt"));
        for (int fd : {3, 4}) {
            EXPECT_EQ(w.fds.at(fd).rfind("pipe:", 0), 0u);
            pipes.insert(w.fds.at(fd));
        }
    }
    EXPECT_EQ(pipes.size(), 6u) << "a worker holds another's pipe";
}

/* Workers killed before any frame arrives: the first frame fails, and
 * the run says so instead of waiting. Most runs find the worker gone as
 * the frame is handed over; now and then, on a loaded machine, the
 * hand-over still succeeds and the worker's end is seen as it should
 * answer: either line names frame 1 and its worker. */
TEST_F(CliWorkers, KilledWorkersFailTheFirstFrame)
{
    std::string two(2 * 4 * 8 * 4, '\x40');
    spit(at("two.raw"), two);
    Outcome r = sh(start_watched("key - --raw 8x4 -o - --jobs 2 -q", 2) +
                   "kill -9 $kids; for k in $kids; do while [ -e /proc/$k ] && ! grep -q '^State:.*Z' /proc/$k/status; "
                   "do sleep 0.02; done; done; cat two.raw >&7; exec 7>&-; wait $pid");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == "chromasieve: frame 1: the worker process for it could not be reached\n" ||
                r.err == "chromasieve: frame 1: the worker process rendering it ended unexpectedly\n")
        << r.err;
}

/* A worker killed while it renders frame 2 (the plug-in kills its own
 * process there): the run fails naming frame 2, a new worker takes its
 * place, every other frame is written whole, and no half-written file is
 * left. */
TEST_F(CliWorkers, WorkerDyingInAFrameFailsThatFrame)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 24x16 --frames 1-4").status, 0);
    for (int jobs : {2, 3}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 1-4 --plugin " FAKE_DIES " --jobs " +
                       std::to_string(jobs));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "chromasieve: frame 2: the worker process rendering it ended unexpectedly\n"
                         "chromasieve: 3 of 4 frames written; failed: 2\n");
        /* the stand-in copies its foreground */
        for (const char *f : {"0001", "0003", "0004"})
            EXPECT_EQ(read8(at(std::string("out.") + f + ".png")).px, read8(at(std::string("shot.") + f + ".png")).px);
        for (const std::string &name : files()) {
            EXPECT_NE(name, "out.0002.png");
            EXPECT_EQ(name.rfind(".chromasieve-", 0), std::string::npos) << name;
        }
        ASSERT_EQ(sh("rm -f out.*").status, 0);
    }
}

/* A worker that dies keying frame 2 while it still writes frame 0 (each
 * worker writes a frame while it keys its next): frame 2 is the one that
 * fails, whichever of the two was being worked on, frame 0 is written
 * whole by the worker that takes it again, and the killed write leaves no
 * temporary file. */
TEST_F(CliWorkers, WorkerDyingBesideAWriteFailsOnlyTheFrameThatKilledIt)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 1280x720 --frames 0-3").status, 0);
    Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 0-3 --plugin " FAKE_DIES " --jobs 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chromasieve: frame 2: the worker process rendering it ended unexpectedly\n"
                     "chromasieve: 3 of 4 frames written; failed: 2\n");
    for (const char *f : {"0000", "0001", "0003"})
        EXPECT_EQ(read8(at(std::string("out.") + f + ".png")).px, read8(at(std::string("shot.") + f + ".png")).px);
    for (const std::string &name : files()) {
        EXPECT_NE(name, "out.0002.png");
        EXPECT_EQ(name.rfind(".chromasieve-", 0), std::string::npos) << name;
    }
}

/* The host refuses the plug-in's buffer on frame 2: the plug-in says so
 * and passes the frame through unkeyed, which the command must not take
 * for a rendered frame, with one process or with workers, from files or
 * on a stream. */
TEST_F(CliWorkers, PluginRefusedItsBufferFailsThatFrame)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 24x16 --frames 1-4").status, 0);
    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 1-4 --plugin " FAKE_REFUSED
                       " --jobs " + std::to_string(jobs));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "chromasieve: frame 2: out of memory for a frame of this size\n");
        EXPECT_EQ(read8(at("out.0001.png")).px, read8(at("shot.0001.png")).px);
        for (const std::string &name : files()) {
            EXPECT_NE(name, "out.0002.png");
            EXPECT_EQ(name.rfind(".chromasieve-", 0), std::string::npos) << name;
        }
        ASSERT_EQ(sh("rm -f out.*").status, 0);
    }
    const std::string frames(3 * 8 * 4 * 4, '\x40');
    for (int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key - --raw 8x4 -o - --alpha premultiplied --plugin " FAKE_REFUSED " --jobs " +
                           std::to_string(jobs),
                       frames);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("frame 2: out of memory for a frame of this size"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, frames.substr(0, 8 * 4 * 4));
    }
}

/* The plug-in is gone by the time the workers load it (it removes its own
 * file when this process loads it): every worker answers with the reason,
 * and the run fails at the first frame with it. */
TEST_F(CliWorkers, WorkerThatCannotLoadThePluginFailsTheFirstFrame)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 24x16 --frames 1-3").status, 0);
    ASSERT_EQ(sh(std::string("cp ") + q(FAKE_VANISHES) + " vanish.so").status, 0);
    Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 1-3 --jobs 2 --plugin vanish.so");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chromasieve: frame 1: plug-in ./vanish.so: No such file or directory\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"shot.0001.png", "shot.0002.png", "shot.0003.png"}));
}

/* Frame 1 waits until frame 4 is written: the other worker renders the
 * frames after it meanwhile instead of waiting for it (held up, frame 1
 * gives up after a minute and the pids show it), and still every file
 * is written and the report comes in frame order. */
TEST_F(CliWorkers, SlowFrameHoldsUpNoOtherWorker)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 24x16 --frames 1-4").status, 0);
    Outcome r = sh("chromasieve key shot.%04d.png -o out.%04d.png --frames 1-4 --jobs 2 --plugin " FAKE_SLOW);
    ASSERT_EQ(r.status, 0) << r.err;
    /* the stand-in copies its foreground */
    for (int f = 1; f <= 4; f++) {
        char in[32], out[32];
        snprintf(in, sizeof in, "shot.%04d.png", f);
        snprintf(out, sizeof out, "out.%04d.png", f);
        EXPECT_EQ(read8(at(out)).px, read8(at(in)).px) << f;
    }
    std::istringstream report(r.out);
    std::vector<int> frames, pids;
    int frame, pid;
    std::string w1, w2;
    while (report >> w1 >> frame >> w2 >> pid) frames.push_back(frame), pids.push_back(pid);
    ASSERT_EQ(frames, (std::vector<int>{1, 2, 3, 4})) << r.out;
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_EQ(pids[2], pids[1]);
    EXPECT_EQ(pids[3], pids[1]);
}

/* Nine different frames through the stream: for any number of workers the
 * stream is the frames rendered here, in order, and the report (on the
 * standard error) is the same as from one process. */
TEST_F(CliWorkers, RawStreamAndReportAreTheSameForAnyNumberOfJobs)
{
    const int n = 9, w = 48, h = 27;
    std::string input, want;
    Cast c = quiet_defaults();
    c.bleed[0] = 1;
    for (int f = 1; f <= n; f++) {
        Rgba8 fg;
        fg.sx = w, fg.sy = h;
        fg.px.resize((size_t)4 * w * h);
        sample_frame_at(w, h, f, fg.px.data());
        input.append((const char *)fg.px.data(), fg.px.size());
        std::vector<unsigned char> out = render8(c, fg, nullptr, f);
        want.append((const char *)out.data(), out.size());
    }
    Outcome one;
    for (int jobs : {1, 2, 4, 9}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh("chromasieve key - --raw 48x27 -o - --set talk=1 --set bleed=spill --jobs " + std::to_string(jobs),
                       input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == want) << "the stream differs from the frames rendered here";
        if (jobs == 1) {
            one = r;
            size_t last = 0;
            for (int f = 1; f <= n; f++) {
                size_t pos = r.err.find("chromasieve...frame " + std::to_string(f) + "...setting up");
                ASSERT_NE(pos, std::string::npos) << f;
                EXPECT_GE(pos, last);
                last = pos;
            }
        }
        EXPECT_EQ(r.err, one.err);
    }
}

}  // namespace
