/* key --temporal: each frame steadied across its neighbouring input
 * frames before the key. Small frames with noise of their own, so that
 * the checks hold for any steadying that does what it is for: the matte
 * holds still where the picture does, follows a subject that moves, starts
 * afresh at a cut, and is the same for any --jobs. */
#include <math.h>

#include "cli_fixture.h"

namespace {

const int W = 96, H = 64;
const double kNoise = 4.0 / 255; /* the fresh noise of every frame, a standard deviation */

/* A deterministic Gaussian noise source (Box-Muller over a small LCG). */
struct Noise {
    unsigned long long state;
    explicit Noise(unsigned long long seed) : state(seed * 2654435761ull + 1) {}
    double uniform()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return ((state >> 11) + 0.5) / 9007199254740992.0;
    }
    double gauss() { return sqrt(-2 * log(uniform())) * cos(6.283185307179586 * uniform()); }
};

unsigned char clamp8(double v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : lround(v)); }

/* A frame: a green backing (or a grey one, `other_scene`, for the far side
 * of a cut) and a disc of skin colour of radius 12 centred at (cx, 32),
 * with fresh noise of kNoise per frame `seed`. */
std::vector<unsigned char> disc_frame(double cx, unsigned long long seed, bool other_scene = false)
{
    std::vector<unsigned char> px((size_t)4 * W * H);
    Noise n(seed);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            double d = sqrt((x - cx) * (x - cx) + (y - 32.0) * (y - 32.0));
            double a = d < 11.5 ? 1 : d > 12.5 ? 0 : 12.5 - d;
            const double back[3] = {other_scene ? 128.0 : 40.0, other_scene ? 128.0 : 170.0, other_scene ? 128.0 : 50.0};
            const double skin[3] = {205, 150, 120};
            unsigned char *p = &px[4 * ((size_t)y * W + x)];
            for (int c = 0; c < 3; c++) p[c] = clamp8(a * skin[c] + (1 - a) * back[c] + 255 * kNoise * n.gauss());
            p[3] = 255;
        }
    return px;
}

std::string name_of(const char *pattern, int f)
{
    char name[64];
    snprintf(name, sizeof name, pattern, f);
    return name;
}

std::string as_raw(const std::vector<unsigned char> &px) { return std::string(px.begin(), px.end()); }

/* The alpha of an RGBA byte image, 0..1. */
std::vector<double> alpha_of(const std::vector<unsigned char> &px)
{
    std::vector<double> a(px.size() / 4);
    for (size_t i = 0; i < a.size(); i++) a[i] = px[4 * i + 3] / 255.0;
    return a;
}

/* The mean change of the matte between two frames over the edge band of
 * the disc at (cx, 32): the pixels within 2 of its rim, where noise moves
 * the matte (inside and outside it is flat). */
double edge_change(const std::vector<double> &a, const std::vector<double> &b, double cx)
{
    double sum = 0;
    int n = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            if (fabs(hypot(x - cx, y - 32.0) - 12) < 2) {
                size_t i = (size_t)y * W + x;
                sum += fabs(a[i] - b[i]), n++;
            }
    return sum / n;
}

/* The key of the tests: the soft matte, at the default green box. */
const std::string kKey = "chromasieve key --keep-alpha -q --refine=soft ";

class CliTemporal : public CliTest {
protected:
    /* Writes the frames as a sequence `pattern` and returns them as a raw stream. */
    std::string write_frames(const char *pattern, int first, const std::vector<std::vector<unsigned char>> &frames)
    {
        std::string raw;
        for (size_t i = 0; i < frames.size(); i++) {
            write8(at(name_of(pattern, first + (int)i)), W, H, 4, frames[i]);
            raw += as_raw(frames[i]);
        }
        return raw;
    }
    std::vector<unsigned char> keyed(const char *pattern, int f) { return read8(at(name_of(pattern, f))).px; }
};

}  // namespace

