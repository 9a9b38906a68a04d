/* The image library is loaded only by runs that read or write an image
 * file (but the sample's PNG files, which the command writes itself),
 * FFmpeg's only by runs that read or write a clip: the others start
 * without them, and work without the image module
 * at all; when the module is missing, reading or writing a file fails
 * with one line that says so. */
#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

class CliStartup : public CliTest {
protected:
    /* What the dynamic loader reports (LD_DEBUG=files) of the shared
     * objects it opened while a command line ran, in every process. */
    std::string loaded(const std::string &line, const std::string &input, int *status)
    {
        Outcome r = sh("LD_DEBUG=files LD_DEBUG_OUTPUT=loader " + line, input);
        *status = r.status;
        /* one file per process: loader.PID */
        return sh("cat loader.*; rm -f loader.*").out;
    }
};

TEST_F(CliStartup, OnlyImageFilesLoadTheImageLibrary)
{
    std::string frame(4 * 8 * 4, '\x40');
    struct Case {
        const char *line;
        int status;
        bool images, video;
    } cases[] = {
        {"chromasieve --version", 0, false, false},
        {"chromasieve --help", 0, false, false},
        {"chromasieve info", 0, false, false},
        {"chromasieve key --set ymin=0.5", 2, false, false}, /* a usage error */
        {"chromasieve key - --raw 8x4 -o - -q", 0, false, false},
        {"chromasieve key - --raw 8x4 -o - -q --jobs 2", 0, false, false},
        /* the sample's PNG files are written by the command itself */
        {"chromasieve sample -o shot.%04d.png --size 8x4 --frames 1-2", 0, false, false},
        {"chromasieve sample -o shot.exr --size 8x4", 0, true, false},
        {"chromasieve key shot.0001.png -o keyed.png -q", 0, true, false},
        {"chromasieve key shot.%04d.png -o keyed.%04d.png --frames 1-2 -q --jobs 2", 0, true, false},
        /* a clip out of the sequence, and keyed again from it */
        {"chromasieve key shot.%04d.png -o keyed.mkv --frames 1-2 -q", 0, true, true},
        {"chromasieve key keyed.mkv -o again.mkv -q --jobs 2", 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int status;
        std::string log = loaded(c.line, frame, &status);
        EXPECT_EQ(status, c.status);
        /* the log was written: it names the C++ library every run loads */
        EXPECT_NE(log.find("libstdc++"), std::string::npos);
        EXPECT_EQ(log.find("libOpenImageIO") != std::string::npos, c.images);
        EXPECT_EQ(log.find("chromasieve_images.so") != std::string::npos, c.images);
        /* (OpenImageIO links FFmpeg's libraries too, for its movie reader) */
        EXPECT_EQ(log.find("libavformat") != std::string::npos, c.images || c.video);
        EXPECT_EQ(log.find("chromasieve_video.so") != std::string::npos, c.video);
    }
}

/* The command copied to a folder without its image module: raw streams,
 * the panel and the sample's PNG files still work; other files (and a
 * stream whose colours the image library converts) fail with one line
 * naming the module, and nothing is written. */
TEST_F(CliStartup, MissingImageModuleFailsFilesWithOneLine)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --size 8x4 --frames 1-2 && mkdir bin && cp " + q(CLI_EXE) + " bin/")
                  .status,
              0);
    std::string frame(4 * 8 * 4, '\x40');
    Outcome raw = sh("bin/chromasieve key - --raw 8x4 -o - -q", frame);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out.size(), frame.size());
    Outcome info = sh("bin/chromasieve info");
    EXPECT_EQ(info.status, 0) << info.err;
    Outcome png = sh("bin/chromasieve sample -o s.png --size 8x4");
    EXPECT_EQ(png.status, 0) << png.err;
    std::vector<unsigned char> px(4 * 8 * 4);
    sample_frame(8, 4, px.data());
    EXPECT_EQ(read8(at("s.png")).px, px);

    const char *cases[][2] = {
        {"bin/chromasieve sample -o s.exr", "chromasieve: cannot write s.exr: cannot load the image module: "},
        {"bin/chromasieve key shot.0001.png -o out.png -q",
         "chromasieve: cannot read shot.0001.png: cannot load the image module: "},
        {"bin/chromasieve key shot.%04d.png -o out.%04d.png --frames 1-2 -q --jobs 2",
         "chromasieve: frame 1: cannot read shot.0001.png: cannot load the image module: "},
        /* a stream converted by the image library fails before its first frame */
        {"bin/chromasieve key - --raw-float 8x4 -o - -q --colorspace linear",
         "chromasieve: --colorspace linear: cannot convert colours from linear to sRGB: cannot load the image module: "},
    };
    std::vector<std::string> before = files();
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        Outcome r = sh(c[0]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c[1], 0), 0u) << r.err;
        EXPECT_NE(r.err.find(at("bin/chromasieve_images.so")), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(files(), before);
    }
}

}  // namespace
