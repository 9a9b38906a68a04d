/* The frei0r plug-ins driven through their entry points, as ffmpeg, MLT
 * and GStreamer drive them, held byte for byte to the effect itself
 * (chromasieve.so through the stand-in host with the command's parameter
 * parsing) for every case of cases.txt, at sizes from 1x1 up, and on many
 * threads at once. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "frei0r_host.h"
#include "host.h"
#include "settings/settings.h"
#include "shots/shots.h"

namespace {

// frei0r_load returns the same object for the same path, so the tests may tell the two plug-ins
// apart by address, as in f == &filter().
const Frei0r &filter() { return frei0r_load(FREI0R_FILTER); }
const Frei0r &mixer() { return frei0r_load(FREI0R_MIXER); }

// The effect loaded as its own shared object: the reference the plug-ins' frames are compared
// with, so it must not go through any frei0r call.
const HostPlugin &effect()
{
    static HostPlugin p = [] {
        HostPlugin q;
        std::string err;
        if (!host_load(CHROMASIEVE_PLUGIN, &q, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            abort();
        }
        return q;
    }();
    return p;
}

// fvals and cvals hold the same settings twice, in frei0r units and in the command's units:
// eblur=0.2 in the one is eblur=2 in the other.
struct Case {
    std::string name, fvals, cvals;
};

std::string trim(const std::string &s)
{
    // Text of blanks alone finds no first character and gives an empty string; for " ab " a is 1
    // and b is 2, so two characters are kept.
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

/* NAME | frei0r values | the command's values, as the real-host tests read them */
std::vector<Case> cases()
{
    std::vector<Case> all;
    std::ifstream in(CASES_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (trim(line).empty() || trim(line)[0] == '#') continue;
        size_t a = line.find('|'), b = line.find('|', a + 1);
        all.push_back({trim(line.substr(0, a)), trim(line.substr(a + 1, b - a - 1)), trim(line.substr(b + 1))});
    }
    // A cases file that cannot be opened yields no cases, and the loops over them would pass
    // without comparing a frame.
    if (all.size() < 10) abort();
    return all;
}

using Frame = std::vector<uint32_t>;

Frame picture(int sx, int sy, int frame)
{
    Frame px((size_t)sx * sy);
    sample_frame_at(sx, sy, frame, (unsigned char *)px.data());
    return px;
}

/* A background for the mixer: a colour ramp, nothing like the sample. */
Frame ramp(int sx, int sy)
{
    Frame px((size_t)sx * sy);
    unsigned char *b = (unsigned char *)px.data();
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            unsigned char *p = b + 4 * ((size_t)y * sx + x);
            // The last column reaches 255; a width of one divides by 1 instead of 0.
            p[0] = (unsigned char)(x * 255 / (sx > 1 ? sx - 1 : 1));
            p[1] = (unsigned char)(y * 255 / (sy > 1 ? sy - 1 : 1));
            // Wraps around at 256: x + y = 40 gives 280 and so 24.
            p[2] = (unsigned char)((x + y) * 7);
            p[3] = 255;
        }
    return px;
}

/* The effect itself on the same frame, with the command's settings, as a host gets it. */
Frame reference(const std::string &cvals, const Frame &fg, const Frame *bg, int sx, int sy)
{
    const HostPlugin &p = effect();
    std::vector<unsigned char> block = host_defaults(&p);
    std::string err;
    std::istringstream words("talk=0 " + std::string(bg ? "check=second " : "") + cvals);
    std::string kv;
    while (words >> kv)
        if (!param_set(&p, &block, kv, &err)) {
            fprintf(stderr, "%s\n", err.c_str());
            abort();
        }
    Frame out((size_t)sx * sy, 0xdeadbeef);
    ImBuf ib1{}, ib2{}, ob{};
    ib1.rect = (uint32_t *)fg.data();
    if (bg) ib2.rect = (uint32_t *)bg->data();
    ob.rect = out.data();
    host_render(&p, block.data(), 0.0f, sx, sy, &ib1, bg ? &ib2 : nullptr, &ob);
    /* keyed over black, the colour is associated; the hosts get it straight,
     * each channel times 255 over alpha, rounded */
    if (keyed_over_black(&p, block))
        for (uint32_t &px : out) {
            unsigned char *c = (unsigned char *)&px;
            for (int i = 0; i < 3; i++) c[i] = c[3] ? (unsigned char)std::min(255, (c[i] * 255 + c[3] / 2) / c[3]) : 0;
        }
    return out;
}

