/* real_quality: how close the key comes to the true alpha of real
 * photographed subjects, laid over green backings of known colour.
 *
 * The subjects are those of a public alpha-matting benchmark, read from
 * their folder (../shared/real-mattes beside the project; never copied
 * into it): subjectNN_colour.png holds the subject's own colours F (8-bit
 * sRGB), subjectNN_alpha.png its true alpha a (8-bit grey, a = v / 255).
 * For each subject and each backing of the recipe table below the shot is
 * I = F a + B (1 - a) + noise, in 8-bit sRGB values as floats, rounded to
 * bytes; the noise comes from a generator seeded by the subject and the
 * backing, so every run makes the same shots to the bit.
 *
 * Each shot is keyed by the ways of the methods table (the plug-in through
 * the stand-in host, composite display over nothing, its alpha read back;
 * ffmpeg's chromakey filter on the shot written as PNG) and scored by
 *   SAD = sum over the frame of |alpha - true alpha| / 1000,
 * as matting benchmarks report it. It prints a Markdown table per
 * backing (one row per subject, one column per method, and the mean), the
 * means per backing, and the worst shot per method.
 *
 *   real_quality [--subjects DIR] [--only 01,05] [--backings LIST] [--methods LIST]
 *                [--scale S] [--jobs N] [--detail] [--save DIR] [--plugin PATH] [--ffmpeg PATH]
 *                [--expect METHOD=SAD ...] [--tolerance T]
 *
 * --only picks subjects by name or number, --backings and --methods by the
 * names of their tables below, --scale shrinks the subjects (area average)
 * before the shots are made, --jobs keys that many shots at once (4),
 * --detail adds per shot the boxes and the shares of pure backing kept and
 * pure subject lost (running the methods it reports on), --save writes
 * every shot into DIR as PNG, and each method's matte beside it as
 * SHOT_METHOD.png (outside the project: the shots are the benchmark's
 * pictures).
 *
 * With --expect the mean SAD of each named method over the shots run must
 * lie within T (a share, default 0.15) of the figure given, else the exit
 * code is 1: the regression test's check. Without the subjects' folder it
 * exits with 77 (skipped) and one line saying so.
 *
 *   real_quality --motion [--motion-frames N] [--motion-shift DX,DY] [--temporal reach=R,grain=G]
 *                [--expect-still] [the options above]
 *
 * --motion makes moving clips instead: each subject moved DX px right and
 * DY px down per frame (0.6, 0.25) for N frames (12), over the uneven
 * backing unless --backings names others, fresh noise in every frame; each
 * method finds its box or setting on the first frame and keys every frame
 * with it; auto-steady steadies each frame from the clip's frames within
 * reach (--temporal, as the command's option reads it; fewer at the
 * clip's ends) and keys it as auto does, with the key auto finds on the
 * first frame steadied. Per clip it reports the mean SAD over the frames, the temporal
 * error (sum of |(alpha_t - alpha_t-1) - (true_t - true_t-1)| / 1000, mean
 * over the frame pairs) and the time keying a frame takes. --expect-still,
 * for a still subject (--motion-shift 0,0), exits with 1 unless the truth
 * holds still and every matte that does not know it moves with the noise. */
#include <dirent.h>
#include <math.h>
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "key_at_box.h"
#include "render/render.h"
#include "settings/settings.h"
#include "shots/shots.h"
#include "steady.h"

namespace {

/* ---- the backings ---------------------------------------------------------- */

enum Light { LIGHT_EVEN, LIGHT_DIAGONAL, LIGHT_FALLOFF, LIGHT_SHADOW_BAND, LIGHT_VIGNETTE };

/* One backing: its nominal sRGB colour (what ffmpeg is told to key), how
 * it is lit across the frame, the noise of the camera, and the share of
 * the backing's light thrown onto the subject's rim (spill). */
struct Backing {
    const char *name;
    float r, g, b;   /* nominal colour, 0..255 */
    Light light;     /* even; gain 1 + 0.2 (x + y); gain 1 - 0.35 (y + 0.5); 0.6 in a
                        hard-edged band 0.1 < x - y / 2 < 0.3; 1 - 0.9 (x^2 + y^2) */
    float sigma;     /* Gaussian noise per channel, in 1/255 */
    float spill;     /* backing light added to the subject near its edge */
    const char *what; /* one line for the table's heading */
};

/* studio and uneven are the shots the keyer's defaults and suggest were
 * judged on (the sample generator's green, even and uneven); the next three
 * are screens it was not tuned on; the soft matte's settings were chosen
 * on those five, and the last three were added after, to be measured and
 * not tuned on: a cast shadow with a hard edge, heavy grain, a teal screen
 * darkening to its corners. */
const Backing backings[] = {
    {"studio", 40, 170, 70, LIGHT_EVEN, 2, 0, "sRGB (40, 170, 70), even, noise 2/255"},
    {"uneven", 40, 170, 70, LIGHT_DIAGONAL, 4, 0, "sRGB (40, 170, 70) x (1 + 0.2 (x + y)), noise 4/255"},
    {"yellow-green", 130, 215, 60, LIGHT_EVEN, 2, 0, "sRGB (130, 215, 60), a bright yellow-green screen, noise 2/255"},
    {"dark-falloff", 25, 120, 95, LIGHT_FALLOFF, 3, 0,
     "sRGB (25, 120, 95), a darker blue-green, light falling to 65 % at the bottom, noise 3/255"},
    {"spill", 40, 170, 70, LIGHT_EVEN, 2, 0.25f,
     "sRGB (40, 170, 70), even, noise 2/255, a quarter of the backing's light added to the subject's rim"},
    {"shadow-band", 40, 170, 70, LIGHT_SHADOW_BAND, 2, 0,
     "sRGB (40, 170, 70), a hard-edged shadow band at 60 % across the frame, noise 2/255"},
    {"grainy", 60, 190, 100, LIGHT_EVEN, 6, 0, "sRGB (60, 190, 100), even, heavy noise 6/255"},
    {"teal-vignette", 20, 150, 130, LIGHT_VIGNETTE, 3, 0,
     "sRGB (20, 150, 130), a teal screen falling to 55 % in the corners, noise 3/255"},
};
const int nbackings = sizeof backings / sizeof backings[0];

/* ---- the methods ----------------------------------------------------------- */

enum Method {
    M_DEFAULTS, M_SUGGEST, M_SUGGEST_REFINE, M_AUTO, M_AUTO_STEADY, M_FFMPEG, M_BEST, M_BEST_REFINE, M_FFMPEG_BEST,
    M_COUNT
};

struct MethodRow {
    const char *name;
    bool truth;     /* a reference: knows the true alpha */
    bool exists;    /* false: a column kept for a method not written yet */
    const char *what;
};

const MethodRow methods[M_COUNT] = {
    {"defaults", false, true, "the plug-in's table's defaults"},
    {"suggest", false, true, "the box `suggest` proposes from the shot"},
    {"suggest+refine", false, true, "that box, then --refine (its defaults)"},
    {"auto", false, true, "--auto: suggest's box, then the soft matte at the grain it measures"},
    {"auto-steady", false, true,
     "each frame steadied from its neighbours in the clip (the temporal steadying's defaults), keyed by "
     "--auto's key found on the first frame steadied (moving clips only)"},
    {"ffmpeg", false, true, "ffmpeg chromakey, the backing's nominal colour, similarity 0.1, blend 0.1"},
    {"best", true, true, "the box of least SAD against the truth (reference)"},
    {"best+refine", true, true, "that box, then --refine (reference)"},
    {"ffmpeg-best", true, true, "ffmpeg chromakey at the similarity and blend of least SAD (reference)"},
};

/* The grid ffmpeg's best setting is taken from. */
const float ffmpeg_similarities[] = {0.02f, 0.04f, 0.06f, 0.08f, 0.1f, 0.13f, 0.17f, 0.22f, 0.3f};
const float ffmpeg_blends[] = {0.0f, 0.03f, 0.06f, 0.1f, 0.15f, 0.25f};

/* ---- subjects and shots ------------------------------------------------------ */

/* Reads an 8-bit PNG as RGBA bytes through libpng (grey expanded, no
 * alpha opaque): the bench reads and writes its few PNG files itself
 * rather than through the command's image module. */
bool png_read(const std::string &path, Picture *pic, std::string *err)
{
    png_image im;
    memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&im, path.c_str())) {
        *err = "cannot read " + path + ": " + im.message;
        return false;
    }
    im.format = PNG_FORMAT_RGBA;
    pic->sx = (int)im.width, pic->sy = (int)im.height;
    pic->bytes.assign(PNG_IMAGE_SIZE(im), 0);
    if (!png_image_finish_read(&im, nullptr, pic->bytes.data(), 0, nullptr)) {
        *err = "cannot read " + path + ": " + im.message;
        png_image_free(&im);
        return false;
    }
    return true;
}