/* A subject that holds still under fresh noise in every frame: at its edge
 * the matte changes between frames by less than a quarter of what the
 * noise changes a pixel's colour (the mean |N(0, sqrt(2) s)|, 1.13 s;
 * each frame keyed alone moves it by more), and by half as much as with
 * --temporal off at most. */
TEST_F(CliTemporal, StillSubjectUnderNoiseGivesAMatteThatHoldsStill)
{
    std::vector<std::vector<unsigned char>> frames;
    for (int f = 1; f <= 7; f++) frames.push_back(disc_frame(48, f));
    write_frames("s.%04d.png", 1, frames);
    ASSERT_EQ(sh(kKey + "s.%04d.png -o on.%04d.png").status, 0);
    ASSERT_EQ(sh(kKey + "s.%04d.png -o off.%04d.png --temporal off").status, 0);
    /* the frames whose neighbourhoods are whole on both sides */
    double on = 0, off = 0;
    for (int f = 4; f <= 5; f++) {
        on += edge_change(alpha_of(keyed("on.%04d.png", f)), alpha_of(keyed("on.%04d.png", f - 1)), 48) / 2;
        off += edge_change(alpha_of(keyed("off.%04d.png", f)), alpha_of(keyed("off.%04d.png", f - 1)), 48) / 2;
    }
    EXPECT_LT(on, 0.25 * 1.13 * kNoise) << "off: " << off;
    EXPECT_LT(on, 0.5 * off) << "on: " << on;
}

/* A subject moving 4 pixels a frame: its matte's centre moves with it,
 * and where it was a frame before the matte is backing (no trail). */
TEST_F(CliTemporal, MovingSubjectIsFollowedWithoutATrail)
{
    std::vector<std::vector<unsigned char>> frames;
    for (int f = 1; f <= 7; f++) frames.push_back(disc_frame(24 + 4.0 * f, 100 + f));
    write_frames("m.%04d.png", 1, frames);
    ASSERT_EQ(sh(kKey + "m.%04d.png -o k.%04d.png").status, 0);
    for (int f = 2; f <= 7; f++) {
        std::vector<double> a = alpha_of(keyed("k.%04d.png", f));
        double sum = 0, sx = 0, trail = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double v = a[(size_t)y * W + x];
                sum += v, sx += v * x;
                /* inside the disc a frame before, two pixels clear of it now */
                double was = hypot(x - (24 + 4.0 * (f - 1)), y - 32.0), now = hypot(x - (24 + 4.0 * f), y - 32.0);
                if (was < 12 && now > 14.5) trail = std::max(trail, v);
            }
        EXPECT_NEAR(sx / sum, 24 + 4.0 * f, 0.5) << "frame " << f;
        EXPECT_LT(trail, 0.1) << "frame " << f;
    }
}

/* A cut after frame 3: frame 4 is keyed as in a run that starts at it, a
 * sequence whose files begin there and a stream that does. */
TEST_F(CliTemporal, CutStartsAfresh)
{
    std::vector<std::vector<unsigned char>> before, after;
    for (int f = 1; f <= 3; f++) before.push_back(disc_frame(30 + f, 200 + f));
    for (int f = 4; f <= 6; f++) after.push_back(disc_frame(60 + f, 200 + f, true));
    std::string raw = write_frames("w.%04d.png", 1, before);
    std::string cut = write_frames("w.%04d.png", 4, after);
    raw += cut;
    ASSERT_EQ(sh("mkdir c && cp w.0004.png w.0005.png w.0006.png c/").status, 0);
    ASSERT_EQ(sh(kKey + "w.%04d.png -o whole.%04d.png").status, 0);
    ASSERT_EQ(sh(kKey + "c/w.%04d.png -o c/k.%04d.png").status, 0);
    EXPECT_EQ(keyed("whole.%04d.png", 4), keyed("c/k.%04d.png", 4));
    Outcome whole = sh(kKey + "- --raw 96x64 -o -", raw), from_cut = sh(kKey + "- --raw 96x64 -o - --frames 4-", cut);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(from_cut.status, 0) << from_cut.err;
    size_t n = (size_t)4 * W * H;
    ASSERT_EQ(whole.out.size(), 6 * n);
    EXPECT_EQ(whole.out.substr(3 * n, n), from_cut.out.substr(0, n));
}

