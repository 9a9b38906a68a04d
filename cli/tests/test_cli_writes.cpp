/* Writing files where writing fails: a real full file system (a small
 * tmpfs the test mounts, as root, and unmounts after), a format library
 * that gives up on a picture, and outputs that are links. Whatever fails
 * must fail the run with a line that names the file and the reason, and
 * leave no file behind: no truncated image under the target's name and
 * no temporary file. */
#include <sys/mount.h>
#include <unistd.h>

#include "cli_fixture.h"

namespace {

/* A test folder with a tmpfs of `kib` KiB mounted at `full`. */
class CliWrites : public CliTest {
protected:
    bool mounted = false;
    void mount_small_disk(int kib)
    {
        ASSERT_EQ(mkdir(at("full").c_str(), 0755), 0);
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        std::string opts = "size=" + std::to_string(kib) + "k";
        if (mount("tmpfs", at("full").c_str(), "tmpfs", 0, opts.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted && umount(at("full").c_str()) != 0) umount2(at("full").c_str(), MNT_DETACH);
        CliTest::TearDown();
    }
    std::vector<std::string> names_in(const std::string &sub) const
    {
        std::vector<std::string> names;
        DIR *d = opendir(at(sub).c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

/* Every format, whether its library checks its writes or not, reports
 * the full disk, and leaves the small disk empty. */
TEST_F(CliWrites, FullDiskFailsEveryFormatAndLeavesNothing)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 1280x720").status, 0);
    mount_small_disk(32);
    for (const char *ext : {"png", "jpg", "exr", "tif", "sgi", "bmp"}) {
        std::string out = std::string("full/one.") + ext;
        /* JPEG has no alpha: the colour alone */
        Outcome r = sh("chromasieve key shot.png -q -o " + out + (std::string(ext) == "jpg" ? " --opaque" : ""));
        EXPECT_EQ(r.status, 1) << ext;
        EXPECT_EQ(r.err, "chromasieve: cannot write " + out + ": No space left on device\n") << ext;
        EXPECT_EQ(names_in("full"), std::vector<std::string>{}) << ext;
    }
}

/* A sequence into a disk that fills up: the first frame that does not
 * fit is named once, no frame is started after it, the frames that were
 * written are whole, a last line counts them, and no temporary file is
 * left; the same for any number of jobs (which frames fit depends on
 * timing when several are written at once). */
TEST_F(CliWrites, FullDiskStopsASequenceOnce)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 640x360 --frames 1-6").status, 0);
    mount_small_disk(300);
    for (int jobs : {1, 2, 8}) {
        SCOPED_TRACE(jobs);
        ASSERT_EQ(sh("rm -f full/*").status, 0);
        Outcome r = sh("chromasieve key shot.%04d.png -o full/out.%04d.png --frames 1-6 -q --jobs " + std::to_string(jobs));
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines;
        std::istringstream in(r.err);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::vector<std::string> written = names_in("full");
        /* the count follows unless nothing was written (frames written side
         * by side may all meet the full disk) */
        ASSERT_EQ(lines.size(), written.empty() ? 1u : 2u) << r.err;
        EXPECT_EQ(lines[0].rfind("chromasieve: frame ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(": cannot write full/out."), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(".png: No space left on device"), std::string::npos) << lines[0];
        for (const std::string &name : written) {
            EXPECT_EQ(name.rfind("out.", 0), 0u) << name;
            EXPECT_EQ(read8(at("full/" + name)).px.size(), 4u * 640 * 360) << name;
        }
        if (lines.size() > 1) {
            EXPECT_EQ(lines[1].rfind("chromasieve: " + std::to_string(written.size()) + " of 6 frames written; failed: ", 0),
                      0u)
                << lines[1];
        }
    }
}

/* libjpeg ends the process on a picture wider than it can store; the run
 * still says which file and why, and leaves no temporary file. */
TEST_F(CliWrites, FormatLibraryEndingTheProcessStillSaysWhy)
{
    write8(at("wide.png"), 70000, 1, 3, std::vector<unsigned char>(3 * 70000, 90));
    Outcome r = sh("chromasieve key wide.png -q --opaque -o wide.jpg");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chromasieve: cannot write wide.jpg: the image library ended the process: "
                     "Maximum supported image dimension is 65500 pixels\n");
    EXPECT_EQ(files(), std::vector<std::string>{"wide.png"});
}

/* An output that is a link is written through to the file it names, in
 * that file's folder; the link stays a link. Also when the target does
 * not exist yet, and through a link to a link. */
TEST_F(CliWrites, OutputLinkIsWrittenThroughToItsTarget)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24 && mkdir real && echo old > real/target.png && "
                 "ln -s real/target.png link.png && ln -s link.png link2.png && ln -s real/new.png dangling.png")
                  .status,
              0);
    for (const char *link : {"link.png", "link2.png", "dangling.png"}) {
        Outcome r = sh(std::string("chromasieve key shot.png -q -o ") + link);
        EXPECT_EQ(r.status, 0) << link << r.err;
        struct stat st;
        EXPECT_EQ(lstat(at(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        EXPECT_EQ(read8(at(link)).sx, 32) << link;
    }
    EXPECT_EQ(names_in("real"), (std::vector<std::string>{"new.png", "target.png"}));
}

/* An OUTPUT that is one of the inputs, by its own name, another path or
 * a link, is refused and the input stays as it was; --overwrite-input
 * allows it. */
TEST_F(CliWrites, OutputThatIsAnInputIsRefused)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24 && cp shot.png plate.png && mkdir sub && "
                 "ln -s shot.png link.png")
                  .status,
              0);
    std::string shot = slurp(at("shot.png")), plate = slurp(at("plate.png"));
    const char *cases[][2] = {
        {"shot.png -o shot.png", "shot.png is the foreground shot.png itself"},
        {"shot.png -o sub/../shot.png", "sub/../shot.png is the foreground shot.png itself"},
        {"shot.png -o link.png", "link.png is the foreground shot.png itself"},
        {"shot.png --background plate.png -o plate.png", "plate.png is the background plate.png itself"},
        {"shot.png --plate plate.png -o plate.png", "plate.png is the plate plate.png itself"},
        {"shot.%d.png -o shot.%d.png --frames 1-2", "frame 1: shot.1.png is the foreground shot.1.png itself"},
    };
    ASSERT_EQ(sh("cp shot.png shot.1.png && cp shot.png shot.2.png").status, 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        Outcome r = sh(std::string("chromasieve key -q ") + c[0]);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string(c[1]) + "; give --overwrite-input to replace it\n"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(at("shot.png")), shot);
        EXPECT_EQ(slurp(at("plate.png")), plate);
    }
    Outcome r = sh("chromasieve key -q shot.png -o shot.png --overwrite-input --set showchannel=matte");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(at("shot.png")), shot);
}