/* The frei0r plug-in on the frame: the filter, or the mixer with bg. */
Frame keyed(const std::string &fvals, const Frame &fg, const Frame *bg, int sx, int sy)
{
    // The mixer takes the background as its first input and the picture to key as its second; the
    // time passed to either plug-in is ignored.
    const Frei0r &f = bg ? mixer() : filter();
    // A new instance for each call starts from the defaults, so no setting carries over between
    // cases.
    f0r_instance_t in = f.construct(sx, sy);
    EXPECT_NE(in, nullptr);
    frei0r_set_all(f, in, fvals);
    Frame out((size_t)sx * sy, 0xdeadbeef);
    if (bg)
        f.update2(in, 0.04, bg->data(), fg.data(), nullptr, out.data());
    else
        f.update(in, 0.04, fg.data(), out.data());
    f.destruct(in);
    return out;
}

/* First differing pixel, for a readable failure. */
std::string diff(const Frame &a, const Frame &b, int sx)
{
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) {
            char buf[96];
            // Both frames must have the same size. Index 100 in frames 48 wide is x=4, y=2.
            snprintf(buf, sizeof buf, "first difference at x=%zu y=%zu: %08x vs %08x", i % sx, i / sx, a[i], b[i]);
            return buf;
        }
    return "identical";
}

std::string get_string(const Frei0r &f, f0r_instance_t in, const char *name)
{
    // The plug-in writes a pointer to its own text, which is copied here before the instance can
    // go away; a string cannot be built from null, hence the test.
    char *s = nullptr;
    f.get_param_value(in, &s, frei0r_index(f, name));
    return s ? s : "(null)";
}

double get_double(const Frei0r &f, f0r_instance_t in, const char *name)
{
    // No double parameter reads back as -1, so a call that writes nothing is noticed.
    double d = -1;
    f.get_param_value(in, &d, frei0r_index(f, name));
    return d;
}

// In the order of the effect's table: the info test compares each name with the parameter at the
// same index.
const char *const fields[] = {"doit", "dv411", "ymin", "ymax", "uclip", "vclip", "showchannel", "check", "bcol",
                              "edgeblur", "eblur", "erad", "talk", "bleed", "tgfact", "yadj", "uadj", "vadj"};

} // namespace

