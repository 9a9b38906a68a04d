/* Shared by the plug-in tests: the plug-in loaded once through the
 * stand-in host, its exported routines, and small frames to render.
 *
 * A test that sweeps a whole domain (every byte colour, every float bit
 * pattern) belongs to the suite Exhaustive: scripts/valgrind.sh leaves
 * that suite out by its name. */
#ifndef CHROMASIEVE_TEST_FIXTURE_H
#define CHROMASIEVE_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cases.h"
#include "chromasieve.h"
#include "host.h"

using Ch2flFn = decltype(&::ch2fl);
using Fl2chFn = decltype(&::fl2ch);
using PixelFn = decltype(&::frgb2fyuv);
using BlurFn = decltype(&::gaussianBlur);
using MakecheckFn = decltype(&::makecheck);

/* The loaded plug-in and its exported routines, resolved with dlsym. */
struct Plugin {
    HostPlugin host;
    Ch2flFn ch2fl;
    Fl2chFn fl2ch;
    PixelFn frgb2fyuv;
    PixelFn fyuv2frgb;
    BlurFn gaussianBlur;
    MakecheckFn makecheck;
};

/* The plug-in, loaded on first use and kept for the whole test run. */
inline const Plugin &plugin()
{
    static Plugin p = [] {
        Plugin q{};
        std::string err;
        if (!host_load(CHROMASIEVE_PLUGIN, &q.host, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            abort();
        }
        q.ch2fl = (Ch2flFn)host_symbol(&q.host, "ch2fl");
        q.fl2ch = (Fl2chFn)host_symbol(&q.host, "fl2ch");
        q.frgb2fyuv = (PixelFn)host_symbol(&q.host, "frgb2fyuv");
        q.fyuv2frgb = (PixelFn)host_symbol(&q.host, "fyuv2frgb");
        q.gaussianBlur = (BlurFn)host_symbol(&q.host, "gaussianBlur");
        q.makecheck = (MakecheckFn)host_symbol(&q.host, "makecheck");
        return q;
    }();
    return p;
}

/* Another build of the effect, loaded once: the reference (plain
 * whole-frame stages only), the baseline (the shipped code with no copies
 * for wider vector units, as it runs on any x86-64) or the AVX2 build. */
inline const HostPlugin &load_once(const char *path, HostPlugin *slot)
{
    if (!slot->handle) {
        std::string err;
        if (!host_load(path, slot, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            abort();
        }
    }
    return *slot;
}
inline const HostPlugin &reference()
{
    static HostPlugin p;
    return load_once(CHROMASIEVE_REFERENCE_PLUGIN, &p);
}
inline const HostPlugin &baseline()
{
    static HostPlugin p;
    return load_once(CHROMASIEVE_BASELINE_PLUGIN, &p);
}
/* The shipped code with its AVX2 copies only (where the processor has
 * AVX2; else the baseline). */
inline const HostPlugin &avx2()
{
    static HostPlugin p;
    return __builtin_cpu_supports("avx2") ? load_once(CHROMASIEVE_AVX2_PLUGIN, &p) : baseline();
}

/* The table's defaults, as the host stores them, with talk 0 unless asked. */
inline Cast default_cast(int talk = 0)
{
    std::vector<unsigned char> block = host_defaults(&plugin().host);
    Cast c;
    memcpy(&c, block.data(), sizeof c);
    set_tristate(c.talk, talk);
    return c;
}

/* An image record owning its pixels: bytes, floats, or both. */
struct Image {
    ImBuf ib{};
    std::vector<unsigned char> bytes;
    std::vector<float> floats;
    int sx = 0, sy = 0;

    static Image make_bytes(int sx, int sy, std::vector<unsigned char> px = {})
    {
        Image im;
        im.sx = sx, im.sy = sy;
        im.bytes = px.empty() ? std::vector<unsigned char>((size_t)4 * sx * sy, 0) : px;
        im.ib.rect = (uint32_t *)im.bytes.data();
        return im;
    }
    static Image make_floats(int sx, int sy, std::vector<float> px = {})
    {
        Image im;
        im.sx = sx, im.sy = sy;
        im.floats = px.empty() ? std::vector<float>((size_t)4 * sx * sy, 0.0f) : px;
        im.ib.rect_float = im.floats.data();
        return im;
    }
    /* The record's pointers follow the vectors when the Image is copied. */
    Image(const Image &o) : ib(o.ib), bytes(o.bytes), floats(o.floats), sx(o.sx), sy(o.sy) { relink(); }
    Image &operator=(const Image &o)
    {
        ib = o.ib, bytes = o.bytes, floats = o.floats, sx = o.sx, sy = o.sy;
        relink();
        return *this;
    }
    Image() = default;
    void relink()
    {
        if (ib.rect) ib.rect = (uint32_t *)bytes.data();
        if (ib.rect_float) ib.rect_float = floats.data();
    }
};

/* The 24-bit colours chunk << 20 .. (chunk << 20) + 2^20 - 1 as a 1024 x
 * 1024 byte frame: 16 chunks hold every colour. Alpha 255, or a different
 * non-zero alpha from pixel to pixel. */
inline Image colour_chunk(int chunk, bool varied_alpha)
{
    Image fg = Image::make_bytes(1024, 1024);
    for (int i = 0; i < 1024 * 1024; i++) {
        uint32_t rgb = (uint32_t)chunk << 20 | (uint32_t)i;
        fg.bytes[4 * i + 0] = (unsigned char)(rgb >> 16);
        fg.bytes[4 * i + 1] = (unsigned char)(rgb >> 8);
        fg.bytes[4 * i + 2] = (unsigned char)rgb;
        fg.bytes[4 * i + 3] = varied_alpha ? (unsigned char)(i * 7 % 255 + 1) : 255;
    }
    return fg;
}

/* Renders one frame with the given build and returns what it printed. */
inline std::string render_with(const HostPlugin &h, Cast &c, Image &fg, Image *bg, Image &out,
                               float frame = 1.0f)
{
    return host_capture([&] {
        host_render(&h, &c, frame, fg.sx, fg.sy, &fg.ib, bg ? &bg->ib : nullptr, &out.ib);
    });
}

/* Renders one frame with the shipped library. */
inline std::string render(Cast &c, Image &fg, Image *bg, Image &out, float frame = 1.0f)
{
    return render_with(plugin().host, c, fg, bg, out, frame);
}

/* Bit pattern of a float, to compare results exactly. */
inline uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

/* Compares two float images value by value, bit for bit, and reports the
 * first few differences by pixel and channel. */
inline void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want,
                             const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 8; i++)
        if (bits(got[i]) != bits(want[i])) {
            ADD_FAILURE() << what << ": pixel " << i / 4 << " channel " << i % 4 << " is " << got[i]
                          << ", want " << want[i];
            bad++;
        }
}

#endif