/* An output that is another frame's input (the foreground's or the
 * background's, by its name, another path or a link, a still being every
 * frame's input) would replace that input before its frame is read: the
 * run is refused with one usage line before anything is written, also
 * with --overwrite-input, which is for a frame's own input alone. */
TEST_F(CliWrites, OutputThatIsAnotherFramesInputIsRefused)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24 && cp shot.png plate.png && mkdir sub && "
                 "ln -s . same && ln -s plate.png out.2.png && "
                 "for i in $(seq -w 1 10); do cp shot.png fg.00$i.png; cp shot.png bg.00$i.png; done")
                  .status,
              0);
    std::vector<std::string> before = files();
    std::string shot = slurp(at("shot.png"));
    const char *cases[][2] = {
        {"fg.%04d.png -o fg.%03d0.png --frames 1-10",
         "fg.0010.png (the output of frame 1) is the foreground of frame 10"},
        /* frame 10 is a neighbour of frame 9, read for --temporal (on with --refine) */
        {"fg.%04d.png -o fg.%03d0.png --frames 1-9 --refine",
         "fg.0010.png (the output of frame 1) is the foreground of frame 10"},
        {"fg.%04d.png -o sub/../same/fg.%03d0.png --frames 1-10 --overwrite-input",
         "sub/../same/fg.0010.png (the output of frame 1) is fg.0010.png, the foreground of frame 10"},
        {"fg.%04d.png --background bg.%04d.png -o bg.%03d0.png --frames 1-10",
         "bg.0010.png (the output of frame 1) is the background of frame 10"},
        {"fg.%04d.png --background plate.png -o out.%d.png --frames 1-3",
         "out.2.png (the output of frame 2) is plate.png, the background of every frame"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        Outcome r = sh(std::string("chromasieve key -q ") + c[0]);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("chromasieve key: ") + c[1] +
                             ": an output may not be another frame's input, which it would replace before that frame "
                             "is read (see chromasieve key --help)\n");
        EXPECT_EQ(files(), before);
        for (const char *in : {"fg.0010.png", "bg.0010.png", "plate.png"}) EXPECT_EQ(slurp(at(in)), shot) << in;
    }
}

/* Temporary names of another process of the same number, as in another
 * PID namespace (a container, a Slurm step, here the command as process 1
 * of a namespace of its own), left behind beside the output and the saved
 * settings: the run writes under names of its own and leaves those files
 * as they were. */
TEST_F(CliWrites, TemporaryNamesOfAnotherProcessAreLeftAlone)
{
    if (sh("unshare --pid --fork true").status != 0) GTEST_SKIP() << "no PID namespace of its own here (needs root)";
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24").status, 0);
    std::vector<std::string> stale = {".chromasieve-1-0-out.png", ".chromasieve-1-p.txt"};
    for (const std::string &name : stale) spit(at(name), "not ours");
    Outcome r = sh("unshare --pid --fork " + q(CLI_EXE) + " key -q shot.png -o out.png --save-params p.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read8(at("out.png")).sx, 32);
    EXPECT_EQ(slurp(at("p.txt")).rfind("# ", 0), 0u);
    for (const std::string &name : stale) EXPECT_EQ(slurp(at(name)), "not ours") << name;
    EXPECT_EQ(files(), (std::vector<std::string>{".chromasieve-1-0-out.png", ".chromasieve-1-p.txt", "out.png",
                                                 "p.txt", "shot.png"}));
}

/* What the command prints must reach the standard output: a full device
 * or a closed pipe fails the command with a line that says so. */
TEST_F(CliWrites, StandardOutputThatCannotBeWrittenFailsTheCommand)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24").status, 0);
    for (const char *line : {"chromasieve info >/dev/full", "chromasieve --help >/dev/full",
                             "chromasieve key shot.png -o out.png >/dev/full"}) {
        SCOPED_TRACE(line);
        Outcome r = sh(line);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "chromasieve: cannot write to standard output: No space left on device\n");
    }
}

}  // namespace