// Fixes what a host sees before it makes an instance: names, plug-in types, and the order and type
// of the parameters.
TEST(Frei0rInfo, FilterAndMixerWithTheEighteenParametersInTableOrder)
{
    EXPECT_STREQ(filter().info.name, "chromasieve");
    EXPECT_EQ(filter().info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_STREQ(mixer().info.name, "chromasieve_mix");
    EXPECT_EQ(mixer().info.plugin_type, F0R_PLUGIN_TYPE_MIXER2);
    /* a filter exporting f0r_update2 is called through it by GStreamer */
    EXPECT_EQ(filter().update2, nullptr);
    EXPECT_NE(mixer().update2, nullptr);
    const int B = F0R_PARAM_BOOL, D = F0R_PARAM_DOUBLE, S = F0R_PARAM_STRING, C = F0R_PARAM_COLOR;
    // One letter per entry of fields: the toggles are B, numbers D, the colour C, and parameters
    // set by words or digits S.
    const int types[18] = {S, B, D, D, D, D, S, S, C, B, D, D, S, S, D, D, D, D};
    for (const Frei0r *f : {&filter(), &mixer()}) {
        EXPECT_EQ(f->info.color_model, F0R_COLOR_MODEL_RGBA8888);
        EXPECT_EQ(f->info.frei0r_version, FREI0R_MAJOR_VERSION);
        ASSERT_EQ(f->info.num_params, 18);
        for (int i = 0; i < 18; i++) {
            f0r_param_info_t p{};
            f->get_param_info(&p, i);
            EXPECT_STREQ(p.name, fields[i]);
            EXPECT_EQ(p.type, types[i]) << fields[i];
            ASSERT_NE(p.explanation, nullptr);
        }
    }
    /* where a value is mapped, the explanation says onto what */
    f0r_param_info_t p{};
    filter().get_param_info(&p, frei0r_index(filter(), "erad"));
    EXPECT_NE(strstr(p.explanation, "0..1 maps linearly onto 1..5, rounded"), nullptr) << p.explanation;
    filter().get_param_info(&p, frei0r_index(filter(), "doit"));
    EXPECT_NE(strstr(p.explanation, "off, on, invert"), nullptr) << p.explanation;
}

// The expected numbers are the table's defaults turned round through the mapping: eblur's 0.6 on
// bounds 0..10 gives 0.06, and erad's 0 stands for its lower bound 1. ymin is written 0.1f because
// the default is stored as a float, and widened to double it differs from 0.1.
TEST(Frei0rParams, DefaultsReadBackInFrei0rUnits)
{
    struct { const char *name; double value; } doubles[] = {
        {"dv411", 0}, {"ymin", 0.1f}, {"ymax", 0.9f}, {"uclip", 0.5}, {"edgeblur", 0},
        {"eblur", 0.6f / 10.0}, {"erad", 0}, {"tgfact", 0}, {"yadj", 0.5}, {"vadj", 0.5},
    };
    struct { const char *name, *filter, *mixer; } strings[] = {
        {"doit", "on", "on"}, {"showchannel", "composite", "composite"}, {"check", "color", "second"},
        {"talk", "0", "0"}, {"bleed", "off", "off"},
    };
    for (const Frei0r *f : {&filter(), &mixer()}) {
        f0r_instance_t in = f->construct(8, 8);
        for (auto &d : doubles) EXPECT_DOUBLE_EQ(get_double(*f, in, d.name), d.value) << d.name;
        // check is the one default that differs between the two: the mixer starts with its second
        // input as the background.
        for (auto &s : strings) EXPECT_EQ(get_string(*f, in, s.name), f == &filter() ? s.filter : s.mixer) << s.name;
        // Starts at white, so a call that writes nothing fails; the components are never negative,
        // so a sum of 0 means each of them is 0.
        f0r_param_color_t c{1, 1, 1};
        f->get_param_value(in, &c, frei0r_index(*f, "bcol"));
        EXPECT_EQ(c.r + c.g + c.b, 0.0f);
        f->destruct(in);
    }
}

TEST(Frei0rParams, ReadBackWhatWasSet)
{
    f0r_instance_t in = filter().construct(8, 8);
    // doit=2 must come back as "2", not as the word for that state: the plug-in keeps the host's
    // own text.
    frei0r_set_all(filter(), in, "doit=2 showchannel=matte talk=1 bleed=spill+ ymin=0.25 erad=0.3 yadj=0.8 dv411=1");
    EXPECT_EQ(get_string(filter(), in, "doit"), "2");
    EXPECT_EQ(get_string(filter(), in, "showchannel"), "matte");
    EXPECT_EQ(get_string(filter(), in, "talk"), "1");
    EXPECT_EQ(get_string(filter(), in, "bleed"), "spill+");
    EXPECT_DOUBLE_EQ(get_double(filter(), in, "ymin"), 0.25);
    EXPECT_DOUBLE_EQ(get_double(filter(), in, "erad"), 0.3);
    EXPECT_DOUBLE_EQ(get_double(filter(), in, "yadj"), 0.8);
    EXPECT_DOUBLE_EQ(get_double(filter(), in, "dv411"), 1.0);
    frei0r_set(filter(), in, "bcol", "0.25/0.5/1");
    f0r_param_color_t c{};
    filter().get_param_value(in, &c, frei0r_index(filter(), "bcol"));
    // Exact only because the host's floats are kept: read from the stored byte, 0.25 would come
    // back as 64 / 255, about 0.251.
    EXPECT_EQ(c.r, 0.25f);
    EXPECT_EQ(c.g, 0.5f);
    EXPECT_EQ(c.b, 1.0f);
    filter().destruct(in);
}

/* erad 0.3 maps to 1 + 1.2, rounded to 2; 0.4 to 2.6, rounded to 3; 0.125
 * to 1.5, rounded away from zero to 2. */
TEST(Frei0rParams, WholeNumbersRoundToNearest)
{
    Frame fg = picture(48, 40, 0);
    for (auto [f, c] : {std::pair{"erad=0.3", "erad=2"}, {"erad=0.4", "erad=3"}, {"erad=0.1", "erad=1"}, {"erad=0.125", "erad=2"}}) {
        // eblur=0.2 and eblur=2 are the same setting in the two units, so erad alone is under
        // test; 0.1 maps to 1.4 and rounds down to 1.
        std::string fv = std::string("edgeblur=1 eblur=0.2 ") + f, cv = std::string("edgeblur=1 eblur=2 ") + c;
        Frame a = keyed(fv, fg, nullptr, 48, 40), b = reference(cv, fg, nullptr, 48, 40);
        EXPECT_TRUE(a == b) << f << ": " << diff(a, b, 48);
    }
}

/* A value that cannot be used keeps the previous one and says so on
 * standard error, once for the same value; nothing goes to standard output. */
TEST(Frei0rParams, BadValueKeepsThePreviousAndSaysSoOnce)
{
    struct Bad {
        const char *good, *name, *bad, *expect; /* expect: what get returns after the bad value */
    } table[] = {
        {"doit=invert", "doit", "maybe", "invert"},
        {"showchannel=y", "showchannel", "7", "y"},
        {"showchannel=u", "showchannel", "matte2", "u"},
        {"talk=0", "talk", "3", "0"},
        {"bleed=spill", "bleed", "", "spill"},
        {"check=checker", "check", "1.5", "checker"},
    };
    for (const Bad &b : table) {
        f0r_instance_t in = filter().construct(8, 8);
        frei0r_set_all(filter(), in, b.good);
        Console first = frei0r_capture([&] { frei0r_set(filter(), in, b.name, b.bad); });
        // The same bad value again: refuse has remembered it and prints nothing.
        Console again = frei0r_capture([&] { frei0r_set(filter(), in, b.name, b.bad); });
        EXPECT_EQ(get_string(filter(), in, b.name), b.expect);
        EXPECT_EQ(first.out, "");
        EXPECT_NE(first.err.find(std::string("chromasieve: ") + b.name + "=" + b.bad), std::string::npos) << first.err;
        EXPECT_NE(first.err.find(std::string("keeping ") + b.expect + "\n"), std::string::npos) << first.err;
        // One newline means a single line in all, not just that the expected text is somewhere in
        // it.
        EXPECT_EQ(std::count(first.err.begin(), first.err.end(), '\n'), 1) << first.err;
        EXPECT_EQ(again.err, "") << b.name << "=" << b.bad;
        filter().destruct(in);
    }
}

/* A string of 100 KB is refused in a line that repeats its start and its
 * length, not the whole of it. */
TEST(Frei0rParams, ALongBadStringIsShownByItsStartAndLength)
{
    f0r_instance_t in = filter().construct(8, 8);
    std::string huge(100000, 'x');
    Console c = frei0r_capture([&] { frei0r_set(filter(), in, "check", huge); });
    EXPECT_EQ(get_string(filter(), in, "check"), "color");
    std::string start = "chromasieve: check=" + std::string(34, 'x') + "... (100006 bytes): not a state; check takes";
    EXPECT_EQ(c.err.rfind(start, 0), 0u) << c.err.substr(0, 200);
    EXPECT_LT(c.err.size(), 300u);
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1);
    filter().destruct(in);
}

