/* --frames on a raw stream: the first frame's number, and the end the
 * stream is to have; a stream that ends before that end, or goes on past
 * it, says so and fails the run after the frames it did hold. */
#include "cli_fixture.h"
#include "shots/shots.h"

namespace {

const int w = 8, h = 4;

/* Frames of the moving sample as raw RGBA bytes, and each one apart. */
std::vector<Rgba8> sample_frames(int first, int n)
{
    std::vector<Rgba8> frames;
    for (int f = first; f < first + n; f++) {
        Rgba8 im;
        im.sx = w, im.sy = h;
        im.px.resize((size_t)4 * w * h);
        sample_frame_at(w, h, f, im.px.data());
        frames.push_back(im);
    }
    return frames;
}

std::string as_stream(const std::vector<Rgba8> &frames)
{
    std::string s;
    for (const Rgba8 &im : frames) s.append((const char *)im.px.data(), im.px.size());
    return s;
}

class CliStreamFrames : public CliTest {};

/* A plate rendered as frames 1001-1003: the stream's frames are numbered
 * from 1001 when --frames says so, and also without --frames, from the
 * first plate that is there; each frame is keyed over its own plate,
 * with its own number in the plug-in's report, for any number of jobs. */
TEST_F(CliStreamFrames, NumberingReachesABackgroundPatternThatStartsLater)
{
    ASSERT_EQ(sh("chromasieve sample -o plate.%04d.png --size 8x4 --frames 1001-1003").status, 0);
    std::vector<Rgba8> fg = sample_frames(7, 3);
    spit(at("fg.raw"), as_stream(fg));
    Cast c = quiet_defaults();
    c.check[0] = c.check[1] = 2;
    std::string want;
    for (int i = 0; i < 3; i++) {
        Rgba8 plate = read8(at("plate." + std::to_string(1001 + i) + ".png"));
        std::vector<unsigned char> out = render8(c, fg[i], &plate, 1001 + i);
        want.append((const char *)out.data(), out.size());
    }
    for (const char *frames : {"--frames 1001- ", "--frames 1001-1003 ", ""})
        for (const char *jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(frames) + "jobs " + jobs);
            Outcome r = sh(std::string("chromasieve key - --raw 8x4 -o - --keep-alpha --set talk=1 "
                                       "--background plate.%04d.png ") +
                               frames + "--jobs " + jobs + " <fg.raw");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == want) << "the stream differs from the frames keyed here over plates 1001-1003";
            for (const char *said : {"frame 1001...", "frame 1002...", "frame 1003..."})
                EXPECT_NE(r.err.find(said), std::string::npos) << said << " in\n" << r.err;
            EXPECT_EQ(r.err.find("frame 1..."), std::string::npos) << r.err;
        }
}

/* The stream as --frames describes it, shorter, or longer: the frames it
 * holds within the range are keyed and written; a stream that does not
 * hold the range exactly says so in one line, and the run fails, for any
 * number of jobs. */
TEST_F(CliStreamFrames, AStreamShorterOrLongerThanItsRangeSaysSo)
{
    std::vector<Rgba8> fg = sample_frames(1, 3);
    spit(at("fg.raw"), as_stream(fg));
    Cast c = quiet_defaults();
    std::vector<std::string> keyed;
    for (int i = 0; i < 3; i++) {
        std::vector<unsigned char> out = render8(c, fg[i], nullptr);
        keyed.emplace_back((const char *)out.data(), out.size());
    }
    struct Case {
        const char *frames;
        int status, written;
        const char *err;
    };
    const Case cases[] = {
        {"1001-1003", 0, 3, ""},
        {"1001-", 0, 3, ""},
        {"1001-1005", 1, 3,
         "chromasieve: standard input ended before frame 1004 of --frames 1001-1005; the 3 frames before it were "
         "written\n"},
        {"1001-1002", 1, 2,
         "chromasieve: standard input goes on after frame 1002, the last of --frames 1001-1002; the rest was not read "
         "(--frames 1001- keys the stream to its end)\n"},
        {"1001", 1, 1,
         "chromasieve: standard input goes on after frame 1001, the last of --frames 1001; the rest was not read "
         "(--frames 1001- keys the stream to its end)\n"},
    };
    for (const Case &k : cases)
        for (const char *jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::string(k.frames) + " jobs " + jobs);
            Outcome r = sh(std::string("chromasieve key - --raw 8x4 -o - -q --frames ") + k.frames + " --jobs " + jobs +
                           " <fg.raw");
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.err, k.err);
            std::string want;
            for (int i = 0; i < k.written; i++) want += keyed[i];
            EXPECT_TRUE(r.out == want) << "frames out: " << r.out.size() / (4 * w * h);
        }
}

/* A stream that goes on without end (a decoder still running): the
 * command reads the range and a byte more, says the stream goes on and
 * ends, without reading it to its end. */
TEST_F(CliStreamFrames, AnEndlessStreamIsReadOnlyToItsRange)
{
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh(std::string("cat /dev/zero | timeout 30 ") + q(CLI_EXE) +
                       " key - --raw 8x4 -o - -q --frames 5-6 --jobs " + jobs + "; exit ${PIPESTATUS[1]}");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "chromasieve: standard input goes on after frame 6, the last of --frames 5-6; the rest was "
                         "not read (--frames 5- keys the stream to its end)\n");
        EXPECT_EQ(r.out.size(), 2u * 4 * w * h);
    }
}

}  // namespace
