/* --background-raw: the background as a second raw stream beside the
 * first, from a file or a named pipe, one frame for each frame of the
 * standard input; laid as a background image is, and cut off by the same
 * rules as the standard input. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

/* The same frames on the float path: each byte as a float from 0 to 1. */
std::string as_floats(const std::string &bytes)
{
    std::vector<float> f(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) f[i] = (unsigned char)bytes[i] / 255.0f;
    return std::string((const char *)f.data(), f.size() * sizeof(float));
}

/* One raw frame as an image file: PNG for bytes, float EXR for floats. */
void write_frame(const std::string &path, int w, int h, bool isfloat, const std::string &frame)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::TypeDesc type = isfloat ? OIIO::TypeDesc::FLOAT : OIIO::TypeDesc::UINT8;
    OIIO::ImageSpec header(w, h, 4, type);
    header.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, header));
    ASSERT_TRUE(out->write_image(type, frame.data()));
    out->close();
}

long pipe_max_size() { return std::stol(slurp("/proc/sys/fs/pipe-max-size")); }

class CliBackgroundRaw : public CliTest {};

/* A background stream gives the same bits as keying each frame on its
 * own over the same background frame as a file (--background), on the
 * byte and the float path, opaque (the default over a background) or
 * with the key kept, in another encoding (the background encoded as the
 * foreground is), for any number of jobs. */
TEST_F(CliBackgroundRaw, KeysAsEachFrameOverItsBackgroundFile)
{
    const int w = 16, h = 8, n = 5;
    std::string fg8 = sample_raw(w, h, n, 1), bg8 = sample_raw(w, h, n, 40);
    const std::pair<bool, const char *> cases[] = {
        {false, ""}, {false, " --keep-alpha"}, {true, ""}, {true, " --keep-alpha"}, {true, " --colorspace linear"}};
    for (const auto &[isfloat, keep] : cases) {
        std::string fg = isfloat ? as_floats(fg8) : fg8, bg = isfloat ? as_floats(bg8) : bg8;
        size_t fsize = fg.size() / n;
        std::string raw = std::string(isfloat ? "--raw-float " : "--raw ") + std::to_string(w) + "x" + std::to_string(h);
        spit(at("fg.raw"), fg);
        spit(at("bg.raw"), bg);
        std::string want;
        for (int i = 0; i < n; i++) {
            std::string plate = "bg" + std::to_string(i) + (isfloat ? ".exr" : ".png");
            write_frame(at(plate), w, h, isfloat, bg.substr(i * fsize, fsize));
            Outcome one = sh("chromasieve key - " + raw + " -o - -q" + keep + " --background " + plate +
                                 " --frames " + std::to_string(i + 1),
                             fg.substr(i * fsize, fsize));
            ASSERT_EQ(one.status, 0) << one.err;
            want += one.out;
        }
        for (const char *jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(raw + keep + " jobs " + jobs);
            Outcome r = sh("chromasieve key - " + raw + " -o - -q" + keep + " --background-raw bg.raw --jobs " +
                           jobs + " <fg.raw");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(r.out == want) << "the stream differs from the frames keyed one by one over files";
        }
    }
}

/* Two ffmpeg decoders feed the command: the foreground through its
 * standard input, the background through a named pipe. The stream is the
 * same as with the background from a file, for any number of jobs, and
 * the command gave the named pipe the system's largest buffer, as it
 * does its standard input (this test holds the pipe open to read its
 * size after the run). */
TEST_F(CliBackgroundRaw, TwoDecodersFeedForegroundAndBackground)
{
    const int w = 160, h = 120, n = 6; /* a frame larger than a 64 KiB pipe */
    spit(at("fg.raw"), sample_raw(w, h, n, 1));
    spit(at("bg.raw"), sample_raw(w, h, n, 50));
    const std::string key = "chromasieve key - --raw 160x120 -o - -q ";
    Outcome from_file = sh(key + "--background-raw bg.raw <fg.raw");
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    ASSERT_EQ(from_file.out.size(), (size_t)4 * w * h * n);
    const std::string decode = "ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt rgba -s 160x120 -i ";
    ASSERT_EQ(mkfifo(at("bg.fifo").c_str(), 0600), 0);
    int held = open(at("bg.fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    for (const char *jobs : {"1", "2", "4"}) {
        SCOPED_TRACE(jobs);
        /* the plate's decoder is bounded in time: should the command not
         * read its frames, it would wait on the pipe this test holds */
        Outcome r = sh("timeout 30 " + decode + "bg.raw -f rawvideo -pix_fmt rgba -y bg.fifo & plate=$!; " + decode +
                       "fg.raw -f rawvideo -pix_fmt rgba - | " + key + "--background-raw bg.fifo --jobs " + jobs +
                       "; st=$?; wait $plate || exit 9; exit $st");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == from_file.out) << "the stream differs from the one keyed over the background file";
    }
    EXPECT_EQ(fcntl(held, F_GETPIPE_SZ), pipe_max_size());
    close(held);
}

/* A background stream longer than the standard input is read only as far
 * as it; one that ends first, at a frame's end or inside one, or holds no
 * frame at all ends the run as a short standard input does: the frames
 * before it are written, one line says where it ended, and the run fails,
 * for any number of jobs. */
TEST_F(CliBackgroundRaw, AShortBackgroundStreamSaysWhereItEnded)
{
    const int w = 8, h = 4, n = 4;
    const size_t fsize = 4 * w * h;
    std::string fg = sample_raw(w, h, n, 1), bg = sample_raw(w, h, n + 2, 30);
    spit(at("fg.raw"), fg);
    spit(at("bg.raw"), bg);
    Outcome whole = sh("chromasieve key - --raw 8x4 -o - -q --background-raw bg.raw <fg.raw");
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.out.size(), n * fsize);
    struct Case {
        size_t bg_bytes;
        const char *frames;
        int status;
        size_t written;
        const char *err;
    };
    const Case cases[] = {
        {n * fsize, "", 0, n, ""},
        {(n + 2) * fsize, "", 0, n, ""},
        {2 * fsize, "", 1, 2,
         "chromasieve: the background stream bg.part ended before frame 3; the 2 frames before it were written\n"},
        {2 * fsize, "--frames 1001-", 1, 2,
         "chromasieve: the background stream bg.part ended before frame 1003; the 2 frames before it were written\n"},
        {2 * fsize + 50, "", 1, 2,
         "chromasieve: the background stream bg.part ended inside frame 3 (50 of 128 bytes); the 2 frames before it "
         "were written\n"},
        {0, "", 1, 0, "chromasieve: the background stream bg.part is empty: no frame of 128 bytes (8x4 RGBA8) came\n"},
    };
    for (const Case &k : cases) {
        spit(at("bg.part"), bg.substr(0, k.bg_bytes));
        for (const char *jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::to_string(k.bg_bytes) + " bytes " + k.frames + " jobs " + jobs);
            Outcome r = sh(std::string("chromasieve key - --raw 8x4 -o - -q --background-raw bg.part ") + k.frames +
                           " --jobs " + jobs + " <fg.raw");
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.err, k.err);
            EXPECT_TRUE(r.out == whole.out.substr(0, k.written * fsize)) << "frames out: " << r.out.size() / fsize;
        }
    }
}

}  // namespace