bool png_write_rgb(const std::string &path, const Picture &pic, std::string *err)
{
    png_image im;
    memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    im.width = (png_uint_32)pic.sx, im.height = (png_uint_32)pic.sy;
    im.format = PNG_FORMAT_RGBA;
    /* the shots are opaque: write RGB, as a camera's frame would be */
    std::vector<unsigned char> rgb((size_t)3 * pic.sx * pic.sy);
    for (size_t i = 0; i < rgb.size() / 3; i++)
        for (int c = 0; c < 3; c++) rgb[3 * i + c] = pic.bytes[4 * i + c];
    im.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&im, path.c_str(), 0, rgb.data(), 0, nullptr)) {
        *err = "cannot write " + path + ": " + im.message;
        return false;
    }
    return true;
}

/* Writes a matte (0..1 per pixel) as an 8-bit grey PNG. */
bool png_write_matte(const std::string &path, int sx, int sy, const std::vector<float> &a, std::string *err)
{
    png_image im;
    memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    im.width = (png_uint_32)sx, im.height = (png_uint_32)sy;
    im.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> grey(a.size());
    for (size_t i = 0; i < a.size(); i++) grey[i] = (unsigned char)lrintf(std::min(std::max(a[i], 0.0f), 1.0f) * 255.0f);
    if (!png_image_write_to_file(&im, path.c_str(), 0, grey.data(), 0, nullptr)) {
        *err = "cannot write " + path + ": " + im.message;
        return false;
    }
    return true;
}

struct Subject {
    std::string name; /* "subject01" */
    int sx = 0, sy = 0;
    std::vector<float> fa;    /* F a, 3 per pixel, 0..255 */
    std::vector<float> alpha; /* 0..1 */
};

/* Area average of an RGB and an alpha plane down to sx x sy. */
void shrink(const Subject &in, int sx, int sy, Subject *out)
{
    out->sx = sx, out->sy = sy;
    out->fa.assign((size_t)3 * sx * sy, 0.0f);
    out->alpha.assign((size_t)sx * sy, 0.0f);
    for (int oy = 0; oy < sy; oy++) {
        int y0 = (int)((long)oy * in.sy / sy), y1 = std::max(y0 + 1, (int)((long)(oy + 1) * in.sy / sy));
        for (int ox = 0; ox < sx; ox++) {
            int x0 = (int)((long)ox * in.sx / sx), x1 = std::max(x0 + 1, (int)((long)(ox + 1) * in.sx / sx));
            double s[4] = {0, 0, 0, 0};
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++) {
                    size_t i = (size_t)y * in.sx + x;
                    for (int c = 0; c < 3; c++) s[c] += in.fa[3 * i + c];
                    s[3] += in.alpha[i];
                }
            double n = (double)(y1 - y0) * (x1 - x0);
            size_t o = (size_t)oy * sx + ox;
            for (int c = 0; c < 3; c++) out->fa[3 * o + c] = (float)(s[c] / n);
            out->alpha[o] = (float)(s[3] / n);
        }
    }
}

bool read_subject(const std::string &dir, const std::string &name, double scale, Subject *out, std::string *err)
{
    Picture colour, alpha;
    if (!png_read(dir + "/" + name + "_colour.png", &colour, err) ||
        !png_read(dir + "/" + name + "_alpha.png", &alpha, err))
        return false;
    if (colour.sx != alpha.sx || colour.sy != alpha.sy) {
        *err = name + ": the colour and the alpha differ in size";
        return false;
    }
    Subject full;
    full.name = name, full.sx = colour.sx, full.sy = colour.sy;
    size_t n = (size_t)full.sx * full.sy;
    full.fa.resize(3 * n), full.alpha.resize(n);
    for (size_t i = 0; i < n; i++) {
        float a = alpha.bytes[4 * i] / 255.0f;
        full.alpha[i] = a;
        for (int c = 0; c < 3; c++) full.fa[3 * i + c] = colour.bytes[4 * i + c] * a;
    }
    if (scale >= 1.0) {
        *out = std::move(full);
        return true;
    }
    int sx = std::max(1, (int)lround(full.sx * scale)), sy = std::max(1, (int)lround(full.sy * scale));
    shrink(full, sx, sy, out);
    out->name = name;
    return true;
}

/* splitmix64: a small generator whose sequence is fixed by its seed on
 * every machine, with Box-Muller for the Gaussian. */
struct Noise {
    uint64_t state;
    bool have = false;
    double spare = 0;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return ((next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    double gauss()
    {
        if (have) return have = false, spare;
        double r = sqrt(-2.0 * log(uniform())), t = 2.0 * M_PI * uniform();
        spare = r * sin(t), have = true;
        return r * cos(t);
    }
};

/* The mean alpha of the (2R+1)^2 window round each pixel, by a summed-area
 * table: how far inside the subject a pixel is, for the spill. */
std::vector<float> window_mean(const std::vector<float> &a, int sx, int sy, int r)
{
    std::vector<double> sat((size_t)(sx + 1) * (sy + 1), 0.0);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++)
            sat[(size_t)(y + 1) * (sx + 1) + x + 1] = a[(size_t)y * sx + x] + sat[(size_t)y * (sx + 1) + x + 1] +
                                                      sat[(size_t)(y + 1) * (sx + 1) + x] -
                                                      sat[(size_t)y * (sx + 1) + x];
    std::vector<float> m(a.size());
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            int x0 = std::max(0, x - r), x1 = std::min(sx, x + r + 1), y0 = std::max(0, y - r),
                y1 = std::min(sy, y + r + 1);
            double s = sat[(size_t)y1 * (sx + 1) + x1] - sat[(size_t)y0 * (sx + 1) + x1] -
                       sat[(size_t)y1 * (sx + 1) + x0] + sat[(size_t)y0 * (sx + 1) + x0];
            m[(size_t)y * sx + x] = (float)(s / ((double)(x1 - x0) * (y1 - y0)));
        }
    return m;
}