/* The same files for --jobs 1 and 3, from a sequence, a raw stream and a
 * clip; and a frame of a sequence keyed alone is that frame of the run. */
TEST_F(CliTemporal, SameBitsForAnyJobsAndForAFrameKeyedAlone)
{
    std::vector<std::vector<unsigned char>> frames;
    for (int f = 1; f <= 6; f++) frames.push_back(disc_frame(30 + 1.5 * f, 300 + f));
    std::string raw = write_frames("j.%04d.png", 1, frames);
    ASSERT_EQ(sh("ffmpeg -v error -i j.%04d.png -c:v ffv1 -pix_fmt bgra j.mkv").status, 0);
    for (const char *jobs : {"1", "3"}) {
        std::string j = std::string(" --jobs ") + jobs;
        ASSERT_EQ(sh(kKey + "j.%04d.png -o seq" + jobs + ".%04d.png" + j).status, 0);
        ASSERT_EQ(sh(kKey + "j.mkv -o clip" + jobs + ".%04d.png" + j).status, 0);
        Outcome r = sh(kKey + "- --raw 96x64 -o -" + j, raw);
        ASSERT_EQ(r.status, 0) << r.err;
        spit(at(std::string("stream") + jobs), r.out);
    }
    ASSERT_EQ(sh(kKey + "j.%04d.png -o alone.%04d.png --frames 3-3").status, 0);
    EXPECT_EQ(keyed("alone.%04d.png", 3), keyed("seq1.%04d.png", 3));
    EXPECT_EQ(slurp(at("stream1")), slurp(at("stream3")));
    std::string seq;
    for (int f = 1; f <= 6; f++) {
        EXPECT_EQ(keyed("seq1.%04d.png", f), keyed("seq3.%04d.png", f)) << f;
        EXPECT_EQ(keyed("clip1.%04d.png", f), keyed("clip3.%04d.png", f)) << f;
        seq += as_raw(keyed("seq1.%04d.png", f));
    }
    /* a stream's neighbours are its frames, as a sequence's are its files */
    EXPECT_EQ(slurp(at("stream1")), seq);
}

/* Where it is off (--temporal off, the plain key) and where it has no
 * effect (a still), each frame is keyed as the still of it is. */
TEST_F(CliTemporal, OffKeysEachFrameAlone)
{
    std::vector<std::vector<unsigned char>> frames;
    for (int f = 1; f <= 3; f++) frames.push_back(disc_frame(40 + f, 400 + f));
    write_frames("o.%04d.png", 1, frames);
    for (const char *options : {"", "--refine=soft --temporal off", "--refine --temporal off"}) {
        std::string key = std::string("chromasieve key --keep-alpha -q ") + options;
        ASSERT_EQ(sh(key + " o.%04d.png -o seq.%04d.png").status, 0) << options;
        for (int f = 1; f <= 3; f++) {
            ASSERT_EQ(sh(key + " " + name_of("o.%04d.png", f) + " -o still.png").status, 0);
            EXPECT_EQ(keyed("seq.%04d.png", f), read8(at("still.png")).px) << options << " frame " << f;
        }
    }
    ASSERT_EQ(sh(kKey + "o.0002.png -o a.png").status, 0);
    ASSERT_EQ(sh(kKey + "o.0002.png -o b.png --temporal reach=3").status, 0);
    EXPECT_EQ(read8(at("a.png")).px, read8(at("b.png")).px);
}

/* A bad value of --temporal: one line, the usage status. */
TEST_F(CliTemporal, BadValuesAreOneLine)
{
    write8(at("s.png"), W, H, 4, disc_frame(48, 1));
    for (const char *value : {"reach=0", "reach=5", "reach=x", "grain=-1", "grain=0.9", "on", "reach=2,fast"}) {
        Outcome r = sh(std::string("chromasieve key s.png -o k.png --temporal ") + value);
        EXPECT_EQ(r.status, 2) << value;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("--temporal"), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(at("k.png"))) << value;
    }
}

