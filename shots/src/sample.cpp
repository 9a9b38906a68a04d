/* The built-in green-screen sample frame.
 *
 * Everything is laid out in units of the frame height (v runs 0..1 from
 * top to bottom, u from 0 to sx/sy), so any size shows the same shot. The
 * subject is described by signed distances (negative inside) which give
 * soft, slightly defocused edges; hair strands are drawn as thin curves
 * into a coverage image. Grain and backing unevenness come from an
 * integer hash, so the result depends on nothing but the arguments. */
#include "sample.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

/* The backings the sample can be shot against: the cloth's colour, the
 * colour of the light it bounces onto the subject, and whether that light
 * is blue rather than green. */
struct BackingKind {
    const char *name;
    float r, g, b;          /* the cloth under full light */
    float sr, sg, sb;       /* its spill */
    bool blue;
};

static const BackingKind backings[] = {
    {"green", 0.20f, 0.60f, 0.27f, 0.20f, 0.62f, 0.28f, false},
    {"bright-green", 0.30f, 0.78f, 0.18f, 0.30f, 0.80f, 0.20f, false},
    {"dark-green", 0.10f, 0.38f, 0.17f, 0.12f, 0.42f, 0.20f, false},
    {"teal-green", 0.08f, 0.58f, 0.42f, 0.10f, 0.60f, 0.44f, false},
    {"blue", 0.10f, 0.22f, 0.62f, 0.12f, 0.25f, 0.64f, true},
};

static const char *const lightings[] = {"uneven", "even", "shadow"};