/* The shot of a subject over a backing: RGBA bytes, opaque. */
Picture make_shot(const Subject &s, const Backing &bk, uint64_t seed)
{
    Picture p;
    p.sx = s.sx, p.sy = s.sy;
    size_t n = (size_t)s.sx * s.sy;
    p.bytes.resize(4 * n);
    Noise noise{seed};
    std::vector<float> inside;
    if (bk.spill > 0) inside = window_mean(s.alpha, s.sx, s.sy, 8);
    const float nominal[3] = {bk.r, bk.g, bk.b};
    for (int y = 0; y < s.sy; y++) {
        float fy = s.sy > 1 ? (float)y / (s.sy - 1) - 0.5f : 0.0f;
        for (int x = 0; x < s.sx; x++) {
            float fx = s.sx > 1 ? (float)x / (s.sx - 1) - 0.5f : 0.0f;
            float band = fx - 0.5f * fy;
            float gain = bk.light == LIGHT_DIAGONAL      ? 1.0f + 0.2f * (fx + fy)
                         : bk.light == LIGHT_FALLOFF     ? 1.0f - 0.35f * (fy + 0.5f)
                         : bk.light == LIGHT_SHADOW_BAND ? (band > 0.1f && band < 0.3f ? 0.6f : 1.0f)
                         : bk.light == LIGHT_VIGNETTE    ? 1.0f - 0.9f * (fx * fx + fy * fy)
                                                         : 1.0f;
            size_t i = (size_t)y * s.sx + x;
            float a = s.alpha[i];
            /* spill: the backing's light on the subject's own colour, most
             * at the edge (where the window round it is half backing) */
            float w = bk.spill > 0 && a > 0 ? bk.spill * (1.0f - inside[i]) : 0.0f;
            for (int c = 0; c < 3; c++) {
                float back = nominal[c] * gain;
                float fa = s.fa[3 * i + c] + w * back * a;
                if (a > 0) fa = std::min(fa, 255.0f * a);
                float v = fa + back * (1.0f - a) + (float)(bk.sigma * noise.gauss());
                p.bytes[4 * i + c] = (unsigned char)std::max(0.0f, std::min(255.0f, roundf(v)));
            }
            p.bytes[4 * i + 3] = 255;
        }
    }
    return p;
}

double sad(const std::vector<float> &alpha, const std::vector<float> &truth)
{
    double s = 0;
    for (size_t i = 0; i < truth.size(); i++) s += fabs((double)alpha[i] - truth[i]);
    return s / 1000.0;
}

/* ---- the plug-in's key ----------------------------------------------------------- */

/* Keys the shot at the box (composite display over nothing, talk 0),
 * refined or not, and gives the output's alpha. */
std::vector<float> plugin_alpha(const HostPlugin &plug, const Picture &shot, const KeyBox &box, bool refine,
                                const RefineSettings &how = RefineSettings())
{
    std::vector<unsigned char> out = key_at_box(plug, shot, box);
    if (refine) refine_keyed(how, shot.sx, shot.sy, false, shot.bytes.data(), nullptr, nullptr, out.data());
    std::vector<float> a((size_t)shot.sx * shot.sy);
    for (size_t i = 0; i < a.size(); i++) a[i] = out[4 * i + 3] / 255.0f;
    return a;
}

/* The hard key's SAD at a box, from the plug-in's own test of the box. */
double box_sad(const YuvShot &s, const std::vector<float> &t, const KeyBox &b)
{
    double e = 0;
    for (size_t i = 0; i < t.size(); i++)
        e += (!s.skip[i] && box_removes(b, s.y[i], s.u[i], s.v[i])) ? t[i] : 1.0f - t[i];
    return e / 1000.0;
}

float &bound(KeyBox &b, int k) { return k == 0 ? b.ymin : k == 1 ? b.ymax : k == 2 ? b.uclip : b.vclip; }

/* The bound's steps, k / 1000 as "%.3f" writes and the command reads them. */
const std::vector<float> &steps()
{
    static const std::vector<float> v = [] {
        std::vector<float> s(1001);
        for (int k = 0; k <= 1000; k++) s[k] = strtof(std::to_string(k / 1000.0).c_str(), nullptr);
        return s;
    }();
    return v;
}

/* Sets bound k to the step of least SAD, the other three held: a pixel
 * that passes them is removed for a range of the bound's steps (above its
 * Y for ymin, below its value for the others), so one pass over the
 * pixels and a running sum over the steps give every step's SAD. */
void line_search(const YuvShot &s, const std::vector<float> &t, KeyBox *b, int k)
{
    const std::vector<float> &st = steps();
    std::vector<double> d(st.size() + 1, 0.0);
    for (size_t i = 0; i < t.size(); i++) {
        if (s.skip[i]) continue;
        KeyBox o = *b;
        bound(o, k) = k == 0 ? -1.0f : 2.0f; /* that bound open */
        if (!box_removes(o, s.y[i], s.u[i], s.v[i])) continue;
        float x = k == 0 ? s.y[i] : k == 1 ? s.y[i] : k == 2 ? s.u[i] : s.v[i];
        double gain = 2.0 * t[i] - 1.0; /* removing it instead of keeping it */
        if (k == 0) {
            /* removed while step < x: steps 0 .. j-1 */
            size_t j = std::lower_bound(st.begin(), st.end(), x) - st.begin();
            d[0] += gain, d[j] -= gain;
        } else {
            /* removed while step > x: steps m .. 1000 */
            size_t m = std::upper_bound(st.begin(), st.end(), x) - st.begin();
            d[m] += gain;
        }
    }
    double run = 0, least = 0;
    int best = -1;
    for (size_t j = 0; j < st.size(); j++) {
        run += d[j];
        if (best < 0 || run < least - 1e-9) least = run, best = (int)j;
    }
    bound(*b, k) = st[best];
}

/* Coarse to fine: a grid over the four bounds and the given starts, then
 * exact line searches one bound at a time from the three best until none
 * gains. */