TEST(Frei0rParams, NullStringAndNotANumberKeepThePreviousValue)
{
    Frame fg = picture(40, 30, 2);
    f0r_instance_t in = filter().construct(40, 30);
    // Values away from the defaults, so that falling back to a default would show.
    frei0r_set_all(filter(), in, "doit=invert ymin=0.3 eblur=0.2 edgeblur=1");
    const char *none = nullptr;
    double nan = NAN;
    Console c = frei0r_capture([&] {
        // A pointer to a null string, which set_string ignores silently; a null param is dropped
        // by fp_set itself.
        filter().set_param_value(in, &none, frei0r_index(filter(), "doit"));
        filter().set_param_value(in, &nan, frei0r_index(filter(), "ymin"));
        filter().set_param_value(in, &nan, frei0r_index(filter(), "eblur"));
        filter().set_param_value(in, &nan, frei0r_index(filter(), "edgeblur"));
        filter().set_param_value(in, nullptr, frei0r_index(filter(), "ymin"));
        // One past the last of the eighteen rows, and then one before the first: both must be
        // ignored.
        filter().set_param_value(in, &nan, 18);
        filter().set_param_value(in, &nan, -1);
    });
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("ymin: not a number"), std::string::npos) << c.err;
    EXPECT_EQ(get_string(filter(), in, "doit"), "invert");
    EXPECT_DOUBLE_EQ(get_double(filter(), in, "ymin"), 0.3);
    Frame out(40 * 30);
    // Rendering shows that the parameter block kept its values too, not only the copies that are
    // read back.
    filter().update(in, 0, fg.data(), out.data());
    Frame want = reference("doit=invert ymin=0.3 eblur=2 edgeblur=1", fg, nullptr, 40, 30);
    EXPECT_TRUE(out == want) << diff(out, want, 40);
    filter().destruct(in);
}

