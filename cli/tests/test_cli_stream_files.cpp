/* The raw stream from and to regular files, which workers read and write
 * at each frame's offset: the bytes, the exit status and the files'
 * offsets afterwards are as reading and writing them in order leaves
 * them, for any number of jobs. */
#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

using CliStreamFiles = CliTest;

const int w = 8, h = 4;
const size_t fsize = 4 * w * h;

/* A parent that read a 7-byte header from the file before handing it on,
 * and reads on after the command: the command starts at the header's
 * end, and leaves the offset after the frames it took (the whole frames
 * of its range; up to the one that failed; at the end of a stream cut
 * inside a frame), so that what the parent reads next is the rest. */
TEST_F(CliStreamFiles, StandardInputIsLeftAfterTheFramesTheRunTook)
{
    const std::string frames = sample_raw(w, h, 3), header = "HEADER!";
    spit(at("frames.raw"), frames);
    Outcome ref = sh("cat frames.raw | chromasieve key - --raw 8x4 -o - -q --jobs 1");
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_EQ(ref.out.size(), 3 * fsize);
    struct Case {
        const char *what;
        std::string after; /* bytes after the three frames */
        std::string args;
        int status;
        std::string out, rest;
    };
    const std::string cut(50, 'x');
    const Case cases[] = {
        {"whole", "", "", 0, ref.out, ""},
        {"a range, more after it", "TAIL", "--frames 1-3", 1, ref.out, "TAIL"},
        {"a shorter range", "", "--frames 1-2", 1, ref.out.substr(0, 2 * fsize), frames.substr(2 * fsize)},
        {"cut inside frame 4", cut, "", 1, ref.out, ""},
        /* the stand-in copies its foreground and fails frame 2 */
        {"frame 2 fails", "TAIL", std::string("--plugin ") + FAKE_REFUSED, 1, frames.substr(0, fsize),
         frames.substr(2 * fsize) + "TAIL"},
    };
    for (const Case &k : cases) {
        spit(at("in.raw"), header + frames + k.after);
        for (int jobs : {1, 2, 3}) {
            SCOPED_TRACE(std::string(k.what) + ", jobs " + std::to_string(jobs));
            Outcome r = sh("{ dd bs=7 count=1 of=/dev/null status=none; chromasieve key - --raw 8x4 -o - -q " + k.args +
                           " --jobs " + std::to_string(jobs) + " >out.raw; echo $? >status.txt; cat >rest.raw; } <in.raw");
            EXPECT_EQ(slurp(at("status.txt")), std::to_string(k.status) + "\n") << r.err;
            EXPECT_TRUE(slurp(at("out.raw")) == k.out) << "frames out: " << slurp(at("out.raw")).size() / fsize;
            EXPECT_EQ(slurp(at("rest.raw")), k.rest);
        }
    }
}

/* Standard output a regular file: written as in order whoever writes it.
 * What the shell writes after the command follows the frames; a file
 * opened to append keeps what it held; after a failing frame it holds the
 * frames before it and nothing after them, and a file written over in
 * place keeps what lies beyond the frames. */
TEST_F(CliStreamFiles, StandardOutputFileHoldsTheFramesInOrder)
{
    const std::string frames = sample_raw(w, h, 12), old(2000, 'o');
    spit(at("in.raw"), frames);
    Outcome ref = sh("chromasieve key - --raw 8x4 -o - -q --jobs 1 <in.raw | cat");
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_EQ(ref.out.size(), 12 * fsize);
    const std::string refused = std::string(" --plugin ") + FAKE_REFUSED, first = frames.substr(0, fsize);
    struct Case {
        const char *what;
        std::string before, plugin, redirect;
        int status;
        std::string want;
    };
    const Case cases[] = {
        {"new file", "", "", ">", 0, ref.out + "END"},
        {"appended", "abc", "", ">>", 0, "abc" + ref.out + "END"},
        {"frame 2 fails", "", refused, ">", 1, first + "END"},
        {"frame 2 fails, appended", "abc", refused, ">>", 1, "abc" + first + "END"},
        {"written over in place", old, "", "1<>", 0, ref.out + "END" + old.substr(ref.out.size() + 3)},
        {"frame 2 fails, written over in place", old, refused, "1<>", 1, first + "END" + old.substr(fsize + 3)},
    };
    for (const Case &k : cases) {
        for (int jobs : {1, 2, 4}) {
            SCOPED_TRACE(std::string(k.what) + ", jobs " + std::to_string(jobs));
            spit(at("out.raw"), k.before);
            Outcome r = sh("{ chromasieve key - --raw 8x4 -o - -q --jobs " + std::to_string(jobs) + k.plugin +
                           " <in.raw; echo $? >status.txt; printf END; } " + k.redirect + "out.raw");
            EXPECT_EQ(slurp(at("status.txt")), std::to_string(k.status) + "\n") << r.err;
            std::string got = slurp(at("out.raw"));
            EXPECT_TRUE(got == k.want) << got.size() << " bytes, " << k.want.size() << " wanted";
        }
    }
}