/* A stream's last frames are keyed with the neighbours it has: one cut
 * inside its fourth frame gives the first three as a stream of three
 * does, and the last frame of --frames A-B is keyed and written while the
 * input stays open, without waiting for frames past the range. */
TEST_F(CliTemporal, StreamEndKeysTheLastFramesWithoutWaiting)
{
    std::vector<std::vector<unsigned char>> frames;
    for (int f = 1; f <= 4; f++) frames.push_back(disc_frame(40 + f, 500 + f));
    std::string four = write_frames("e.%04d.png", 1, frames);
    size_t n = (size_t)4 * W * H;
    std::string three = four.substr(0, 3 * n);
    Outcome whole = sh(kKey + "- --raw 96x64 -o -", three);
    ASSERT_EQ(whole.status, 0) << whole.err;
    Outcome cut = sh(kKey + "- --raw 96x64 -o -", four.substr(0, 3 * n + n / 2));
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, whole.out);
    /* the writer holds the pipe open after three frames; the run is done
     * with them long before it lets go */
    spit(at("three.raw"), three);
    Outcome open = sh("mkfifo in; { cat three.raw; exec sleep 60; } > in & w=$!; " + kKey +
                      "- --raw 96x64 -o - --frames 1-3 < in > out.raw & c=$!; "
                      "for i in $(seq 200); do [ \"$(stat -c %s out.raw 2>/dev/null || echo 0)\" -ge " +
                      std::to_string(3 * n) + " ] && break; sleep 0.1; done; stat -c %s out.raw; kill $w; wait $c");
    EXPECT_EQ(open.out, std::to_string(3 * n) + "\n") << open.err;
    EXPECT_EQ(slurp(at("out.raw")), whole.out);
}

/* The grain in the line --auto says (its --refine=soft,...,grain=G), or -1. */
double found_grain(const std::string &err)
{
    size_t at = err.find("grain=");
    return at == std::string::npos ? -1 : atof(err.c_str() + at + 6);
}

/* --auto finds its key on the first frame as the run steadies it: a
 * sequence, a raw stream (from a pipe and from a file) and a clip of the
 * same noisy frames find the same key, the sequence and the streams give
 * the same bits, and the grain it finds is the steadied frame's, lower
 * than the frame's as shot. */
TEST_F(CliTemporal, AutoFindsItsKeyOnTheSteadiedFirstFrame)
{
    std::vector<std::vector<unsigned char>> frames;
    for (int f = 1; f <= 4; f++) frames.push_back(disc_frame(40, 600 + f));
    std::string raw = write_frames("a.%04d.png", 1, frames);
    spit(at("a.raw"), raw);
    const std::string key = "chromasieve key --keep-alpha -q --auto ";
    Outcome seq = sh(key + "a.%04d.png -o k.%04d.png"), off = sh(key + "a.%04d.png -o off.%04d.png --temporal off");
    Outcome piped = sh(key + "- --raw 96x64 -o -", raw), file = sh(key + "- --raw 96x64 -o - < a.raw");
    ASSERT_EQ(sh("ffmpeg -v error -i a.%04d.png -c:v ffv1 -pix_fmt bgra a.mkv").status, 0);
    Outcome clip = sh(key + "a.mkv -o c.%04d.png");
    for (const Outcome *r : {&seq, &off, &piped, &file, &clip}) ASSERT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(piped.err, seq.err);
    EXPECT_EQ(file.err, seq.err);
    EXPECT_EQ(clip.err, seq.err);
    EXPECT_EQ(piped.out, file.out);
    std::string keyed_seq;
    for (int f = 1; f <= 4; f++) keyed_seq += as_raw(keyed("k.%04d.png", f));
    EXPECT_EQ(piped.out, keyed_seq);
    EXPECT_GT(found_grain(seq.err), 0) << seq.err;
    EXPECT_LT(found_grain(seq.err), 0.8 * found_grain(off.err)) << seq.err << off.err;
}