/* Outside 0..1 a number is taken at the nearer end, and that is said once. */
TEST(Frei0rParams, OutOfRangeNumbersAreClamped)
{
    Frame fg = picture(40, 30, 1);
    f0r_instance_t in = filter().construct(40, 30);
    // erad=7 is taken as 1, which maps to 1 + 4 = 5, and yadj=-1 as 0, its lower bound; the
    // reference below spells out the clamped values in the command's units.
    Console c = frei0r_capture([&] { frei0r_set_all(filter(), in, "ymin=-2 uclip=1.5 erad=7 yadj=-1 edgeblur=3"); });
    EXPECT_NE(c.err.find("ymin: -2 is outside 0..1; using 0"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("erad: 7 is outside 0..1; using 1"), std::string::npos) << c.err;
    EXPECT_DOUBLE_EQ(get_double(filter(), in, "uclip"), 1.0);
    Frame out(40 * 30);
    filter().update(in, 0, fg.data(), out.data());
    Frame want = reference("ymin=0 uclip=1 erad=5 yadj=-1 edgeblur=1", fg, nullptr, 40, 30);
    EXPECT_TRUE(out == want) << diff(out, want, 40);
    filter().destruct(in);
}

/* Every case of the real-host tests, at sizes down to one pixel, odd
 * sizes, and one tall enough for the row-by-row path with edge softening. */
TEST(Frei0rFrames, EveryCaseAtEverySizeMatchesTheEffect)
{
    const int sizes[][2] = {{1, 1}, {1, 7}, {9, 1}, {2, 3}, {7, 5}, {33, 17}, {64, 48}, {97, 131}};
    for (const Case &c : cases())
        for (auto &s : sizes) {
            /* the talk case reports on both sides: kept off the test's log */
            Console quiet = frei0r_capture([&] {
            Frame fg = picture(s[0], s[1], 3), bg = ramp(s[0], s[1]);
            Frame a = keyed(c.fvals, fg, nullptr, s[0], s[1]), b = reference(c.cvals, fg, nullptr, s[0], s[1]);
            EXPECT_TRUE(a == b) << c.name << " filter " << s[0] << "x" << s[1] << ": " << diff(a, b, s[0]);
            a = keyed(c.fvals, fg, &bg, s[0], s[1]), b = reference(c.cvals, fg, &bg, s[0], s[1]);
            EXPECT_TRUE(a == b) << c.name << " mixer " << s[0] << "x" << s[1] << ": " << diff(a, b, s[0]);
            });
            // A case with talk fills both streams, the plug-in's report on standard error and the
            // reference's on standard output; any other case leaves both empty.
            EXPECT_EQ(quiet.out.empty(), quiet.err.empty()) << c.name;
        }
}

/* Hosts may hand the same memory as input and output. */
TEST(Frei0rFrames, InPlaceIsTheSameAsSeparate)
{
    const int sx = 61, sy = 45;
    const char *fv = "dv411=1 edgeblur=1 erad=1 bleed=spill+ tgfact=0.5 check=checker";
    Frame fg = picture(sx, sy, 4), bg = ramp(sx, sy);
    Frame apart = keyed(fv, fg, nullptr, sx, sy), mixed = keyed(fv, fg, &bg, sx, sy);
    for (const Frei0r *f : {&filter(), &mixer()}) {
        f0r_instance_t in = f->construct(sx, sy);
        frei0r_set_all(*f, in, fv);
        Frame frame = fg;
        if (f == &filter()) {
            f->update(in, 0, frame.data(), frame.data());
            EXPECT_TRUE(frame == apart) << diff(frame, apart, sx);
        } else {
            // First the picture to key shares memory with the output, further down the background
            // does; both must match the frame made with separate buffers.
            f->update2(in, 0, bg.data(), frame.data(), nullptr, frame.data());
            EXPECT_TRUE(frame == mixed) << diff(frame, mixed, sx);
            Frame back = bg;
            f->update2(in, 0, back.data(), fg.data(), nullptr, back.data());
            EXPECT_TRUE(back == mixed) << diff(back, mixed, sx);
        }
        f->destruct(in);
    }
}

/* A frame that resets the background (second input asked for, none given)
 * resets nothing the host set: the next frame with one uses it. */
TEST(Frei0rFrames, MixerWithOneInputFallsBackForThatFrameOnly)
{
    const int sx = 30, sy = 20;
    Frame fg = picture(sx, sy, 0), bg = ramp(sx, sy), out(sx * sy);
    f0r_instance_t in = mixer().construct(sx, sy);
    // The one-input call passes no background, so the effect may reset the selector, but only in
    // the copy instance_render gives it.
    mixer().update(in, 0, fg.data(), out.data());
    Frame alone = reference("check=second", fg, nullptr, sx, sy);
    EXPECT_TRUE(out == alone) << diff(out, alone, sx);
    EXPECT_EQ(get_string(mixer(), in, "check"), "second");
    mixer().update2(in, 0, bg.data(), fg.data(), nullptr, out.data());
    Frame both = reference("", fg, &bg, sx, sy);
    EXPECT_TRUE(out == both) << diff(out, both, sx);
    mixer().destruct(in);
}

// instance_new multiplies in 64 bits and takes at most 134217727 pixels: 100000 x 100000 is
// 10000000000, and a side of zero is refused as well.
TEST(Frei0rFrames, SizesTheEffectCannotTakeAreRefused)
{
    for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {100000u, 100000u}, {4294967295u, 2u}}) {
        f0r_instance_t in = nullptr;
        Console c = frei0r_capture([&] { in = filter().construct(w, h); });
        EXPECT_EQ(in, nullptr) << w << "x" << h;
        EXPECT_EQ(c.out, "");
        EXPECT_NE(c.err.find("chromasieve: cannot key frames of " + std::to_string(w) + "x" + std::to_string(h)),
                  std::string::npos)
            << c.err;
    }
    // Destroying the null that a refused size returned must do nothing.
    filter().destruct(nullptr);
}