KeyBox best_box(const YuvShot &s, const std::vector<float> &t, const std::vector<KeyBox> &starts)
{
    std::vector<std::pair<double, KeyBox>> tried;
    for (const KeyBox &b : starts) tried.push_back({box_sad(s, t, b), b});
    for (float ymin : {0.0f, 0.1f, 0.2f})
        for (float ymax : {0.5f, 0.75f, 1.0f})
            for (float u : {0.4f, 0.45f, 0.5f, 0.55f})
                for (float v : {0.4f, 0.45f, 0.5f, 0.55f}) {
                    KeyBox b;
                    b.ymin = ymin, b.ymax = ymax, b.uclip = u, b.vclip = v;
                    tried.push_back({box_sad(s, t, b), b});
                }
    std::sort(tried.begin(), tried.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    KeyBox best = tried[0].second;
    double least = tried[0].first;
    for (size_t n = 0; n < std::min<size_t>(3, tried.size()); n++) {
        KeyBox b = tried[n].second;
        double cost = box_sad(s, t, b);
        for (int round = 0; round < 12; round++) {
            for (int k : {2, 3, 0, 1}) line_search(s, t, &b, k);
            double c = box_sad(s, t, b);
            if (c >= cost - 1e-9) break;
            cost = c;
        }
        cost = box_sad(s, t, b);
        if (cost < least) least = cost, best = b;
    }
    return best;
}

/* ---- ffmpeg ------------------------------------------------------------------------- */

struct Setting {
    float similarity, blend;
};

/* Keys the shot (written as PNG into `dir`) with ffmpeg's chromakey at
 * each setting in one run (the frame split, keyed, stacked), and gives
 * each setting's alpha; empty when ffmpeg fails. The frame is taken to
 * 4:4:4 first, so that chroma is not halved before the key, and ffmpeg
 * runs on one thread: its sliced conversions then give the same bits
 * whatever the number of cores. */
std::vector<std::vector<float>> ffmpeg_alphas(const std::string &ffmpeg, const std::string &dir, const Picture &shot,
                                              const Backing &bk, const std::vector<Setting> &settings)
{
    std::vector<std::vector<float>> out;
    std::string png = dir + "/shot.png", err;
    if (!png_write_rgb(png, shot, &err)) {
        fprintf(stderr, "real_quality: %s\n", err.c_str());
        return out;
    }
    char colour[16];
    snprintf(colour, sizeof colour, "0x%02X%02X%02X", (int)bk.r, (int)bk.g, (int)bk.b);
    size_t n = settings.size();
    std::string graph = "[0:v]format=yuva444p";
    if (n > 1) {
        graph += ",split=" + std::to_string(n);
        for (size_t i = 0; i < n; i++) graph += "[s" + std::to_string(i) + "]";
        graph += ";";
    }
    for (size_t i = 0; i < n; i++) {
        char f[96];
        snprintf(f, sizeof f, "chromakey=color=%s:similarity=%g:blend=%g", colour, settings[i].similarity,
                 settings[i].blend);
        if (n > 1) graph += "[s" + std::to_string(i) + "]" + f + "[k" + std::to_string(i) + "];";
        else graph += std::string(",") + f;
    }
    if (n > 1) {
        for (size_t i = 0; i < n; i++) graph += "[k" + std::to_string(i) + "]";
        graph += "vstack=inputs=" + std::to_string(n);
    }
    graph += ",format=rgba";
    std::string cmd = "'" + ffmpeg + "' -nostdin -v error -threads 1 -filter_complex_threads 1 -i '" + png +
                      "' -filter_complex '" + graph + "' -frames:v 1 -f rawvideo -pix_fmt rgba - 2>'" + dir + "/ffmpeg.log'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    size_t frame = (size_t)shot.sx * shot.sy;
    std::vector<unsigned char> raw(4 * frame * n);
    size_t got = fread(raw.data(), 1, raw.size(), p);
    int rc = pclose(p);
    if (rc != 0 || got != raw.size()) {
        /* its own first line of error, the log being removed at the end */
        char line[512] = "";
        if (FILE *log = fopen((dir + "/ffmpeg.log").c_str(), "r")) {
            if (!fgets(line, sizeof line, log)) line[0] = 0;
            fclose(log);
        }
        line[strcspn(line, "\n")] = 0;
        fprintf(stderr, "real_quality: %s could not key the shot%s%s\n", ffmpeg.c_str(), line[0] ? ": " : "", line);
        return out;
    }
    out.resize(n);
    for (size_t k = 0; k < n; k++) {
        out[k].resize(frame);
        for (size_t i = 0; i < frame; i++) out[k][i] = raw[4 * (k * frame + i) + 3] / 255.0f;
    }
    return out;
}

/* ---- one shot ------------------------------------------------------------------------ */

struct Result {
    bool ran[M_COUNT] = {};
    double sad[M_COUNT] = {};
    /* for --detail */
    Suggestion suggested;
    KeyBox best;
    Setting ffmpeg_best{0, 0};
    double backing_kept[M_COUNT] = {}, subject_lost[M_COUNT] = {};
    double over[M_COUNT] = {}; /* the SAD where alpha > true alpha: backing kept */
};

struct Options {
    std::string subjects = CHROMASIEVE_REAL_MATTES;
    std::vector<std::string> only;
    std::vector<int> backings;
    bool method[M_COUNT] = {};
    double scale = 1.0;
    int jobs = 4;
    bool detail = false;
    std::string plugin = CHROMASIEVE_PLUGIN;
    std::string ffmpeg = "ffmpeg";
    std::string save; /* a folder to write each shot into as PNG, to look at */
    std::vector<std::pair<int, double>> expect;
    double tolerance = 0.15;
    /* --motion: moving clips instead of still shots */
    bool motion = false;
    int motion_frames = 12;
    double shift_x = 0.6, shift_y = 0.25; /* the subject's motion per frame, in pixels */
    TemporalSettings temporal;            /* auto-steady's steadying (--temporal) */
    bool expect_still = false;
};

/* The share of the pure backing (true alpha 0) the key leaves at all and
 * of the pure subject (true alpha 1) it takes at all. */
void shares(const std::vector<float> &a, const std::vector<float> &t, double *kept, double *lost)
{
    double nb = 0, kb = 0, ns = 0, ls = 0;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] <= 0.0f) nb++, kb += a[i] > 0.0f;
        else if (t[i] >= 1.0f) ns++, ls += a[i] < 1.0f;
    }
    *kept = nb ? kb / nb : 0, *lost = ns ? ls / ns : 0;
}

bool run_shot(const HostPlugin &plug, const Options &o, const Subject &s, int bi, const std::string &dir, Result *r)
{
    const Backing &bk = backings[bi];
    /* seeded by the subject's and the backing's names, so that a shot is
     * the same whichever others are run with it */
    uint64_t seed = 1469598103934665603ull;
    for (const char *c : {s.name.c_str(), "/", bk.name})
        for (; *c; c++) seed = (seed ^ (unsigned char)*c) * 1099511628211ull;
    Picture shot = make_shot(s, bk, seed);
    const std::vector<float> &t = s.alpha;
    std::string err;
    if (!o.save.empty() && !png_write_rgb(o.save + "/" + s.name + "_" + bk.name + ".png", shot, &err))
        fprintf(stderr, "real_quality: %s\n", err.c_str());
    auto put = [&](int m, const std::vector<float> &a) {
        r->ran[m] = true, r->sad[m] = sad(a, t);
        if (!o.save.empty() &&
            !png_write_matte(o.save + "/" + s.name + "_" + bk.name + "_" + methods[m].name + ".png", shot.sx, shot.sy, a, &err))
            fprintf(stderr, "real_quality: %s\n", err.c_str());
        shares(a, t, &r->backing_kept[m], &r->subject_lost[m]);
        for (size_t i = 0; i < t.size(); i++) r->over[m] += std::max(0.0, (double)a[i] - t[i]) / 1000.0;
    };
    if (o.method[M_DEFAULTS]) put(M_DEFAULTS, plugin_alpha(plug, shot, key_box_defaults(&plug), false));
    bool need_yuv = o.method[M_SUGGEST] || o.method[M_SUGGEST_REFINE] || o.method[M_BEST] || o.method[M_BEST_REFINE];
    YuvShot yuv;
    if (need_yuv) {
        if (!yuv_shot(&plug, shot, &yuv, &err) || !suggest_box(yuv, {}, &r->suggested, &err)) {
            fprintf(stderr, "real_quality: %s: %s\n", s.name.c_str(), err.c_str());
            return false;
        }
    }
    if (o.method[M_SUGGEST]) put(M_SUGGEST, plugin_alpha(plug, shot, r->suggested.box, false));
    if (o.method[M_SUGGEST_REFINE]) put(M_SUGGEST_REFINE, plugin_alpha(plug, shot, r->suggested.box, true));
    if (o.method[M_AUTO]) {
        AutoKey ak;
        if (!auto_key(&plug, shot, &ak, &err)) {
            fprintf(stderr, "real_quality: %s: --auto: %s\n", s.name.c_str(), err.c_str());
            return false;
        }
        put(M_AUTO, plugin_alpha(plug, shot, ak.suggested.box, true, ak.refine));
    }
    if (o.method[M_BEST] || o.method[M_BEST_REFINE]) {
        r->best = best_box(yuv, t, {key_box_defaults(&plug), r->suggested.box});
        if (o.method[M_BEST]) put(M_BEST, plugin_alpha(plug, shot, r->best, false));
        if (o.method[M_BEST_REFINE]) put(M_BEST_REFINE, plugin_alpha(plug, shot, r->best, true));
    }
    if (o.method[M_FFMPEG] || o.method[M_FFMPEG_BEST]) {
        std::vector<Setting> settings;
        if (o.method[M_FFMPEG]) settings.push_back({0.1f, 0.1f});
        if (o.method[M_FFMPEG_BEST])
            for (float sim : ffmpeg_similarities)
                for (float bl : ffmpeg_blends) settings.push_back({sim, bl});
        std::vector<std::vector<float>> a = ffmpeg_alphas(o.ffmpeg, dir, shot, bk, settings);
        if (a.empty()) return false;
        size_t k = 0;
        if (o.method[M_FFMPEG]) put(M_FFMPEG, a[k++]);
        if (o.method[M_FFMPEG_BEST]) {
            size_t best = k;
            double least = 1e300;
            for (size_t j = k; j < a.size(); j++) {
                double e = sad(a[j], t);
                if (e < least) least = e, best = j;
            }
            r->ffmpeg_best = settings[best];
            put(M_FFMPEG_BEST, a[best]);
        }
    }
    return true;
}

/* ---- moving clips (--motion) ------------------------------------------------------------ */

