/* Shared by the command tests: a scratch folder per test, running the
 * built `chromasieve` (and ffmpeg, parallel) through the shell, reading
 * files back through OpenImageIO, and rendering reference frames here
 * through the stand-in host from the same built plug-in. */
#ifndef CHROMASIEVE_CLI_FIXTURE_H
#define CHROMASIEVE_CLI_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <OpenImageIO/imageio.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/cases.h"
#include "chromasieve.h"
#include "host.h"
#include "shots/shots.h"

/* Quotes a word for the shell. */
inline std::string q(const std::string &s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

struct Outcome {
    int status = -1; /* exit status, or -1 if it did not exit normally */
    std::string out, err;
};

/* A scratch folder removed after the test, with the command run inside it. */
class CliTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/chromasieve-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!HasFailure()) {
            std::string cmd = "rm -rf " + q(dir);
            (void)system(cmd.c_str());
        } else {
            fprintf(stderr, "kept %s for inspection\n", dir.c_str());
        }
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    /* Runs a shell command line in the folder; `chromasieve` stands for the
     * built executable. Standard input is `input`. */
    Outcome sh(const std::string &line, const std::string &input = "") const
    {
        spit(at(".stdin"), input);
        std::string cmd = "cd " + q(dir) + " && chromasieve() { " + q(CLI_EXE) + " \"$@\"; } && ( " + line +
                          " ) <.stdin >.stdout 2>.stderr"; /* spaced: a line may open with "(" itself */
        int st = system(("bash -c " + q(cmd)).c_str());
        Outcome r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(at(".stdout"));
        r.err = slurp(at(".stderr"));
        return r;
    }
    /* The folder's files, without the ones the runner itself keeps. */
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != ".stdin" && n != ".stdout" && n != ".stderr") names.push_back(n);
        }
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

/* ---- images ------------------------------------------------------------------ */

struct Rgba8 {
    int sx = 0, sy = 0;
    std::vector<unsigned char> px;
};
struct RgbaF {
    int sx = 0, sy = 0;
    std::vector<float> px;
};

/* Reads a file's pixels as stored (no premultiplication), 4 channels. */
template <class T>
inline bool read_pixels(const std::string &path, OIIO::TypeDesc type, int *sx, int *sy, std::vector<T> *px)
{
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::create(path);
    OIIO::ImageSpec header;
    if (!in || !in->open(path, header, config) || header.nchannels != 4) return false;
    *sx = header.width, *sy = header.height;
    px->resize((size_t)4 * *sx * *sy);
    bool ok = in->read_image(0, 0, 0, 4, type, px->data());
    in->close();
    return ok;
}
inline Rgba8 read8(const std::string &path)
{
    Rgba8 im;
    EXPECT_TRUE(read_pixels(path, OIIO::TypeDesc::UINT8, &im.sx, &im.sy, &im.px)) << path;
    return im;
}
inline RgbaF readf(const std::string &path)
{
    RgbaF im;
    EXPECT_TRUE(read_pixels(path, OIIO::TypeDesc::FLOAT, &im.sx, &im.sy, &im.px)) << path;
    return im;
}

/* The header of an opened file's first image. */
inline OIIO::ImageSpec first_header(OIIO::ImageInput &in)
{
    OIIO::ImageSpec header;
    in.seek_subimage(0, 0, header);
    return header;
}

/* The first channel of an image file as floats. */
inline std::vector<float> read_grey(const std::string &path, int *sx, int *sy)
{
    std::vector<float> px;
    auto in = OIIO::ImageInput::open(path);
    if (!in) return px;
    const OIIO::ImageSpec header = first_header(*in);
    *sx = header.width, *sy = header.height;
    px.resize((size_t)header.width * header.height);
    in->read_image(0, 0, 0, 1, OIIO::TypeDesc::FLOAT, px.data());
    return px;
}

/* The type a file stores its channels in. */
inline OIIO::TypeDesc stored_type(const std::string &path)
{
    auto in = OIIO::ImageInput::open(path);
    EXPECT_TRUE(in) << path;
    return in ? first_header(*in).format : OIIO::TypeDesc::UNKNOWN;
}

/* Writes nch channels of bytes as a file (for inputs the command does not make). */
inline void write8(const std::string &path, int sx, int sy, int nch, const std::vector<unsigned char> &px)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec header(sx, sy, nch, OIIO::TypeDesc::UINT8);
    header.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, header));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
    out->close();
}

/* Frames first .. first + n - 1 of the moving sample at w x h, one after
 * the other, as raw RGBA bytes: what a raw stream reads. */
inline std::string sample_raw(int w, int h, int n, int first = 1)
{
    std::string s;
    std::vector<unsigned char> px((size_t)4 * w * h);
    for (int f = first; f < first + n; f++) {
        sample_frame_at(w, h, f, px.data());
        s.append((const char *)px.data(), px.size());
    }
    return s;
}

/* ---- reference frames through the stand-in host ------------------------------- */

inline const HostPlugin &plugin()
{
    static HostPlugin p = [] {
        HostPlugin h;
        std::string err;
        if (!host_load(CHROMASIEVE_PLUGIN, &h, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            abort();
        }
        return h;
    }();
    return p;
}

/* The table's defaults, silent. */
inline Cast quiet_defaults()
{
    std::vector<unsigned char> block = host_defaults(&plugin());
    Cast c;
    memcpy(&c, block.data(), sizeof c);
    c.talk[0] = c.talk[1] = 0;
    return c;
}

/* The plug-in tests' everything_on block (cases.h) as the command's
 * options, spelt as scripts/lib.sh spells them for the benchmarks. */
const char everything_on_sets[] = "--set dv411=1 --set bleed=spill+ --set tgfact=0.5 --set edgeblur=1 --set eblur=0.6 "
                                  "--set erad=1 --set check=checker";

/* One frame on the byte path, rendered here. */
inline std::vector<unsigned char> render8(Cast c, const Rgba8 &fg, const Rgba8 *bg, int frame = 1)
{
    std::vector<unsigned char> out(fg.px.size(), 0);
    ImBuf ib1{}, ib2{}, ob{};
    ib1.rect = (uint32_t *)const_cast<unsigned char *>(fg.px.data());
    if (bg) ib2.rect = (uint32_t *)const_cast<unsigned char *>(bg->px.data());
    ob.rect = (uint32_t *)out.data();
    host_capture([&] { host_render(&plugin(), &c, (float)frame, fg.sx, fg.sy, &ib1, bg ? &ib2 : nullptr, &ob); });
    return out;
}

/* One frame on the float path, rendered here. */
inline std::vector<float> renderf(Cast c, const RgbaF &fg, int frame = 1)
{
    std::vector<float> out(fg.px.size(), 0.0f);
    ImBuf ib1{}, ob{};
    ib1.rect_float = const_cast<float *>(fg.px.data());
    ob.rect_float = out.data();
    host_capture([&] { host_render(&plugin(), &c, (float)frame, fg.sx, fg.sy, &ib1, nullptr, &ob); });
    return out;
}

/* Floats compared by their bits, so the float path is checked exactly. */
inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

#endif