namespace {

/* ---- deterministic noise ------------------------------------------------ */

uint32_t hash3(uint32_t x, uint32_t y, uint32_t z)
{
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ z * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

/* Uniform in [0, 1). */
float unit(uint32_t x, uint32_t y, uint32_t z) { return (hash3(x, y, z) >> 8) * (1.0f / 16777216.0f); }

/* Roughly Gaussian grain, mean 0, standard deviation about 1. */
float grain(uint32_t x, uint32_t y, uint32_t z)
{
    float s = unit(x, y, z) + unit(x, y, z + 101) + unit(x, y, z + 202) + unit(x, y, z + 303);
    return (s - 2.0f) * 1.732f;
}

float smooth01(float t)
{
    t = std::min(1.0f, std::max(0.0f, t));
    return t * t * (3.0f - 2.0f * t);
}

/* Smooth value noise over a lattice of cell size 1, in [0, 1). */
float valuenoise(float u, float v, uint32_t seed)
{
    float fu = floorf(u), fv = floorf(v);
    int32_t iu = (int32_t)fu, iv = (int32_t)fv;
    float tu = smooth01(u - fu), tv = smooth01(v - fv);
    float a = unit(iu, iv, seed), b = unit(iu + 1, iv, seed);
    float c = unit(iu, iv + 1, seed), d = unit(iu + 1, iv + 1, seed);
    return (a + (b - a) * tu) + ((c + (d - c) * tu) - (a + (b - a) * tu)) * tv;
}

/* Three octaves of value noise, in about [0, 1). */
float fbm(float u, float v, uint32_t seed)
{
    return 0.55f * valuenoise(u, v, seed) + 0.3f * valuenoise(2.03f * u, 2.03f * v, seed + 1) +
           0.15f * valuenoise(4.1f * u, 4.1f * v, seed + 2);
}

float mixf(float a, float b, float t) { return a + (b - a) * t; }

/* ---- the subject's shape ---------------------------------------------------- */

struct Shot {
    float cx;    /* horizontal centre of the subject, frame-height units */
    float px;    /* one pixel in frame-height units */
    float sway;  /* the head's sideways offset for this frame */
};

/* Approximate signed distance to an ellipse (negative inside). */
float ellipse(float u, float v, float cu, float cv, float ru, float rv)
{
    float du = (u - cu) / ru, dv = (v - cv) / rv;
    return (sqrtf(du * du + dv * dv) - 1.0f) * std::min(ru, rv);
}

/* Smooth union of two distances with blend width k. */
float smoothunion(float a, float b, float k)
{
    float h = smooth01(0.5f + 0.5f * (b - a) / k);
    return mixf(b, a, h) - k * h * (1.0f - h);
}

float face(const Shot &s, float u, float v) { return ellipse(u, v, s.cx + s.sway, 0.375f, 0.083f, 0.112f); }

float neck(const Shot &s, float u, float v)
{
    float nu = s.cx + 0.7f * s.sway;
    float du = fabsf(u - nu) - 0.040f, dv = fabsf(v - 0.54f) - 0.09f;
    return std::max(du, dv);
}

/* Smooth maximum (intersection) of two distances with blend width k. */
float smoothmax(float a, float b, float k) { return -smoothunion(-a, -b, k); }

/* Chest and shoulders: from the base of the neck the outline falls away
 * to the shoulder points, rounds over them and runs down the arms out of
 * the bottom of the frame. */
float torso(const Shot &s, float u, float v)
{
    float du = fabsf(u - s.cx - 0.2f * s.sway);
    float t = std::min(du / 0.29f, 1.3f);
    float top = 0.60f + 0.11f * powf(t, 1.6f);
    float arm = du - (0.30f + 0.06f * std::max(0.0f, v - 0.72f));
    return smoothmax(top - v, arm, 0.075f);
}

/* Long hair: a mass over the top of the head that falls to the shoulders
 * behind the face, its border tousled. */
float hair(const Shot &s, float u, float v)
{
    float hu = u - s.cx - s.sway;
    float top = ellipse(hu, v, 0.0f, 0.355f, 0.118f, 0.148f);
    float w = 0.112f + 0.045f * smooth01((v - 0.36f) / 0.3f);
    float ends = 0.66f - 0.05f * fabsf(hu) / 0.15f + 0.012f * sinf(hu * 90.0f) + 0.008f * sinf(hu * 210.0f);
    float fall = smoothmax(fabsf(hu) - w, std::max(0.36f - v, v - ends), 0.02f);
    float d = smoothunion(top, fall, 0.03f);
    if (d > 0.03f) return d; /* far outside: the tousled border does not matter */
    float ang = atan2f(v - 0.355f, hu);
    return d - 0.006f * (fbm(ang * 6.0f, 0.5f, 83) - 0.5f) - 0.0012f * sinf(37.0f * ang + 1.3f);
}

float body(const Shot &s, float u, float v)
{
    /* well to the side of the subject only the distance's sign and size matter */
    float side = fabsf(u - s.cx) - 0.5f;
    if (side > 0.0f) return side + 0.05f;
    float d = smoothunion(face(s, u, v), neck(s, u, v), 0.02f);
    d = smoothunion(d, torso(s, u, v), 0.03f);
    return std::min(d, hair(s, u, v));
}

/* ---- colours ---------------------------------------------------------------- */

struct Rgb {
    float r, g, b;
};

Rgb mixc(Rgb a, Rgb b, float t) { return {mixf(a.r, b.r, t), mixf(a.g, b.g, t), mixf(a.b, b.b, t)}; }

/* The backing under the chosen light. Uneven: a hot spot upper left,
 * darker corners, soft creases in the cloth and a soft shadow of the
 * subject. Even: one level of light all over and no shadow. Shadow: the
 * uneven light with a deep, hard-edged shadow of the subject and a
 * second one, of a stand out of the frame, across the left side. */
Rgb backing(const Shot &s, const BackingKind &k, SampleLight light_kind, float u, float v, float aspect)
{
    Rgb base = {k.r, k.g, k.b};
    if (light_kind == SAMPLE_EVEN) {
        float tint = fbm(u * 1.5f + 7.0f, v * 1.5f, 41) - 0.5f;
        return {base.r * (1.0f + 0.1f * tint), base.g, base.b * (1.0f - 0.1f * tint)};
    }
    float du = u / aspect - 0.38f, dv = v - 0.3f;
    float light = 1.1f - 0.7f * (du * du + dv * dv);
    float crease = 0.06f * (fbm(u * 3.0f, v * 1.2f, 17) - 0.5f) +
                   0.035f * sinf(u * 7.0f + 2.0f * fbm(u * 2.0f, v * 2.0f, 29)) * (1.0f - v);
    light += crease;
    /* shadow cast down and to the right */
    float sh = body(s, u - 0.05f, v - 0.03f);
    if (light_kind == SAMPLE_SHADOW) {
        light *= 1.0f - 0.5f * (1.0f - smooth01(sh / 0.01f + 0.5f));
        /* the stand: a slanted band, its edges a little soft */
        float band = fabsf((u / aspect - 0.16f) + 0.35f * (v - 0.5f)) - 0.045f;
        light *= 1.0f - 0.45f * (1.0f - smooth01(band / 0.01f + 0.5f));
    } else {
        light *= 1.0f - 0.18f * (1.0f - smooth01(sh / 0.06f + 0.5f));
    }
    /* the cloth is not quite the same colour everywhere */
    float tint = fbm(u * 1.5f + 7.0f, v * 1.5f, 41) - 0.5f;
    return {base.r * light * (1.0f + 0.3f * tint), base.g * light, base.b * light * (1.0f - 0.25f * tint)};
}

/* The subject's own colour at a point inside it, before spill. */
Rgb subject(const Shot &s, float u, float v)
{
    Rgb skin = {0.84f, 0.62f, 0.50f};
    Rgb hairc = {0.27f, 0.17f, 0.10f};
    Rgb shirt = {0.15f, 0.18f, 0.32f};
    float hu = u - s.cx - s.sway;
    /* key light from the upper left */
    float side = -hu / 0.12f;
    if (face(s, u, v) < 0.0f) {
        float fu = hu / 0.083f, fv = (v - 0.375f) / 0.112f;
        float shade = 0.92f + 0.12f * side - 0.18f * smooth01(fu * fu + fv * fv - 0.3f);
        /* soft hollows of the eyes, the shadow under the nose, the lips */
        float eyes = ellipse(fabsf(hu), v, 0.036f, 0.36f, 0.02f, 0.012f);
        float nose = ellipse(hu + 0.006f, v, 0.0f, 0.415f, 0.014f, 0.006f);
        float lips = ellipse(hu, v, 0.0f, 0.445f, 0.026f, 0.008f);
        shade *= 1.0f - 0.25f * (1.0f - smooth01(eyes / 0.012f + 0.5f));
        shade *= 1.0f - 0.2f * (1.0f - smooth01(nose / 0.006f + 0.5f));
        Rgb c = mixc(skin, {0.70f, 0.38f, 0.36f}, 0.7f * (1.0f - smooth01(lips / 0.006f + 0.5f)));
        return {c.r * shade, c.g * shade, c.b * shade};
    }
    if (hair(s, u, v) < 0.0f && v < 0.7f) {
        /* streaks running down the hair, lighter where the light catches */
        float bend = hu * (1.0f + 2.5f * std::max(0.0f, 0.42f - v));
        float streak = fbm(bend * 120.0f, v * 5.0f, 53);
        float shade = 0.85f + 0.25f * side * (v < 0.4f ? 1.0f : 0.5f) + 0.15f * (streak - 0.5f);
        Rgb c = mixc(hairc, {0.46f, 0.32f, 0.20f}, smooth01(streak * 1.2f - 0.2f));
        return {c.r * shade, c.g * shade, c.b * shade};
    }
    if (v < 0.64f) {
        float shade = 0.72f + 0.08f * side - 0.15f * smooth01((0.5f - v) / 0.04f);
        return {skin.r * shade, skin.g * shade, skin.b * shade};
    }
    /* shirt with soft folds, lit from the left */
    float du = u - s.cx;
    float fold = fbm(u * 9.0f, v * 3.0f, 67);
    float shade = 0.8f + 0.45f * (fold - 0.5f) - 0.5f * du;
    return {shirt.r * shade, shirt.g * shade, shirt.b * shade};
}

/* ---- hair strands ----------------------------------------------------------- */

/* Lays thin anti-aliased curves that leave the hair's outline and fall
 * under their own weight, into a coverage image of sx * sy floats (0..1). */
void strands(const Shot &s, int sx, int sy, std::vector<float> &cover)
{
    const int count = 140;
    float scale = (float)sy;
    for (int k = 0; k < count; k++) {
        /* start on the outline: round the crown and down both sides */
        float t = unit(k, 0, 71);
        float side = t < 0.5f ? -1.0f : 1.0f;
        float a = fabsf(t - 0.5f) * 2.0f; /* 0 at the crown, 1 at the tips */
        float hu, v;
        if (a < 0.45f) {
            float ang = -1.5708f + side * (a / 0.45f) * 1.5708f;
            hu = 0.114f * cosf(ang);
            v = 0.355f + 0.144f * sinf(ang);
        } else {
            hu = side * (0.112f + 0.03f * (a - 0.45f) / 0.55f);
            v = 0.36f + 0.29f * (a - 0.45f) / 0.55f;
        }
        float u = s.cx + s.sway + hu;
        /* leave outward and a little upward, then droop */
        float dir = atan2f(v - 0.36f, hu) + (unit(k, 6, 71) - 0.5f) * 0.9f;
        float du = cosf(dir), dv = sinf(dir) - 0.3f;
        float len = 0.03f + 0.13f * unit(k, 1, 71) * unit(k, 2, 71);
        float wave = (unit(k, 3, 71) - 0.5f) * 40.0f;
        float width = (0.25f + 0.6f * unit(k, 4, 71)) / scale;
        float dens = 0.3f + 0.4f * unit(k, 5, 71);
        int steps = std::max(8, (int)(len * scale * 3.0f));
        float ds = len / steps;
        for (int i = 0; i < steps; i++) {
            float f = (float)i / steps;
            dv += 9.0f * ds; /* gravity */
            float n = sqrtf(du * du + dv * dv);
            float step = ds / n;
            u += (du + dv * 0.15f * sinf(wave * f)) * step;
            v += (dv - du * 0.15f * sinf(wave * f)) * step;
            /* strands thin out and fade toward their tips */
            float w = width * (1.0f - 0.5f * f);
            float al = dens * (1.0f - f * f);
            float px = u * scale, py = v * scale, rw = w * scale;
            int x0 = (int)floorf(px - rw - 1.0f), x1 = (int)ceilf(px + rw + 1.0f);
            int y0 = (int)floorf(py - rw - 1.0f), y1 = (int)ceilf(py + rw + 1.0f);
            for (int y = std::max(0, y0); y <= std::min(sy - 1, y1); y++) {
                for (int x = std::max(0, x0); x <= std::min(sx - 1, x1); x++) {
                    float dx = x + 0.5f - px, dy = y + 0.5f - py;
                    float d = sqrtf(dx * dx + dy * dy);
                    /* a strand narrower than a pixel covers only part of it */
                    float cov = al * std::min(1.0f, 2.0f * rw) * (1.0f - smooth01(d - rw + 0.5f));
                    float &c = cover[(size_t)y * sx + x];
                    c = std::max(c, cov);
                }
            }
        }
    }
}

unsigned char tobyte(float f)
{
    float p = f * 255.0f + 0.5f;
    if (!(p > 0.0f)) return 0;
    if (p > 255.0f) return 255;
    return (unsigned char)p;
}

}  // namespace

void sample_shot(int sx, int sy, int frame, const SampleLook &look, unsigned char *rgba, float *matte)
{
    if (sx <= 0 || sy <= 0 || !rgba) return;
    const BackingKind &k = backings[look.backing];
    float aspect = (float)sx / sy;
    Shot s;
    s.cx = 0.5f * aspect - 0.05f * std::min(aspect, 1.8f);
    s.px = 1.0f / sy;
    s.sway = 0.012f * sinf(frame * 0.35f);
    uint32_t seed = 1000u + (uint32_t)frame * 7u;

    std::vector<float> cover((size_t)sx * sy, 0.0f);
    strands(s, sx, sy, cover);

    Rgb strandc = {0.36f, 0.25f, 0.15f};
    Rgb spill = {k.sr, k.sg, k.sb};
    for (int y = 0; y < sy; y++) {
        for (int x = 0; x < sx; x++) {
            float u = (x + 0.5f) * s.px, v = (y + 0.5f) * s.px;
            float d = body(s, u, v) / s.px; /* distance in pixels */
            /* edge softness: about 1.5 pixels, more on the shoulders (out of focus) */
            float soft = 1.2f + 1.8f * smooth01((v - 0.6f) / 0.3f);
            float inside = 1.0f - smooth01(d / (2.0f * soft) + 0.5f);
            Rgb back = backing(s, k, look.light, u, v, aspect);
            Rgb c = back;
            if (inside > 0.0f) {
                Rgb fg = subject(s, u, v);
                /* light from the backing wraps round the rim */
                float depth = std::max(0.0f, -d) * s.px / 0.02f;
                float rim = 0.45f * expf(-depth * 3.0f);
                if (k.blue) fg = {fg.r * (1.0f - 0.5f * rim), fg.g * (1.0f - 0.2f * rim), mixf(fg.b, spill.b, rim)};
                else fg = {fg.r * (1.0f - 0.5f * rim), mixf(fg.g, spill.g, rim), fg.b * (1.0f - 0.2f * rim)};
                c = mixc(back, fg, inside);
            }
            float sc = cover[(size_t)y * sx + x];
            if (sc > 0.0f) {
                /* loose hair is thin enough to take on the backing's colour */
                Rgb st = mixc(strandc, spill, 0.25f);
                c = mixc(c, st, sc);
            }
            /* the share of the pixel that is subject: what the backing keeps
             * of it is (1 - inside) * (1 - sc) */
            if (matte) matte[(size_t)y * sx + x] = 1.0f - (1.0f - std::max(0.0f, inside)) * (1.0f - sc);
            /* sensor grain, stronger in blue as on real cameras */
            float gr = 0.011f, gb = 0.018f;
            c.r += gr * grain(x, y, seed);
            c.g += 0.8f * gr * grain(x, y, seed + 1);
            c.b += gb * grain(x, y, seed + 2);
            unsigned char *p = rgba + 4 * ((size_t)y * sx + x);
            p[0] = tobyte(c.r);
            p[1] = tobyte(c.g);
            p[2] = tobyte(c.b);
            p[3] = 255;
        }
    }
}

void sample_frame_at(int sx, int sy, int frame, unsigned char *rgba) { sample_shot(sx, sy, frame, SampleLook(), rgba, nullptr); }

void sample_frame(int sx, int sy, unsigned char *rgba) { sample_frame_at(sx, sy, 0, rgba); }

template <class T, size_t N> static int find_name(const T (&table)[N], const char *(*name)(const T &), const std::string &want)
{
    for (size_t i = 0; i < N; i++)
        if (want == name(table[i])) return (int)i;
    return -1;
}

bool sample_backing_named(const std::string &name, SampleBacking *out)
{
    int i = find_name(backings, +[](const BackingKind &k) { return k.name; }, name);
    if (i >= 0) *out = (SampleBacking)i;
    return i >= 0;
}

bool sample_light_named(const std::string &name, SampleLight *out)
{
    int i = find_name(lightings, +[](const char *const &n) { return n; }, name);
    if (i >= 0) *out = (SampleLight)i;
    return i >= 0;
}

const char *sample_backing_name(SampleBacking b) { return backings[b].name; }
const char *sample_light_name(SampleLight l) { return lightings[l]; }

bool sample_backing_is_green(SampleBacking b) { return !backings[b].blue; }

template <class T, size_t N> static std::string join_names(const T (&table)[N], const char *(*name)(const T &))
{
    std::string out;
    for (size_t i = 0; i < N; i++) out += (i ? ", " : "") + std::string(name(table[i]));
    return out;
}

std::string sample_backing_names() { return join_names(backings, +[](const BackingKind &k) { return k.name; }); }
std::string sample_light_names() { return join_names(lightings, +[](const char *const &n) { return n; }); }