/* The subject moved by (dx, dy) pixels, right and down: each output pixel
 * is the bilinear blend of the four input pixels round (x - dx, y - dy),
 * of the premultiplied colour F a and of a alike, the input's border
 * pixels repeated beyond its edges (so that a subject cut by the frame's
 * edge stays cut there rather than gaining an edge of its own). For a
 * shift the bilinear weights are the areas the moved pixel covers of its
 * four neighbours, so this is also the area-exact resampling. */
void shift_subject(const Subject &in, double dx, double dy, Subject *out)
{
    out->name = in.name, out->sx = in.sx, out->sy = in.sy;
    out->fa.resize(in.fa.size()), out->alpha.resize(in.alpha.size());
    int ix = (int)floor(dx), iy = (int)floor(dy);
    float fx = (float)(dx - ix), fy = (float)(dy - iy);
    /* the weights of (x - ix, y - iy), one to the left, one above, both */
    const float w[4] = {(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy};
    auto clampx = [&](int x) { return std::min(std::max(x, 0), in.sx - 1); };
    auto clampy = [&](int y) { return std::min(std::max(y, 0), in.sy - 1); };
    for (int y = 0; y < in.sy; y++) {
        int y0 = clampy(y - iy), y1 = clampy(y - iy - 1);
        for (int x = 0; x < in.sx; x++) {
            int x0 = clampx(x - ix), x1 = clampx(x - ix - 1);
            const size_t at[4] = {(size_t)y0 * in.sx + x0, (size_t)y0 * in.sx + x1, (size_t)y1 * in.sx + x0,
                                  (size_t)y1 * in.sx + x1};
            size_t o = (size_t)y * in.sx + x;
            float a = 0;
            for (int k = 0; k < 4; k++) a += w[k] * in.alpha[at[k]];
            out->alpha[o] = a;
            for (int c = 0; c < 3; c++) {
                float v = 0;
                for (int k = 0; k < 4; k++) v += w[k] * in.fa[3 * at[k] + c];
                out->fa[3 * o + c] = v;
            }
        }
    }
}

/* Sum over the frame of |(a - a_prev) - (t - t_prev)| / 1000: how much
 * more (or less) the matte changed between two frames than the truth. */
double temporal_error(const std::vector<float> &a, const std::vector<float> &a_prev, const std::vector<float> &t,
                      const std::vector<float> &t_prev)
{
    double s = 0;
    for (size_t i = 0; i < t.size(); i++) s += fabs(((double)a[i] - a_prev[i]) - ((double)t[i] - t_prev[i]));
    return s / 1000.0;
}

struct ClipResult {
    bool ran[M_COUNT] = {};
    double sad[M_COUNT] = {};      /* mean over the frames */
    double temporal[M_COUNT] = {}; /* mean over the frame pairs */
    double ms[M_COUNT] = {};       /* keying, mean per frame */
    double setup_ms[M_COUNT] = {}; /* the search on the first frame */
    double truth_change = 0;       /* sum |T_t - T_(t-1)| / 1000, mean over the frame pairs */
};

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/* Frame f of the clip steadied from the clip's frames within reach (fewer
 * at its ends). */
Picture steady_at(const Options &o, const std::vector<Picture> &shots, int f)
{
    int n = (int)shots.size();
    int first = std::max(0, f - o.temporal.reach), last = std::min(n - 1, f + o.temporal.reach);
    std::vector<const unsigned char *> near;
    for (int j = first; j <= last; j++) near.push_back(shots[j].bytes.data());
    Picture steadied = shots[f];
    steady_frame_bytes(o.temporal, steadied.sx, steadied.sy, near.data(), (int)near.size(), f - first,
                       steadied.bytes.data());
    return steadied;
}

/* One clip: the subject moving over the backing for o.motion_frames
 * frames, fresh noise in each, keyed frame by frame by every method with
 * the settings each finds on the first frame held for all of them. */
bool run_clip(const HostPlugin &plug, const Options &o, const Subject &still, int bi, const std::string &dir,
              ClipResult *r)
{
    using clock = std::chrono::steady_clock;
    const Backing &bk = backings[bi];
    const int n = o.motion_frames;
    std::string err;
    KeyBox suggested, best;
    AutoKey ak, ak_steady;
    Setting ffmpeg_best{0, 0};
    std::vector<std::vector<float>> prev(M_COUNT);
    std::vector<float> prev_truth;
    double frames_timed[M_COUNT] = {};
    /* the clip's frames and their truths, made first: the steadied key
     * reads each frame's neighbours */
    std::vector<Picture> shots(n);
    std::vector<std::vector<float>> truths(n);
    for (int f = 0; f < n; f++) {
        Subject s;
        shift_subject(still, f * o.shift_x, f * o.shift_y, &s);
        /* seeded by the subject, the backing and the frame: the same clip
         * whichever others are run with it and at any --jobs */
        uint64_t seed = 1469598103934665603ull;
        std::string frame = std::to_string(f);
        for (const char *c : {s.name.c_str(), "/", bk.name, "/", frame.c_str()})
            for (; *c; c++) seed = (seed ^ (unsigned char)*c) * 1099511628211ull;
        shots[f] = make_shot(s, bk, seed);
        truths[f] = std::move(s.alpha);
    }
    for (int f = 0; f < n; f++) {
        const Subject &s = still;
        const Picture &shot = shots[f];
        const std::vector<float> &t = truths[f];

        if (f == 0) {
            /* what each method finds on the first frame, held for the clip */
            bool need_yuv = o.method[M_SUGGEST] || o.method[M_SUGGEST_REFINE] || o.method[M_BEST] ||
                            o.method[M_BEST_REFINE];
            YuvShot yuv;
            if (need_yuv) {
                clock::time_point t0 = clock::now();
                Suggestion sg;
                if (!yuv_shot(&plug, shot, &yuv, &err) || !suggest_box(yuv, {}, &sg, &err)) {
                    fprintf(stderr, "real_quality: %s: %s\n", s.name.c_str(), err.c_str());
                    return false;
                }
                suggested = sg.box;
                r->setup_ms[M_SUGGEST] = r->setup_ms[M_SUGGEST_REFINE] = ms_since(t0);
            }
            if (o.method[M_AUTO] || o.method[M_AUTO_STEADY]) {
                clock::time_point t0 = clock::now();
                if (!auto_key(&plug, shot, &ak, &err)) {
                    fprintf(stderr, "real_quality: %s: --auto: %s\n", s.name.c_str(), err.c_str());
                    return false;
                }
                r->setup_ms[M_AUTO] = ms_since(t0);
            }
            if (o.method[M_AUTO_STEADY]) {
                /* --auto's key found on the first frame steadied: the soft
                 * matte's grain is then the steadied frames' own, which is
                 * what it keys */
                clock::time_point t0 = clock::now();
                Picture steadied = steady_at(o, shots, 0);
                if (!auto_key(&plug, steadied, &ak_steady, &err)) {
                    fprintf(stderr, "real_quality: %s: --auto: %s\n", s.name.c_str(), err.c_str());
                    return false;
                }
                r->setup_ms[M_AUTO_STEADY] = ms_since(t0);
            }
            if (o.method[M_BEST] || o.method[M_BEST_REFINE])
                best = best_box(yuv, t, {key_box_defaults(&plug), suggested});
        }

        auto put = [&](int m, const std::vector<float> &a, double ms) {
            r->ran[m] = true;
            r->sad[m] += sad(a, t) / n;
            if (f > 0) r->temporal[m] += temporal_error(a, prev[m], t, prev_truth) / (n - 1);
            if (ms >= 0) r->ms[m] += ms, frames_timed[m]++;
            prev[m] = a;
        };
        auto key = [&](int m, const KeyBox &box, bool refine, const RefineSettings &how = RefineSettings()) {
            if (!o.method[m]) return;
            clock::time_point t0 = clock::now();
            std::vector<float> a = plugin_alpha(plug, shot, box, refine, how);
            put(m, a, ms_since(t0));
        };
        key(M_DEFAULTS, key_box_defaults(&plug), false);
        key(M_SUGGEST, suggested, false);
        key(M_SUGGEST_REFINE, suggested, true);
        key(M_AUTO, ak.suggested.box, true, ak.refine);
        if (o.method[M_AUTO_STEADY]) {
            /* the frame steadied from those of the clip within reach (fewer
             * at its ends), then keyed as --auto keys it; the regrain after
             * the key changes the colours only, not the alpha scored here */
            clock::time_point t0 = clock::now();
            Picture steadied = steady_at(o, shots, f);
            std::vector<float> a = plugin_alpha(plug, steadied, ak_steady.suggested.box, true, ak_steady.refine);
            put(M_AUTO_STEADY, a, ms_since(t0));
        }
        key(M_BEST, best, false);
        key(M_BEST_REFINE, best, true);
        /* ffmpeg: one run per setting and frame, each timed alone; on the
         * first frame the best setting is found over the grid in one run
         * (not timed), then held */
        if (o.method[M_FFMPEG]) {
            clock::time_point t0 = clock::now();
            std::vector<std::vector<float>> a = ffmpeg_alphas(o.ffmpeg, dir, shot, bk, {{0.1f, 0.1f}});
            double ms = ms_since(t0);
            if (a.empty()) return false;
            put(M_FFMPEG, a[0], ms);
        }
        if (o.method[M_FFMPEG_BEST]) {
            if (f == 0) {
                std::vector<Setting> grid;
                for (float sim : ffmpeg_similarities)
                    for (float bl : ffmpeg_blends) grid.push_back({sim, bl});
                std::vector<std::vector<float>> a = ffmpeg_alphas(o.ffmpeg, dir, shot, bk, grid);
                if (a.empty()) return false;
                size_t least = 0;
                for (size_t j = 1; j < a.size(); j++)
                    if (sad(a[j], t) < sad(a[least], t)) least = j;
                ffmpeg_best = grid[least];
                put(M_FFMPEG_BEST, a[least], -1);
            } else {
                clock::time_point t0 = clock::now();
                std::vector<std::vector<float>> a = ffmpeg_alphas(o.ffmpeg, dir, shot, bk, {ffmpeg_best});
                double ms = ms_since(t0);
                if (a.empty()) return false;
                put(M_FFMPEG_BEST, a[0], ms);
            }
        }
        if (f > 0) {
            double change = 0;
            for (size_t i = 0; i < t.size(); i++) change += fabs((double)t[i] - prev_truth[i]);
            r->truth_change += change / 1000.0 / (n - 1);
        }
        prev_truth = t;
    }
    for (int m = 0; m < M_COUNT; m++)
        if (frames_timed[m] > 0) r->ms[m] /= frames_timed[m];
    return true;
}

/* The clips of every subject over every backing asked for, --jobs at a
 * time, and their tables: per backing one row per subject (SAD and
 * temporal error per method), the mean and the median; then the cost. */
int run_motion(const HostPlugin &plug, const Options &o, const std::vector<Subject> &subjects, const std::string &tmp)
{
    size_t nb = o.backings.size(), ns = subjects.size(), nclips = nb * ns;
    std::vector<ClipResult> results(nclips);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    int jobs = (int)std::min<size_t>(o.jobs, nclips);
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < jobs; j++) {
        std::string dir = tmp + "/" + std::to_string(j);
        mkdir(dir.c_str(), 0700);
        pool.emplace_back([&, dir] {
            for (size_t k; (k = next++) < nclips;) {
                size_t b = k / ns, s = k % ns;
                if (!run_clip(plug, o, subjects[s], o.backings[b], dir, &results[k])) failed = true;
            }
            unlink((dir + "/shot.png").c_str());
            unlink((dir + "/ffmpeg.log").c_str());
            rmdir(dir.c_str());
        });
    }
    for (std::thread &t : pool) t.join();
    double seconds = ms_since(t0) / 1000.0;
    if (failed) return 1;

    std::vector<int> shown;
    for (int m = 0; m < M_COUNT; m++)
        if (o.method[m]) shown.push_back(m);
    printf("Moving clips: %d frames, the subject moved %g px right and %g px down per frame (bilinear, which for a\n"
           "shift is area-exact, of F a and of a), fresh noise in every frame; %zu subjects",
           o.motion_frames, o.shift_x, o.shift_y, ns);
    if (o.scale < 1.0) printf(" at scale %g", o.scale);
    printf(".\nEach cell: SAD (sum of |alpha - true alpha| / 1000, mean over the frames) / temporal error (sum of\n"
           "|(alpha_t - alpha_t-1) - (true_t - true_t-1)| / 1000, mean over the frame pairs). truth moves: sum of\n"
           "|true_t - true_t-1| / 1000, what a matte held still would score. Whatever a method finds (a box, a\n"
           "setting) it finds on the first frame and holds for the clip.\nMethods:\n");
    for (int m : shown) printf("- %s: %s\n", methods[m].name, methods[m].what);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t k = v.size();
        return k % 2 ? v[k / 2] : 0.5 * (v[k / 2 - 1] + v[k / 2]);
    };
    std::vector<std::vector<double>> mean_sad(nb, std::vector<double>(M_COUNT, 0.0)),
        mean_temporal = mean_sad, mean_ms = mean_sad, mean_setup = mean_sad;
    for (size_t b = 0; b < nb; b++) {
        const Backing &bk = backings[o.backings[b]];
        printf("\n### %s: %s\n\n| subject | truth moves |", bk.name, bk.what);
        for (int m : shown) printf(" %s |", methods[m].name);
        printf("\n|---|---:|");
        for (size_t i = 0; i < shown.size(); i++) printf("---:|");
        printf("\n");
        double truth = 0;
        std::vector<double> truths;
        for (size_t s = 0; s < ns; s++) {
            const ClipResult &r = results[b * ns + s];
            printf("| %s | %.2f |", subjects[s].name.c_str(), r.truth_change);
            truth += r.truth_change / ns, truths.push_back(r.truth_change);
            for (int m : shown) {
                printf(" %.2f / %.2f |", r.sad[m], r.temporal[m]);
                mean_sad[b][m] += r.sad[m] / ns, mean_temporal[b][m] += r.temporal[m] / ns;
                mean_ms[b][m] += r.ms[m] / ns, mean_setup[b][m] += r.setup_ms[m] / ns;
            }
            printf("\n");
        }
        printf("| **mean** | **%.2f** |", truth);
        for (int m : shown) printf(" **%.2f / %.2f** |", mean_sad[b][m], mean_temporal[b][m]);
        printf("\n| median | %.2f |", median(truths));
        for (int m : shown) {
            std::vector<double> vs, vt;
            for (size_t s = 0; s < ns; s++)
                vs.push_back(results[b * ns + s].sad[m]), vt.push_back(results[b * ns + s].temporal[m]);
            printf(" %.2f / %.2f |", median(vs), median(vt));
        }
        printf("\n");
    }
    printf("\n### Cost\n\n"
           "The wall time of keying one frame, one thread per clip (%d clips at once), mean over the clips;\n"
           "the plug-in's through the stand-in host (and --refine's step), ffmpeg's a run of the command on the frame\n"
           "as PNG (its start and the file included; its best setting timed from the second frame on); and the\n"
           "search on the first frame (suggest's box, --auto's box and grain).\n\n",
           jobs);
    printf("| method |");
    for (size_t b = 0; b < nb; b++)
        printf(" %s: ms per frame | first frame's search, ms |", backings[o.backings[b]].name);
    printf("\n|---|");
    for (size_t b = 0; b < nb; b++) printf("---:|---:|");
    printf("\n");
    for (int m : shown) {
        printf("| %s |", methods[m].name);
        for (size_t b = 0; b < nb; b++) {
            printf(" %.1f |", mean_ms[b][m]);
            printf(mean_setup[b][m] > 0 ? " %.0f |" : " |", mean_setup[b][m]);
        }
        printf("\n");
    }
    printf("\n%zu clips of %d frames in %.1f s.\n", nclips, o.motion_frames, seconds);

    if (!o.expect_still) return 0;
    /* the check of a still subject (--motion-shift 0,0): the truth does not
     * move, and fresh noise in every frame moves every truth-free matte */
    int rc = 0;
    for (size_t k = 0; k < nclips; k++) {
        const ClipResult &r = results[k];
        const char *name = subjects[k % ns].name.c_str(), *bname = backings[o.backings[k / ns]].name;
        if (r.truth_change != 0.0)
            printf("%s over %s: the truth moves by %g on a still subject: WRONG\n", name, bname, r.truth_change),
                rc = 1;
        for (int m : shown)
            if (!methods[m].truth && !(r.temporal[m] > 0.0))
                printf("%s over %s: %s's matte is the same in every frame despite fresh noise: WRONG\n", name, bname,
                       methods[m].name),
                    rc = 1;
    }
    if (!rc) printf("still subject: the truth holds still, every truth-free matte moves with the noise: ok\n");
    return rc;
}