/* Standard output a file on a disk that fills inside frame 4 (a tmpfs of
 * three and a half frames, mounted in a mount namespace of the test's
 * own, as root or in a user namespace): the file keeps the three frames
 * before, whole and as keyed, for any number of jobs, never part of
 * frame 4 nor later frames in the room earlier ones needed; one line says
 * why, and the run fails. Where no namespace may mount, a file size limit
 * stands in for the full disk, with one job alone (the workers' shared
 * frames are a file too, which the limit would keep from growing). */
TEST_F(CliStreamFiles, AFullDiskKeepsTheWholeFramesBeforeIt)
{
    const int fw = 64, fh = 64;
    const size_t big = (size_t)4 * fw * fh; /* 16 KiB, four pages */
    spit(at("in.raw"), sample_raw(fw, fh, 10));
    const std::string key = q(CLI_EXE) + " key - --raw 64x64 -o - -q <in.raw";
    Outcome ref = sh(key + " --jobs 1 | cat");
    ASSERT_EQ(ref.status, 0) << ref.err;
    ASSERT_EQ(ref.out.size(), 10 * big);
    std::string unshare;
    for (std::string u : {"unshare -m", "unshare -rm"})
        if (unshare.empty() && sh(u + " sh -c 'mkdir -p mnt && mount -t tmpfs -o size=4k none mnt'").status == 0)
            unshare = u;
    const std::string why = !unshare.empty() ? "No space left on device" : "File too large";
    struct Case {
        int jobs;
        size_t kept; /* whole frames */
    } cases[] = {{1, 3}, {2, 3}, {4, 3}};
    for (const Case &c : cases) {
        if (unshare.empty() && c.jobs > 1) continue;
        SCOPED_TRACE((!unshare.empty() ? "a full tmpfs, jobs " : "a file size limit, jobs ") + std::to_string(c.jobs));
        std::string run = key + " --jobs " + std::to_string(c.jobs);
        /* the file is copied out of the mount before it goes with the namespace */
        Outcome r = !unshare.empty() ? sh(unshare + " sh -c " + q("mount -t tmpfs -o size=56k none mnt && " + run +
                                                                  " >mnt/out.raw; echo $? >status; cp mnt/out.raw out.raw"))
                                     : sh("( trap \"\" XFSZ; ulimit -f 56; " + run + " >out.raw; echo $? >status )");
        EXPECT_EQ(slurp(at("status")), "1\n");
        EXPECT_EQ(r.err, "chromasieve: cannot write to standard output: " + why + "\n");
        std::string got = slurp(at("out.raw"));
        EXPECT_TRUE(got == ref.out.substr(0, c.kept * big))
            << got.size() / big << " frames and " << got.size() % big << " bytes kept";
    }
}

/* Standard output /dev/null, where workers write nothing: the report, the
 * errors and the exit status are those of one job, frame 2 failing or
 * not. */
TEST_F(CliStreamFiles, NothingWrittenToDevNullSaysTheSameAsOneJob)
{
    spit(at("in.raw"), sample_raw(w, h, 12));
    /* the plug-in with its report, and the fake refused frame 2's buffer
     * (it has no parameters, so no talk to set) */
    const std::string report = " --set talk=1", refused = std::string(" --plugin ") + FAKE_REFUSED;
    for (const std::string &options : {report, refused}) {
        Outcome one;
        for (int jobs : {1, 2, 4}) {
            SCOPED_TRACE(options + ", jobs " + std::to_string(jobs));
            Outcome r = sh("chromasieve key - --raw 8x4 -o - --jobs " + std::to_string(jobs) + options +
                           " <in.raw >/dev/null");
            if (jobs == 1) {
                one = r;
                EXPECT_EQ(r.status, options == refused ? 1 : 0) << r.err;
            }
            EXPECT_EQ(r.status, one.status);
            EXPECT_EQ(r.err, one.err);
        }
    }
}

/* A standard input cut short while a worker keys a frame it mapped from
 * the file (frame 1 dwells until out.0004.png exists, and the input is
 * cut once its worker holds the file mapped): the frame fails with the
 * one line a short read gives, where its worker would die of the pages
 * it lost. */
TEST_F(CliStreamFiles, AnInputCutUnderAFrameBeingKeyedFailsItWithOneLine)
{
    const size_t big = 4 * 1024 * 16; /* 16 pages a frame */
    spit(at("in.raw"), std::string(3 * big, '\x40'));
    Outcome r = sh(q(CLI_EXE) + " key - --raw 1024x16 -o - -q --jobs 2 --plugin " + q(FAKE_SLOW) +
                   " <in.raw >out.raw & pid=$!; "
                   "for i in $(seq 1000); do for w in $(pgrep -P $pid); do grep -qs in.raw /proc/$w/maps && break 2; "
                   "done; sleep 0.01; done; truncate -s 0 in.raw; touch out.0004.png; wait $pid");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "chromasieve: frame 1: cannot read it from the standard input: the file got shorter\n");
    EXPECT_EQ(slurp(at("out.raw")).size(), 0u);
}

}  // namespace