/* The report goes to standard error, word for word what the effect prints
 * to standard output in the editor; standard output gets nothing. */
TEST(Frei0rConsole, TheReportGoesToStandardError)
{
    const int sx = 50, sy = 40;
    Frame fg = picture(sx, sy, 0), bg = ramp(sx, sy), out(sx * sy);
    // The same text goes to both sides, so it may only hold parameters written alike in both
    // units; eblur would not do.
    const char *settings = "talk=2 dv411=1 edgeblur=1 bleed=spill+ tgfact=0.5 doit=invert";
    for (const Frame *b : std::vector<const Frame *>{nullptr, &bg}) {
        const Frei0r &f = b ? mixer() : filter();
        f0r_instance_t in = f.construct(sx, sy);
        frei0r_set_all(f, in, settings);
        Console c = frei0r_capture([&] {
            if (b)
                f.update2(in, 0, b->data(), fg.data(), nullptr, out.data());
            else
                f.update(in, 0, fg.data(), out.data());
        });
        std::string editor = host_capture([&] { reference(settings, fg, b, sx, sy); });
        EXPECT_EQ(c.out, "");
        // Guards against two empty reports comparing equal.
        EXPECT_GT(editor.size(), 200u);
        EXPECT_EQ(c.err, editor);
        f.destruct(in);
    }
}