/* ---- arguments -------------------------------------------------------------------------- */

std::vector<std::string> split_list(const std::string &text)
{
    std::vector<std::string> v;
    size_t a = 0;
    while (a <= text.size()) {
        size_t b = text.find(',', a);
        if (b == std::string::npos) b = text.size();
        if (b > a) v.push_back(text.substr(a, b - a));
        a = b + 1;
    }
    return v;
}

int method_index(const std::string &name)
{
    for (int m = 0; m < M_COUNT; m++)
        if (name == methods[m].name) return m;
    return -1;
}

void usage()
{
    fprintf(stderr,
            "usage: real_quality [--subjects DIR] [--only 01,05] [--backings LIST] [--methods LIST] [--scale S]\n"
            "                    [--jobs N] [--detail] [--save DIR] [--plugin PATH] [--ffmpeg PATH]\n"
            "                    [--expect METHOD=SAD]... [--tolerance T]\n"
            "       real_quality --motion [--motion-frames N] [--motion-shift DX,DY] [--temporal reach=R,grain=G]\n"
            "                    [--expect-still]\n"
            "                    [--subjects DIR] [--only 01,05] [--backings LIST] [--methods LIST] [--scale S]\n"
            "                    [--jobs N] [--plugin PATH] [--ffmpeg PATH]\n"
            "backings:");
    for (const Backing &b : backings) fprintf(stderr, " %s", b.name);
    fprintf(stderr, "\nmethods:");
    for (const MethodRow &m : methods) fprintf(stderr, " %s", m.name);
    fprintf(stderr, "\n");
}

