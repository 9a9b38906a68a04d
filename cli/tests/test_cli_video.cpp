/* Clips keyed straight from and into video files: each frame's key is
 * the raw stream's on the same decoded frames; the output keeps the
 * source's frame count, rate, timecode, colour tags and audio; a cut file
 * keys what it can and names its first bad frame; --jobs gives the same
 * file. The clips are small ones ffmpeg makes in the test. */
#include <math.h>
#include <stdint.h>

#include "cli_fixture.h"

namespace {

/* ffmpeg's test pattern, ten frames, and the filter that lays a green box
 * over part of it, so that there is backing to key. */
const char pattern[] = "-f lavfi -i testsrc2=s=64x36:r=25:d=0.4";
const char green[] = "-vf drawbox=x=0:y=0:w=32:h=36:color=0x20c040:t=fill";

class CliVideo : public CliTest {
protected:
    /* Makes a clip with ffmpeg from `input`, with ffmpeg's `options`. */
    void make(const std::string &name, const std::string &input, const std::string &options)
    {
        Outcome r = sh("ffmpeg -nostdin -v error " + input + " " + options + " -y " + name);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* The frames of a clip's video as ffmpeg decodes them, each as it is
     * (none dropped or repeated for a rate), in `pixels`. */
    std::string decoded(const std::string &clip, const std::string &pixels)
    {
        Outcome r = sh("ffmpeg -nostdin -v error -i " + clip + " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt " +
                       pixels + " -");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    /* Entries of ffprobe's answer about the first video stream, one a line. */
    std::string probe(const std::string &clip, const std::string &entries)
    {
        Outcome r = sh("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                       " -of default=noprint_wrappers=1 " + clip);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    /* The times of a clip's video frames in milliseconds from the first,
     * in display order. */
    std::vector<long> frame_times(const std::string &clip)
    {
        std::istringstream lines(sh("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                                    clip + " | cut -d, -f1 | grep . | sort -n")
                                     .out);
        std::vector<long> ms;
        for (std::string line; std::getline(lines, line);) ms.push_back(std::lround(std::stod(line) * 1000));
        for (size_t i = ms.size(); i-- > 0;) ms[i] -= ms[0];
        return ms;
    }
    /* The MD5 of a clip's audio: of its packets as stored (`copied`), or
     * of the sound decoded. */
    std::string audio_md5(const std::string &clip, bool copied)
    {
        Outcome r = sh("ffmpeg -nostdin -v error -i " + clip + " -map 0:a " + (copied ? "-c copy " : "") + "-f md5 -");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    /* RGBA8 frames keyed on the raw stream. */
    std::string key_raw(const std::string &frames, int sx, int sy)
    {
        Outcome r = sh("chromasieve key - --raw " + std::to_string(sx) + "x" + std::to_string(sy) + " -o - -q", frames);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    /* 16-bit RGBA frames keyed on the raw stream's float path as a deep
     * clip is keyed: each value v / 65535 in, the keyed floats back to 16
     * bits as the clip's writer stores them. */
    std::string key_raw_deep(const std::string &frames, int sx, int sy)
    {
        size_t n = frames.size() / 2;
        std::string in(4 * n, '\0');
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            memcpy(&v, frames.data() + 2 * i, 2);
            float f = v / 65535.0f;
            memcpy(&in[4 * i], &f, 4);
        }
        Outcome r = sh("chromasieve key - --raw-float " + std::to_string(sx) + "x" + std::to_string(sy) + " -o - -q", in);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out(2 * n, '\0');
        for (size_t i = 0; i < n && 4 * i + 4 <= r.out.size(); i++) {
            float f;
            memcpy(&f, r.out.data() + 4 * i, 4);
            f = f < 0 ? 0 : f > 1 ? 1 : f;
            uint16_t v = (uint16_t)(f * 65535.0f + 0.5f);
            memcpy(&out[2 * i], &v, 2);
        }
        return out;
    }
};

/* Each kind of clip keyed into FFV1 (lossless, the key in RGBA) has the
 * raw stream's key of every frame ffmpeg decodes from it, in order: 8-bit
 * clips on the byte path, the 10-bit ProRes on the float path. */
TEST_F(CliVideo, EveryFrameKeyedAsTheRawStreamKeysIt)
{
    struct Case {
        const char *clip, *options;
        bool deep;
    } cases[] = {
        /* H.264 with B-frames and AAC audio */
        {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest", false},
        {"vp9.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p -deadline realtime", false},
        {"prores10.mov", "-c:v prores_ks -profile:v hq -pix_fmt yuv422p10le", true},
        /* variable frame rate: the second half of the frames twice as long */
        {"vfr.mkv", "-c:v libx264 -pix_fmt yuv420p -fps_mode vfr -bf 0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clip);
        std::string clip = c.clip, filter = green;
        if (clip == "vfr.mkv") filter += ",setpts='if(lt(N\\,5)\\,N\\,2*N-5)/25/TB'";
        make(clip, std::string(pattern) + (clip == "h264.mp4" ? " -f lavfi -i sine=d=0.4" : ""),
             filter + " " + c.options);
        Outcome r = sh(std::string("chromasieve key ") + c.clip + " -o keyed.mkv -q");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string pixels = c.deep ? "rgba64le" : "rgba";
        std::string frames = decoded(c.clip, pixels);
        ASSERT_EQ(frames.size(), (c.deep ? 8u : 4u) * 64 * 36 * 10);
        std::string expected = c.deep ? key_raw_deep(frames, 64, 36) : key_raw(frames, 64, 36);
        EXPECT_TRUE(decoded("keyed.mkv", pixels) == expected);
        EXPECT_EQ(probe("keyed.mkv", "stream=codec_name,pix_fmt"),
                  std::string("codec_name=ffv1\npix_fmt=") + (c.deep ? "gbrap16le" : "bgra") + "\n");
        /* the frames' times as they were (the whole clip may start later in
         * Matroska, which holds no time before 0 for the audio's priming) */
        EXPECT_EQ(frame_times("keyed.mkv"), frame_times(clip));
    }
}

/* ProRes 4444 in .mov by default, said in one line; ffprobe finds the
 * source's frame count, rate, timecode and colour tags, and its audio
 * packets and sound as they were. */
TEST_F(CliVideo, MovKeepsRateCountTimecodeColourAndAudio)
{
    make("made.mp4", std::string(pattern) + " -f lavfi -i sine=d=0.4",
         std::string(green) + " -c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv "
         "-timecode 10:00:00:12 -c:a aac -shortest");
    /* turned a quarter by its display matrix */
    make("shot.mp4", "-i made.mp4", "-map 0:v -map 0:a -c copy -metadata:s:v:0 rotate=90");
    Outcome r = sh("chromasieve key shot.mp4 -o keyed.mov -q");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe("keyed.mov", "stream=codec_name,profile,pix_fmt"), "codec_name=prores\nprofile=4444\npix_fmt=yuva444p12le\n");
    const std::string kept = "stream=r_frame_rate,avg_frame_rate,nb_frames,color_range,color_space,color_transfer,"
                             "color_primaries:stream_tags=timecode:stream_side_data=rotation";
    EXPECT_EQ(probe("keyed.mov", kept), probe("shot.mp4", kept));
    EXPECT_NE(probe("keyed.mov", kept).find("timecode=10:00:00:12"), std::string::npos);
    EXPECT_NE(probe("keyed.mov", kept).find("rotation=90"), std::string::npos);
    EXPECT_EQ(audio_md5("keyed.mov", true), audio_md5("shot.mp4", true));
    EXPECT_EQ(audio_md5("keyed.mov", false), audio_md5("shot.mp4", false));

    /* without -q the one line says how the clip is encoded */
    Outcome said = sh("chromasieve key shot.mp4 -o keyed.mov --frames 3-5 --set talk=0");
    ASSERT_EQ(said.status, 0) << said.err;
    EXPECT_EQ(said.err.rfind("chromasieve: keyed.mov: ProRes 4444 (prores_ks, yuva444p10le), the key in its alpha\n", 0),
              0u)
        << said.err;
    /* --frames in frames of the clip: three of them, the timecode moved on by two */
    EXPECT_EQ(probe("keyed.mov", "stream=nb_frames:stream_tags=timecode"), "nb_frames=3\nTAG:timecode=10:00:00:14\n");
}

/* A clip cut short keys the frames that decode, names the first that does
 * not, and fails; the output clip holds the frames before it. */
TEST_F(CliVideo, CutClipKeysWhatDecodesAndNamesTheFirstBadFrame)
{
    make("whole.mp4", "-f lavfi -i testsrc2=s=64x36:r=25:d=0.8 -vf noise=alls=40:allf=t",
         "-c:v libx264 -pix_fmt yuv420p -movflags +faststart");
    ASSERT_EQ(sh("head -c $(( $(stat -c %s whole.mp4) * 6 / 10 )) whole.mp4 > cut.mp4").status, 0);
    size_t good = decoded("cut.mp4", "rgba").size() / (4 * 64 * 36);
    ASSERT_GT(good, 1u);
    ASSERT_LT(good, 20u);
    Outcome r = sh("chromasieve key cut.mp4 -o keyed.mkv -q");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chromasieve: cannot read frame " + std::to_string(good + 1) +
                         " of cut.mp4: the file is cut or damaged there; the " + std::to_string(good) +
                         " frames before it are in keyed.mkv\n");
    EXPECT_TRUE(decoded("keyed.mkv", "rgba") == key_raw(decoded("cut.mp4", "rgba"), 64, 36));
}

/* Three jobs decode, key and encode the same file as one. */
TEST_F(CliVideo, JobsGiveTheSameFile)
{
    make("shot.mp4", pattern, std::string(green) + " -c:v libx264 -pix_fmt yuv420p");
    for (const char *out : {"keyed.mov", "keyed.mkv"}) {
        SCOPED_TRACE(out);
        Outcome one = sh(std::string("chromasieve key shot.mp4 -q --jobs 1 -o 1") + out);
        Outcome three = sh(std::string("chromasieve key shot.mp4 -q --jobs 3 -o 3") + out);
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(three.status, 0) << three.err;
        EXPECT_TRUE(slurp(at(std::string("1") + out)) == slurp(at(std::string("3") + out)));
    }
}

/* A codec without alpha takes the key only with --opaque; no file is made. */
TEST_F(CliVideo, CodecWithoutAlphaNeedsOpaque)
{
    make("shot.mp4", pattern, std::string(green) + " -c:v libx264 -pix_fmt yuv420p");
    Outcome r = sh("chromasieve key shot.mp4 -o keyed.mp4 -q");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("chromasieve key: cannot write keyed.mp4: libx264 (yuv444p) has no alpha channel for the key; "
                          "--opaque writes the colour alone",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{"shot.mp4"});
    Outcome opaque = sh("chromasieve key shot.mp4 -o keyed.mp4 -q --opaque");
    ASSERT_EQ(opaque.status, 0) << opaque.err;
    EXPECT_EQ(probe("keyed.mp4", "stream=codec_name,pix_fmt,nb_frames"), "codec_name=h264\npix_fmt=yuv420p\nnb_frames=10\n");
}

/* --quality, --pixel-format and --rate encode a clip made from a sequence
 * as ffmpeg's own -crf (H.264) and -qscale:v (ProRes), -pix_fmt and -r
 * encode the same keyed frames: the same video packets, and ffprobe finds
 * the format and rate. What an encoder does not take is one usage line
 * and no file. */
TEST_F(CliVideo, QualityPixelFormatAndRateAsFfmpegSetsThem)
{
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --frames 1-4 --size 64x36").status, 0);
    /* the video packets of a clip, as stored */
    auto packets = [this](const std::string &clip) {
        Outcome r = sh("ffmpeg -nostdin -v error -i " + clip + " -map 0:v -c copy -f md5 -");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    struct Case {
        const char *options, *clip, *ffmpeg, *probed;
    } cases[] = {
        {"--opaque --quality 30 --pixel-format yuv444p --rate 24", "q.mp4",
         "-r 24 -i - -c:v libx264 -crf 30 -pix_fmt yuv444p", "codec_name=h264\npix_fmt=yuv444p\nr_frame_rate=24/1\n"},
        {"--quality 8 --rate 30000/1001", "q.mov",
         "-r 30000/1001 -i - -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -qscale:v 8",
         "codec_name=prores\npix_fmt=yuva444p12le\nr_frame_rate=30000/1001\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Outcome r = sh(std::string("chromasieve key shot.%04d.png --frames 1-4 -q -o ") + c.clip + " " + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        bool opaque = std::string(c.options).find("--opaque") != std::string::npos;
        Outcome keyed = sh(std::string("chromasieve key - --raw 64x36 --frames 1-4 -o - -q") +
                               (opaque ? " --opaque" : ""),
                           decoded("shot.%04d.png", "rgba"));
        ASSERT_EQ(keyed.status, 0) << keyed.err;
        Outcome own = sh(std::string("ffmpeg -nostdin -v error -f rawvideo -pix_fmt rgba -s 64x36 ") + c.ffmpeg +
                             " -y own" + c.clip,
                         keyed.out);
        ASSERT_EQ(own.status, 0) << own.err;
        EXPECT_EQ(packets(c.clip), packets(std::string("own") + c.clip));
        EXPECT_EQ(probe(c.clip, "stream=codec_name,pix_fmt,r_frame_rate"), c.probed);
    }

    make("clip.mp4", pattern, "-c:v libx264 -pix_fmt yuv420p");
    std::vector<std::string> before = files();
    const char *refused[][2] = {
        {"clip.mp4 -o keyed.mkv --quality 10",
         "chromasieve key: cannot write keyed.mkv: ffv1 is lossless and takes no --quality"},
        {"clip.mp4 -o keyed.mov --quality 65",
         "chromasieve key: cannot write keyed.mov: --quality for prores_ks is its qscale, a whole number from 1 to 64"},
        {"clip.mp4 -o keyed.png --quality 10",
         "chromasieve key: --quality sets the encoder's quality of an OUTPUT clip"},
        {"clip.mp4 -o keyed.mov --pixel-format yuv420p",
         "chromasieve key: cannot write keyed.mov: prores_ks takes no pixel format yuv420p; it takes yuv422p10le, "
         "yuv444p10le, yuva444p10le"},
        {"clip.mp4 -o keyed.mp4 --pixel-format yuv444p10le",
         "chromasieve key: cannot write keyed.mp4: libx264 (yuv444p10le) has no alpha channel for the key"},
        {"clip.mp4 -o keyed.mov --rate 24",
         "chromasieve key: --rate is for a clip made from stills or a sequence; a clip keyed from the clip clip.mp4 "
         "keeps its frame rate"},
    };
    for (auto &c : refused) {
        SCOPED_TRACE(c[0]);
        Outcome r = sh(std::string("chromasieve key ") + c[0] + " -q");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(c[1], 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(files(), before);
    }
}

}  // namespace

namespace {

/* `info` says what a clip holds; `suggest --frame N` finds the box of
 * the clip's frame N as of that frame written as a file. */
TEST_F(CliVideo, InfoAndSuggestTakeAClip)
{
    make("shot.mp4", pattern, std::string(green) + " -c:v libx264 -pix_fmt yuv420p -timecode 01:02:03:04");
    Outcome info = sh("chromasieve info shot.mp4");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind("shot.mp4: clip, 64x36, 10 frames at 25/1 frames per second (25.000), time base 1/12800, ", 0),
              0u)
        << info.out;
    EXPECT_NE(info.out.find("\nvideo: h264, yuv420p, 8-bit\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\ntimecode: 01:02:03:04\n"), std::string::npos) << info.out;

    ASSERT_EQ(sh("ffmpeg -nostdin -v error -i shot.mp4 -vf 'select=eq(n\\,6)' -frames:v 1 frame7.png").status, 0);
    Outcome from_clip = sh("chromasieve suggest shot.mp4 --frame 7");
    Outcome from_file = sh("chromasieve suggest frame7.png");
    ASSERT_EQ(from_clip.status, 0) << from_clip.err;
    EXPECT_EQ(from_clip.out, from_file.out);
    Outcome past = sh("chromasieve suggest shot.mp4 --frame 11");
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "chromasieve: cannot read frame 11 of shot.mp4: it holds 10 frames\n");
}

}  // namespace

namespace {

/* The moving sample as a clip: its frames, at 25 a second, are those of
 * the sample's sequence (FFV1 keeps them bit for bit); .mov takes ProRes.
 * The sequence keyed into a clip says it went there. */
TEST_F(CliVideo, SampleWritesAClip)
{
    ASSERT_EQ(sh("chromasieve sample -o clip.mkv --frames 1-3 --size 64x36").status, 0);
    ASSERT_EQ(sh("chromasieve sample -o shot.%04d.png --frames 1-3 --size 64x36").status, 0);
    EXPECT_EQ(probe("clip.mkv", "stream=codec_name,r_frame_rate"), "codec_name=ffv1\nr_frame_rate=25/1\n");
    EXPECT_TRUE(decoded("clip.mkv", "rgba") == decoded("shot.%04d.png", "rgba"));
    ASSERT_EQ(sh("chromasieve sample -o clip.mov --frames 1-3 --size 64x36").status, 0);
    EXPECT_EQ(probe("clip.mov", "stream=codec_name,profile,nb_frames"), "codec_name=prores\nprofile=HQ\nnb_frames=3\n");
    /* a sequence keyed into a clip: its last line names the clip */
    Outcome keyed = sh("chromasieve key shot.%04d.png --frames 1-3 -o keyed.mkv -v --set talk=0");
    ASSERT_EQ(keyed.status, 0) << keyed.err;
    EXPECT_EQ(keyed.err.substr(keyed.err.rfind("), written to ")), "), written to keyed.mkv\n") << keyed.err;
}

}  // namespace

namespace {

/* A background clip is laid frame for frame, as the same frames given as
 * a second raw stream are, for any --jobs; one that ends first ends the
 * run after the frames before, and one of another size is refused. */
TEST_F(CliVideo, BackgroundClipFrameForFrame)
{
    make("shot.mp4", pattern, std::string(green) + " -c:v libx264 -pix_fmt yuv420p");
    make("plate.mp4", "-f lavfi -i testsrc=s=64x36:r=25:d=0.6", "-c:v libx264 -pix_fmt yuv420p");
    make("short.mp4", "-f lavfi -i testsrc=s=64x36:r=25:d=0.16", "-c:v libx264 -pix_fmt yuv420p");
    make("small.mp4", "-f lavfi -i testsrc=s=32x36:r=25:d=0.4", "-c:v libx264 -pix_fmt yuv420p");
    spit(at("plate.raw"), decoded("plate.mp4", "rgba").substr(0, 4 * 64 * 36 * 10));
    Outcome raw = sh("chromasieve key - --raw 64x36 --background-raw plate.raw -o - -q", decoded("shot.mp4", "rgba"));
    ASSERT_EQ(raw.status, 0) << raw.err;
    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        Outcome r = sh(std::string("chromasieve key shot.mp4 --background plate.mp4 -o comp.mkv -q --jobs ") + jobs);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(decoded("comp.mkv", "rgba") == raw.out);
    }
    Outcome shorter = sh("chromasieve key shot.mp4 --background short.mp4 -o comp.mkv -q --jobs 3");
    EXPECT_EQ(shorter.status, 1);
    EXPECT_EQ(shorter.err, "chromasieve: the background clip short.mp4 ends before frame 5; the 4 frames before it are "
                           "in comp.mkv\n");
    spit(at("short.raw"), decoded("short.mp4", "rgba"));
    Outcome four = sh("chromasieve key - --raw 64x36 --background-raw short.raw -o - -q",
                      decoded("shot.mp4", "rgba").substr(0, 4 * 64 * 36 * 4));
    ASSERT_EQ(four.status, 0) << four.err;
    EXPECT_TRUE(decoded("comp.mkv", "rgba") == four.out);
    Outcome other = sh("chromasieve key shot.mp4 --background small.mp4 -o other.mkv -q");
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "chromasieve: background small.mp4 is 32x36 but foreground shot.mp4 is 64x36; they must be the "
                         "same size\n");
}

}  // namespace

namespace {

/* The command beside its image module but not its video module: a clip
 * fails with one line naming the module, and nothing is written. */
TEST_F(CliVideo, MissingVideoModuleIsOneLine)
{
    make("shot.mp4", pattern, "-c:v libx264 -pix_fmt yuv420p");
    std::string module = std::string(CLI_EXE).substr(0, std::string(CLI_EXE).rfind('/') + 1) + "chromasieve_images.so";
    ASSERT_EQ(sh("mkdir bin && cp " + q(CLI_EXE) + " " + q(module) + " bin/").status, 0);
    std::vector<std::string> before = files();
    const char *cases[][2] = {
        {"bin/chromasieve key shot.mp4 -o keyed.mkv -q", "chromasieve: cannot read shot.mp4: cannot load the video module: "},
        {"bin/chromasieve sample -o clip.mov --frames 1-2 --size 32x18",
         "chromasieve: cannot write clip.mov: cannot load the video module: "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        Outcome r = sh(c[0]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c[1], 0), 0u) << r.err;
        EXPECT_NE(r.err.find(at("bin/chromasieve_video.so")), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(files(), before);
    }
}

}  // namespace