/* Nothing in the plug-ins can write to standard output: no reference to
 * stdout or to the calls that write there. */
TEST(Frei0rConsole, NoCallThatWritesToStandardOutput)
{
    for (const char *path : {FREI0R_FILTER, FREI0R_MIXER}) {
        // Lists the symbols the plug-in takes from other libraries, which is where a call to
        // printf would show.
        std::string cmd = std::string("nm -D --undefined-only ") + path;
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string syms;
        char buf[512];
        while (fgets(buf, sizeof buf, p)) syms += buf;
        ASSERT_EQ(pclose(p), 0);
        // The plug-in's allocator calls malloc, so a list without it means that nm's output was
        // not what the test expects.
        ASSERT_NE(syms.find(" malloc"), std::string::npos) << syms;
        // The space in front and the @ of the symbol version behind match whole names: " puts@"
        // does not match " fputs@".
        for (const char *s : {" stdout", " printf", " puts", " putchar", " vprintf", " __printf_chk", " _IO_putc"})
            EXPECT_EQ(syms.find(std::string(s) + "@"), std::string::npos) << path << " uses" << s;
        cmd = std::string("nm -D --defined-only ") + path;
        p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        while (fgets(buf, sizeof buf, p)) {
            std::string line = trim(buf);
            EXPECT_EQ(line.substr(line.rfind(' ') + 1, 4), "f0r_") << path << " exports " << line;
        }
        pclose(p);
    }
}

/* Many instances on many threads at once (MLT makes one per thread), each
 * with its own settings: every frame as when rendered alone. */
TEST(Frei0rThreads, ManyInstancesAtOnce)
{
    const int sx = 72, sy = 56, frames = 6;
    std::vector<Case> all = cases();
    // Two threads for each case: even t runs the filter, odd t the mixer, and t / 2 is the case,
    // so 10 and 11 both run case 5.
    const int n = 2 * (int)all.size();
    Frame bg = ramp(sx, sy);
    std::vector<Frame> input(frames);
    for (int k = 0; k < frames; k++) input[k] = picture(sx, sy, k);
    // got has its full size before the threads start, and each thread writes its own got[t] alone,
    // so no lock is needed.
    std::vector<std::vector<Frame>> want(n, std::vector<Frame>(frames)), got = want;
    // The references are rendered one after another beforehand; host_capture keeps the talk case's
    // report off the log.
    host_capture([&] {
        for (int t = 0; t < n; t++)
            for (int k = 0; k < frames; k++)
                want[t][k] = reference(all[t / 2].cvals, input[k], t % 2 ? &bg : nullptr, sx, sy);
    });
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it.
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            const Frei0r &f = t % 2 ? mixer() : filter();
            f0r_instance_t in = f.construct(sx, sy);
            frei0r_set_all(f, in, all[t / 2].fvals);
            /* talk goes to standard error; the case that asks for it is quiet here */
            frei0r_set(f, in, "talk", "0");
            // One instance renders all the frames in turn, so anything one frame left behind would
            // show in the next.
            for (int k = 0; k < frames; k++) {
                got[t][k].assign((size_t)sx * sy, 0);
                if (t % 2)
                    f.update2(in, k / 25.0, bg.data(), input[k].data(), nullptr, got[t][k].data());
                else
                    f.update(in, k / 25.0, input[k].data(), got[t][k].data());
            }
            f.destruct(in);
        });
    // The frames are compared only when all threads are done writing them.
    for (auto &th : threads) th.join();
    for (int t = 0; t < n; t++)
        for (int k = 0; k < frames; k++)
            EXPECT_TRUE(got[t][k] == want[t][k]) << all[t / 2].name << (t % 2 ? " mixer" : " filter") << " frame " << k
                                                 << ": " << diff(got[t][k], want[t][k], sx);
}