/* 0 when the arguments are read, else the exit code. */
int read_options(int argc, char **argv, Options *o)
{
    bool methods_given = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        if (a == "--subjects" && has) o->subjects = argv[++i];
        else if (a == "--only" && has) o->only = split_list(argv[++i]);
        else if (a == "--backings" && has) {
            for (const std::string &name : split_list(argv[++i])) {
                int k = -1;
                for (int b = 0; b < nbackings; b++)
                    if (name == backings[b].name) k = b;
                if (k < 0) return fprintf(stderr, "real_quality: no backing %s\n", name.c_str()), usage(), 2;
                o->backings.push_back(k);
            }
        } else if (a == "--methods" && has) {
            methods_given = true;
            for (const std::string &name : split_list(argv[++i])) {
                int m = method_index(name);
                if (m < 0) return fprintf(stderr, "real_quality: no method %s\n", name.c_str()), usage(), 2;
                if (!methods[m].exists)
                    return fprintf(stderr, "real_quality: the method %s is not written yet\n", name.c_str()), 2;
                o->method[m] = true;
            }
        } else if (a == "--scale" && has) {
            o->scale = atof(argv[++i]);
            if (!(o->scale > 0.0 && o->scale <= 1.0)) return fprintf(stderr, "real_quality: --scale S, 0 < S <= 1\n"), 2;
        } else if (a == "--jobs" && has) {
            o->jobs = atoi(argv[++i]);
            if (o->jobs < 1) return fprintf(stderr, "real_quality: --jobs N, N >= 1\n"), 2;
        } else if (a == "--detail") o->detail = true;
        else if (a == "--plugin" && has) o->plugin = argv[++i];
        else if (a == "--ffmpeg" && has) o->ffmpeg = argv[++i];
        else if (a == "--save" && has) o->save = argv[++i];
        else if (a == "--expect" && has) {
            std::string e = argv[++i];
            size_t eq = e.find('=');
            int m = eq == std::string::npos ? -1 : method_index(e.substr(0, eq));
            if (m < 0 || !methods[m].exists) return fprintf(stderr, "real_quality: --expect METHOD=SAD\n"), 2;
            o->expect.push_back({m, atof(e.c_str() + eq + 1)});
        } else if (a == "--tolerance" && has) o->tolerance = atof(argv[++i]);
        else if (a == "--motion")
            o->motion = true;
        else if (a == "--motion-frames" && has) {
            o->motion_frames = atoi(argv[++i]);
            if (o->motion_frames < 2) return fprintf(stderr, "real_quality: --motion-frames N, N >= 2\n"), 2;
        } else if (a == "--motion-shift" && has) {
            if (sscanf(argv[++i], "%lf,%lf", &o->shift_x, &o->shift_y) != 2)
                return fprintf(stderr, "real_quality: --motion-shift DX,DY\n"), 2;
        } else if (a == "--temporal" && has) {
            std::string terr;
            if (!temporal_parse(argv[++i], &o->temporal, &terr))
                return fprintf(stderr, "real_quality: --temporal: %s\n", terr.c_str()), 2;
        } else if (a == "--expect-still")
            o->expect_still = true;
        else return usage(), 2;
    }
    if (o->motion && (!o->expect.empty() || o->detail || !o->save.empty()))
        return fprintf(stderr, "real_quality: --expect, --detail and --save are for still shots, not --motion\n"), 2;
    if (!o->motion && (o->expect_still || o->motion_frames != 12 || o->shift_x != 0.6 || o->shift_y != 0.25))
        return fprintf(stderr, "real_quality: --motion-frames, --motion-shift and --expect-still need --motion\n"), 2;
    if (!methods_given && o->motion)
        for (int m : {M_BEST, M_BEST_REFINE, M_SUGGEST_REFINE, M_AUTO, M_AUTO_STEADY, M_FFMPEG, M_FFMPEG_BEST})
            o->method[m] = true;
    else if (!methods_given)
        for (int m = 0; m < M_COUNT; m++) o->method[m] = methods[m].exists && m != M_AUTO_STEADY;
    if (!o->motion && o->method[M_AUTO_STEADY])
        return fprintf(stderr, "real_quality: auto-steady keys moving clips: it needs --motion\n"), 2;
    if (o->backings.empty() && o->motion)
        for (int b = 0; b < nbackings; b++)
            if (!strcmp(backings[b].name, "uneven")) o->backings.push_back(b);
    if (o->backings.empty())
        for (int b = 0; b < nbackings; b++) o->backings.push_back(b);
    for (auto &e : o->expect) o->method[e.first] = true;
    /* --detail reports these methods' boxes and shares: they are run too */
    if (o->detail)
        for (int m : {M_DEFAULTS, M_SUGGEST, M_BEST, M_FFMPEG, M_FFMPEG_BEST}) o->method[m] = true;
    return 0;
}

/* The subjects' names in the folder, "subjectNN" with both files. */
std::vector<std::string> list_subjects(const std::string &dir, const std::vector<std::string> &only)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        std::string f = e->d_name, tail = "_colour.png";
        if (f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0) {
            std::string name = f.substr(0, f.size() - tail.size());
            struct stat st;
            if (stat((dir + "/" + name + "_alpha.png").c_str(), &st) != 0) continue;
            if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end() &&
                std::find(only.begin(), only.end(), name.substr(name.size() >= 2 ? name.size() - 2 : 0)) ==
                    only.end())
                continue;
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string cell(const Result &r, int m)
{
    if (!methods[m].exists) return "—";
    if (!r.ran[m]) return "";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", r.sad[m]);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (int rc = read_options(argc, argv, &o)) return rc;
    struct stat st;
    if (stat(o.subjects.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        printf("real_quality: skipped: no subjects folder at %s\n", o.subjects.c_str());
        return 77;
    }
    std::vector<std::string> names = list_subjects(o.subjects, o.only);
    if (names.empty() && !o.only.empty() && !list_subjects(o.subjects, {}).empty()) {
        fprintf(stderr, "real_quality: --only names no subject in %s\n", o.subjects.c_str());
        return 2;
    }
    if (names.empty()) {
        printf("real_quality: skipped: no subjectNN_colour.png and _alpha.png pairs in %s\n", o.subjects.c_str());
        return 77;
    }
    HostPlugin plug;
    std::string err;
    if (!host_load(o.plugin.c_str(), &plug, &err)) {
        fprintf(stderr, "real_quality: %s\n", err.c_str());
        return 1;
    }
    std::vector<Subject> subjects(names.size());
    for (size_t i = 0; i < names.size(); i++)
        if (!read_subject(o.subjects, names[i], o.scale, &subjects[i], &err)) {
            fprintf(stderr, "real_quality: %s\n", err.c_str());
            return 1;
        }
    char tmpl[] = "/tmp/real_quality.XXXXXX";
    if (!mkdtemp(tmpl)) return perror("real_quality: mkdtemp"), 1;
    std::string tmp = tmpl;
    if (o.motion) {
        int rc = run_motion(plug, o, subjects, tmp);
        rmdir(tmp.c_str());
        host_unload(&plug);
        return rc;
    }

    size_t nb = o.backings.size(), ns = subjects.size(), nshots = nb * ns;
    std::vector<Result> results(nshots);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    int jobs = (int)std::min<size_t>(o.jobs, nshots);
    for (int j = 0; j < jobs; j++) {
        std::string dir = tmp + "/" + std::to_string(j);
        mkdir(dir.c_str(), 0700);
        pool.emplace_back([&, dir] {
            for (size_t k; (k = next++) < nshots;) {
                size_t b = k / ns, s = k % ns;
                if (!run_shot(plug, o, subjects[s], o.backings[b], dir, &results[k])) failed = true;
            }
            unlink((dir + "/shot.png").c_str());
            unlink((dir + "/ffmpeg.log").c_str());
            rmdir(dir.c_str());
        });
    }
    for (std::thread &t : pool) t.join();
    rmdir(tmp.c_str());
    if (failed) return 1;

    std::vector<int> shown;
    for (int m = 0; m < M_COUNT; m++)
        if (o.method[m] || !methods[m].exists) shown.push_back(m);
    auto heading = [&](const char *first) {
        printf("| %s |", first);
        for (int m : shown) printf(" %s |", methods[m].name);
        printf("\n|---|");
        for (size_t i = 0; i < shown.size(); i++) printf("---:|");
        printf("\n");
    };
    printf("SAD = sum of |alpha - true alpha| / 1000 over the frame; %zu subjects", ns);
    if (o.scale < 1.0) printf(" at scale %g", o.scale);
    printf(".\nMethods:\n");
    for (int m : shown) printf("- %s: %s\n", methods[m].name, methods[m].what);
    std::vector<std::vector<double>> means(nb, std::vector<double>(M_COUNT, 0.0));
    for (size_t b = 0; b < nb; b++) {
        const Backing &bk = backings[o.backings[b]];
        printf("\n### %s: %s\n\n", bk.name, bk.what);
        heading("subject");
        for (size_t s = 0; s < ns; s++) {
            const Result &r = results[b * ns + s];
            printf("| %s |", subjects[s].name.c_str());
            for (int m : shown) printf(" %s |", cell(r, m).c_str()), means[b][m] += r.sad[m] / ns;
            printf("\n");
        }
        printf("| **mean** |");
        for (int m : shown) {
            if (!methods[m].exists) printf(" — |");
            else printf(" **%.2f** |", means[b][m]);
        }
        /* the median too: a few shots keyed away can make the mean */
        printf("\n| median |");
        for (int m : shown) {
            std::vector<double> v;
            for (size_t s = 0; s < ns; s++) v.push_back(results[b * ns + s].sad[m]);
            std::sort(v.begin(), v.end());
            double med = ns % 2 ? v[ns / 2] : 0.5 * (v[ns / 2 - 1] + v[ns / 2]);
            if (!methods[m].exists) printf(" — |");
            else printf(" %.2f |", med);
        }
        printf("\n");
        if (o.detail) {
            printf("\nPer shot: the box (ymin, ymax, uclip, vclip); the shares of pure backing (true alpha 0) left and\n"
                   "of pure subject (true alpha 1) taken at all; the SAD of alpha above the truth (backing kept) and\n"
                   "below it (subject taken).\n\n");
            printf("| subject | suggested box | suggest: backing left / subject taken | suggest SAD: above / below | "
                   "best box | best SAD: above / below | defaults: backing left / subject taken | ffmpeg SAD: above / "
                   "below | ffmpeg-best similarity, blend |\n");
            printf("|---|---|---|---|---|---|---|---|---|\n");
            for (size_t s = 0; s < ns; s++) {
                const Result &r = results[b * ns + s];
                const KeyBox &g = r.suggested.box, &x = r.best;
                printf("| %s | %s%.3f, %.3f, %.3f, %.3f | %.1f %% / %.1f %% | %.2f / %.2f | %.3f, %.3f, %.3f, %.3f | "
                       "%.2f / %.2f | %.1f %% / %.1f %% | %.2f / %.2f | %g, %g |\n",
                       subjects[s].name.c_str(), r.suggested.found ? "" : "(none found) ", g.ymin, g.ymax, g.uclip,
                       g.vclip, 100 * r.backing_kept[M_SUGGEST], 100 * r.subject_lost[M_SUGGEST], r.over[M_SUGGEST],
                       r.sad[M_SUGGEST] - r.over[M_SUGGEST], x.ymin, x.ymax, x.uclip, x.vclip, r.over[M_BEST],
                       r.sad[M_BEST] - r.over[M_BEST],
                       100 * r.backing_kept[M_DEFAULTS], 100 * r.subject_lost[M_DEFAULTS], r.over[M_FFMPEG],
                       r.sad[M_FFMPEG] - r.over[M_FFMPEG], r.ffmpeg_best.similarity,
                       r.ffmpeg_best.blend);
            }
        }
    }
    printf("\n### Mean per backing\n\n");
    heading("backing");
    for (size_t b = 0; b < nb; b++) {
        printf("| %s |", backings[o.backings[b]].name);
        for (int m : shown) {
            if (!methods[m].exists) printf(" — |");
            else printf(" %.2f |", means[b][m]);
        }
        printf("\n");
    }
    printf("\n### Worst shot per method\n\n| method | subject | backing | SAD |\n|---|---|---|---:|\n");
    for (int m : shown) {
        if (!methods[m].exists) continue;
        size_t worst = 0;
        for (size_t k = 1; k < nshots; k++)
            if (results[k].sad[m] > results[worst].sad[m]) worst = k;
        printf("| %s | %s | %s | %.2f |\n", methods[m].name, subjects[worst % ns].name.c_str(),
               backings[o.backings[worst / ns]].name, results[worst].sad[m]);
    }
    host_unload(&plug);

    int rc = 0;
    for (const auto &e : o.expect) {
        double mean = 0;
        for (size_t b = 0; b < nb; b++) mean += means[b][e.first] / nb;
        bool ok = fabs(mean - e.second) <= o.tolerance * e.second;
        printf("%s: mean SAD %.3f, expected %.3f within %.0f %%: %s\n", methods[e.first].name, mean, e.second,
               100 * o.tolerance, ok ? "ok" : mean > e.second ? "WORSE" : "better: update the figure");
        if (!ok) rc = 1;
    }
    return rc;
}
