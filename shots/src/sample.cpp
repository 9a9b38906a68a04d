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
#include <sched.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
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

/* The routines that draw a frame's pixels come in two copies, one for
 * AVX2 (which also rounds down in one instruction, and takes 8 values at
 * once where a loop vectorises) beside the plain one, picked once for the
 * processor. Both do the same operations in the same order, with no
 * fused multiply-add and the same maths library, so the bytes are the
 * same on any machine. */
#define SAMPLE_WIDE __attribute__((target_clones("avx2", "default")))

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

/* fbm(u, 0.5, seed) as fbm() gives it, for the seeds of one noise along a
 * line (the hair's tousled border, around the head): v is the same in
 * every call, so each octave's two rows of lattice values are looked up
 * in a table made once, rather than hashed four times a call, for the
 * cells of |u| up to kLineReach; beyond, they are hashed. */
const int kLineReach = 128;
struct LineNoise {
    uint32_t seed;
    float lattice[3][2][2 * kLineReach + 2];
    explicit LineNoise(uint32_t s) : seed(s)
    {
        for (int o = 0; o < 3; o++)
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < 2 * kLineReach + 2; i++)
                    lattice[o][j][i] = unit(i - kLineReach, (uint32_t)row(o) + j, seed + (uint32_t)o);
    }
    /* the octave's v, as fbm() hands it to valuenoise(), and its row of cells */
    static float octave_v(int o) { return o == 0 ? 0.5f : o == 1 ? 2.03f * 0.5f : 4.1f * 0.5f; }
    static int32_t row(int o) { return (int32_t)floorf(octave_v(o)); }
    float at(float u) const
    {
        float n[3];
        for (int o = 0; o < 3; o++) {
            float uo = o == 0 ? u : o == 1 ? 2.03f * u : 4.1f * u;
            float vo = octave_v(o);
            float fu = floorf(uo), fv = floorf(vo);
            int32_t iu = (int32_t)fu, iv = (int32_t)fv;
            float tu = smooth01(uo - fu), tv = smooth01(vo - fv);
            uint32_t so = seed + (uint32_t)o;
            float a, b, c, d;
            if (iu >= -kLineReach && iu < kLineReach) {
                const float *top = lattice[o][0] + (iu + kLineReach), *bottom = lattice[o][1] + (iu + kLineReach);
                a = top[0], b = top[1], c = bottom[0], d = bottom[1];
            } else {
                a = unit(iu, iv, so), b = unit(iu + 1, iv, so);
                c = unit(iu, iv + 1, so), d = unit(iu + 1, iv + 1, so);
            }
            n[o] = (a + (b - a) * tu) + ((c + (d - c) * tu) - (a + (b - a) * tu)) * tv;
        }
        return 0.55f * n[0] + 0.3f * n[1] + 0.15f * n[2];
    }
};

/* fbm() over a grid of points: for each of the rows asked for in turn,
 * at the columns given once. What an octave's value noise takes from a
 * column (its lattice cell and the step across it) is found once; the
 * blend of its two lattice corners along u, at the cell's upper and lower
 * edge, once for each row of cells. A row then costs one blend per
 * octave and point, the last step of valuenoise(); every value is the
 * one fbm() gives, from the same operations in the same order. */
struct FbmRows {
    uint32_t seed;
    struct Octave {
        std::vector<int32_t> iu;
        std::vector<float> tu;
        int32_t iv = INT32_MIN;  /* the row of cells `top` and `bottom` are for */
        std::vector<float> top, bottom;
    } oct[3];

    FbmRows(const std::vector<float> &u, uint32_t seed_) : seed(seed_)
    {
        static const float scale[3] = {1.0f, 2.03f, 4.1f};
        for (int o = 0; o < 3; o++) {
            Octave &c = oct[o];
            c.iu.resize(u.size()), c.tu.resize(u.size()), c.top.resize(u.size()), c.bottom.resize(u.size());
            for (size_t x = 0; x < u.size(); x++) {
                /* the octave's coordinate as fbm() hands it to valuenoise() */
                float uo = o == 0 ? u[x] : scale[o] * u[x];
                float fu = floorf(uo);
                c.iu[x] = (int32_t)fu;
                c.tu[x] = smooth01(uo - fu);
            }
        }
    }

    /* fbm(u[x], v, seed) for every column x, into out. */
    void row(float v, float *out)
    {
        static const float scale[3] = {1.0f, 2.03f, 4.1f};
        float tv[3];
        for (int o = 0; o < 3; o++) {
            Octave &c = oct[o];
            float vo = o == 0 ? v : scale[o] * v;
            float fv = floorf(vo);
            int32_t iv = (int32_t)fv;
            tv[o] = smooth01(vo - fv);
            if (iv == c.iv) continue;
            c.iv = iv;
            uint32_t so = seed + (uint32_t)o;
            for (size_t x = 0; x < c.iu.size(); x++) {
                int32_t iu = c.iu[x];
                float tu = c.tu[x];
                float a = unit(iu, iv, so), b = unit(iu + 1, iv, so);
                float cc = unit(iu, iv + 1, so), d = unit(iu + 1, iv + 1, so);
                c.top[x] = a + (b - a) * tu;
                c.bottom[x] = cc + (d - cc) * tu;
            }
        }
        size_t n = oct[0].iu.size();
        const float *t0 = oct[0].top.data(), *b0 = oct[0].bottom.data();
        const float *t1 = oct[1].top.data(), *b1 = oct[1].bottom.data();
        const float *t2 = oct[2].top.data(), *b2 = oct[2].bottom.data();
        for (size_t x = 0; x < n; x++) {
            float n0 = t0[x] + (b0[x] - t0[x]) * tv[0];
            float n1 = t1[x] + (b1[x] - t1[x]) * tv[1];
            float n2 = t2[x] + (b2[x] - t2[x]) * tv[2];
            out[x] = 0.55f * n0 + 0.3f * n1 + 0.15f * n2;
        }
    }
};

/* ---- the subject's shape ---------------------------------------------------- */

struct Shot {
    float cx;    /* horizontal centre of the subject, frame-height units */
    float px;    /* one pixel in frame-height units */
    float sway;  /* the head's sideways offset for this frame */
};

/* Approximate signed distance to an ellipse (negative inside), from the
 * point's offsets from the centre in units of the radii. */
float ellipse_at(float du, float dv, float ru, float rv) { return (sqrtf(du * du + dv * dv) - 1.0f) * std::min(ru, rv); }

float ellipse(float u, float v, float cu, float cv, float ru, float rv)
{
    return ellipse_at((u - cu) / ru, (v - cv) / rv, ru, rv);
}

/* Smooth union of two distances with blend width k. */
float smoothunion(float a, float b, float k)
{
    float h = smooth01(0.5f + 0.5f * (b - a) / k);
    return mixf(b, a, h) - k * h * (1.0f - h);
}

/* Smooth maximum (intersection) of two distances with blend width k. */
float smoothmax(float a, float b, float k) { return -smoothunion(-a, -b, k); }

/* The parts of the subject's distances that depend on u alone (a column
 * of the frame) and on v alone (a row): a frame works them out once per
 * column and row, and every pixel combines the two as body(u, v) would,
 * the same operations on the same values. */
struct BodyColumn {
    float side;                 /* how far beyond the subject's sides */
    float face_du, neck_du;     /* the face's and the neck's */
    float torso_du, torso_top;  /* the chest's and shoulders' */
    float hu, hair_du, hair_ends; /* the hair's */
};

struct BodyRow {
    float v;
    float face_dv, neck_dv;
    float arm;                   /* where the arms run down */
    float hair_dv, hair_w, hair_rise;
};

BodyColumn body_column(const Shot &s, float u)
{
    BodyColumn c;
    c.side = fabsf(u - s.cx) - 0.5f;
    c.face_du = (u - (s.cx + s.sway)) / 0.083f;
    float nu = s.cx + 0.7f * s.sway;
    c.neck_du = fabsf(u - nu) - 0.040f;
    float du = fabsf(u - s.cx - 0.2f * s.sway);
    float t = std::min(du / 0.29f, 1.3f);
    c.torso_du = du;
    c.torso_top = 0.60f + 0.11f * powf(t, 1.6f);
    float hu = u - s.cx - s.sway;
    c.hu = hu;
    c.hair_du = (hu - 0.0f) / 0.118f;
    c.hair_ends = 0.66f - 0.05f * fabsf(hu) / 0.15f + 0.012f * sinf(hu * 90.0f) + 0.008f * sinf(hu * 210.0f);
    return c;
}

BodyRow body_row(float v)
{
    BodyRow r;
    r.v = v;
    r.face_dv = (v - 0.375f) / 0.112f;
    r.neck_dv = fabsf(v - 0.54f) - 0.09f;
    r.arm = 0.30f + 0.06f * std::max(0.0f, v - 0.72f);
    r.hair_dv = (v - 0.355f) / 0.148f;
    r.hair_w = 0.112f + 0.045f * smooth01((v - 0.36f) / 0.3f);
    r.hair_rise = 0.36f - v;
    return r;
}

float face(const BodyColumn &c, const BodyRow &r) { return ellipse_at(c.face_du, r.face_dv, 0.083f, 0.112f); }

float neck(const BodyColumn &c, const BodyRow &r) { return std::max(c.neck_du, r.neck_dv); }

/* Chest and shoulders: from the base of the neck the outline falls away
 * to the shoulder points, rounds over them and runs down the arms out of
 * the bottom of the frame. */
float torso(const BodyColumn &c, const BodyRow &r)
{
    float arm = c.torso_du - r.arm;
    return smoothmax(c.torso_top - r.v, arm, 0.075f);
}

/* Long hair: a mass over the top of the head that falls to the shoulders
 * behind the face, its border tousled. */
float hair(const BodyColumn &c, const BodyRow &r)
{
    float top = ellipse_at(c.hair_du, r.hair_dv, 0.118f, 0.148f);
    float fall = smoothmax(fabsf(c.hu) - r.hair_w, std::max(r.hair_rise, r.v - c.hair_ends), 0.02f);
    float d = smoothunion(top, fall, 0.03f);
    if (d > 0.03f) return d; /* far outside: the tousled border does not matter */
    float ang = atan2f(r.v - 0.355f, c.hu);
    static const LineNoise tousle(83);
    return d - 0.006f * (tousle.at(ang * 6.0f) - 0.5f) - 0.0012f * sinf(37.0f * ang + 1.3f);
}

/* The face's and the hair's distances at a point, as body() computes them
 * on its way, for the subject's colour there (`known` is false where it
 * did not: well to the side). */
struct FaceAndHair {
    bool known = false;
    float face = 0.0f, hair = 0.0f;
};

float body(const BodyColumn &c, const BodyRow &r, FaceAndHair *parts = nullptr)
{
    /* well to the side of the subject only the distance's sign and size matter */
    if (c.side > 0.0f) return c.side + 0.05f;
    float face_d = face(c, r);
    float d = smoothunion(face_d, neck(c, r), 0.02f);
    d = smoothunion(d, torso(c, r), 0.03f);
    float hair_d = hair(c, r);
    if (parts) *parts = {true, face_d, hair_d};
    return std::min(d, hair_d);
}

float body(const Shot &s, float u, float v, FaceAndHair *parts = nullptr)
{
    return body(body_column(s, u), body_row(v), parts);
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
 * second one, of a stand out of the frame, across the left side. All but
 * the subject's shadow is the same in every frame of a size: the light
 * with its creases, the cloth's tint and the stand's shadow are drawn
 * once per size (Backdrop, below), the subject's shadow for each frame. */

/* The light on the cloth, with its creases (uneven and shadow light). */
float backing_light(float u, float v, float aspect, float creases, float folds)
{
    float du = u / aspect - 0.38f, dv = v - 0.3f;
    float light = 1.1f - 0.7f * (du * du + dv * dv);
    float crease = 0.06f * (creases - 0.5f) + 0.035f * sinf(u * 7.0f + 2.0f * folds) * (1.0f - v);
    light += crease;
    return light;
}

/* The noise the light's creases are made of, at (u, v): creases is
 * fbm(u * 3, v * 1.2, 17), folds fbm(u * 2, v * 2, 29). */
/* The cloth is not quite the same colour everywhere. */
/* From fbm(u * 1.5 + 7, v * 1.5, 41) at the point. */
float backing_tint(float noise) { return noise - 0.5f; }

/* What the stand's shadow leaves of the light (shadow light): a slanted
 * band, its edges a little soft. */
float stand_shadow(float u, float v, float aspect)
{
    float band = fabsf((u / aspect - 0.16f) + 0.35f * (v - 0.5f)) - 0.045f;
    return 1.0f - 0.45f * (1.0f - smooth01(band / 0.01f + 0.5f));
}

/* What the subject's shadow, cast down and to the right, leaves of the
 * light, from the subject's distance `sh` at the shadow's offset; 1 where
 * it is far enough away (shadow_reach). */
float subject_shadow(SampleLight light_kind, float sh)
{
    if (light_kind == SAMPLE_SHADOW) return 1.0f - 0.5f * (1.0f - smooth01(sh / 0.01f + 0.5f));
    return 1.0f - 0.18f * (1.0f - smooth01(sh / 0.06f + 0.5f));
}

/* The distance beyond which subject_shadow is 1: where its smooth step
 * has reached its end. */
float shadow_reach(SampleLight light_kind) { return light_kind == SAMPLE_SHADOW ? 0.005f : 0.03f; }

/* The backing's colour from the light with its creases, the tint, and
 * what the two shadows leave of the light (`subject_lit`, `stand_lit`;
 * 1 where there is none), multiplied in the order the light falls. */
Rgb backing(const BackingKind &k, SampleLight light_kind, float light, float tint, float subject_lit, float stand_lit)
{
    Rgb base = {k.r, k.g, k.b};
    if (light_kind == SAMPLE_EVEN) return {base.r * (1.0f + 0.1f * tint), base.g, base.b * (1.0f - 0.1f * tint)};
    light *= subject_lit;
    if (light_kind == SAMPLE_SHADOW) light *= stand_lit;
    return {base.r * light * (1.0f + 0.3f * tint), base.g * light, base.b * light * (1.0f - 0.25f * tint)};
}

/* The subject's own colour at a point inside it, before spill; `fold` is
 * fbm(u * 9, v * 3, 67) there (the shirt's folds). */
Rgb subject(const Shot &s, float u, float v, const FaceAndHair &parts, float fold)
{
    Rgb skin = {0.84f, 0.62f, 0.50f};
    Rgb hairc = {0.27f, 0.17f, 0.10f};
    Rgb shirt = {0.15f, 0.18f, 0.32f};
    float hu = u - s.cx - s.sway;
    /* key light from the upper left */
    float side = -hu / 0.12f;
    if ((parts.known ? parts.face : face(body_column(s, u), body_row(v))) < 0.0f) {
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
    if ((parts.known ? parts.hair : hair(body_column(s, u), body_row(v))) < 0.0f && v < 0.7f) {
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
    float shade = 0.8f + 0.45f * (fold - 0.5f) - 0.5f * du;
    return {shirt.r * shade, shirt.g * shade, shirt.b * shade};
}

/* ---- hair strands ----------------------------------------------------------- */

/* One step of a strand: a dab of coverage `al` at (px, py) pixels, of
 * radius rw pixels. */
struct Dab {
    float px, py, rw, al;
};

/* Thin anti-aliased curves that leave the hair's outline and fall under
 * their own weight, as the dabs of their steps (lay_strands draws them). */
std::vector<Dab> strand_dabs(const Shot &s, int sy)
{
    std::vector<Dab> dabs;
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
            dabs.push_back({u * scale, v * scale, w * scale, al});
        }
    }
    return dabs;
}

/* The dabs' coverage of rows y0 <= y < y1 of a coverage image of sx * sy
 * floats (0..1), each pixel the most any dab gives it. */
void lay_strands(const std::vector<Dab> &dabs, int sx, int sy, int y0, int y1, float *cover)
{
    for (const Dab &d : dabs) {
        float px = d.px, py = d.py, rw = d.rw, al = d.al;
        int x0 = (int)floorf(px - rw - 1.0f), x1 = (int)ceilf(px + rw + 1.0f);
        int ya = (int)floorf(py - rw - 1.0f), yb = (int)ceilf(py + rw + 1.0f);
        for (int y = std::max(std::max(0, ya), y0); y <= std::min(std::min(sy - 1, yb), y1 - 1); y++) {
            for (int x = std::max(0, x0); x <= std::min(sx - 1, x1); x++) {
                float dx = x + 0.5f - px, dy = y + 0.5f - py;
                float dist = sqrtf(dx * dx + dy * dy);
                /* a strand narrower than a pixel covers only part of it */
                float cov = al * std::min(1.0f, 2.0f * rw) * (1.0f - smooth01(dist - rw + 0.5f));
                float &c = cover[(size_t)y * sx + x];
                c = std::max(c, cov);
            }
        }
    }
}

unsigned char tobyte(float f)
{
    float p = f * 255.0f + 0.5f;
    /* 0 for anything not above 0 (also not a number); one expression, so
     * that a loop of them vectorises */
    return p > 0.0f ? (p > 255.0f ? (unsigned char)255 : (unsigned char)p) : (unsigned char)0;
}

/* ---- drawing a frame -------------------------------------------------------- */

/* The CPUs this process may run on (its affinity mask). */
int usable_threads()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

/* A frame is drawn on one more thread for every kPixelsPerThread pixels,
 * up to the CPUs there are: a 64x36 frame on one, 640x360 on fourteen. */
const size_t kPixelsPerThread = 16 * 1024;

/* band(y0, y1) for bands of the rows 0 .. sy - 1 side by side, one per
 * thread; each pixel is drawn alone, so any split gives the same bytes.
 * What a band throws (no memory for its rows) is thrown here once every
 * band has ended, as it would be on one thread. */
template <class Band> void on_threads(int sx, int sy, Band band)
{
    int threads = std::min(usable_threads(), std::max(1, (int)((size_t)sx * sy / kPixelsPerThread)));
    threads = std::min(threads, sy);
    auto rows = [sy, threads](int t) { return (int)((long)sy * t / threads); };
    std::mutex lock;
    std::exception_ptr thrown;
    auto guarded = [&band, &lock, &thrown](int y0, int y1) {
        try {
            band(y0, y1);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!thrown) thrown = std::current_exception();
        }
    };
    std::vector<std::thread> others;
    others.reserve(threads - 1);
    for (int t = 1; t < threads; t++) {
        try {
            others.emplace_back(guarded, rows(t), rows(t + 1));
        } catch (...) {
            guarded(rows(t), rows(t + 1)); /* no thread to be had: this one draws the band */
        }
    }
    guarded(0, rows(1));
    for (std::thread &t : others) t.join();
    if (thrown) std::rethrow_exception(thrown);
}

/* rows(y0, y1) for runs of kRun rows, taken in turn by as many threads as
 * on_threads starts, each taking the next run when it has drawn its own:
 * the rows through the subject cost several times the others, and bands
 * of a fixed size would leave the threads with the backdrop's waiting. */
const int kRun = 8;
template <class Rows> void on_threads_by_runs(int sx, int sy, Rows rows)
{
    std::atomic<int> next{0};
    on_threads(sx, sy, [&next, &rows, sy](int, int) {
        for (int y0; (y0 = next.fetch_add(kRun)) < sy;) rows(y0, std::min(sy, y0 + kRun));
    });
}

/* What every frame of one size and look shares: per pixel, the light on
 * the cloth with its creases, the cloth's tint, and what the stand's
 * shadow leaves of the light (shadow light only). Kept for the last size
 * and look drawn on each thread, so that a sequence draws them once. */
struct Backdrop {
    int sx = 0, sy = 0;
    SampleBacking backing = SAMPLE_GREEN;
    SampleLight light = SAMPLE_UNEVEN;
    std::vector<float> lit, tint, stand;
    std::vector<float> fold; /* fbm(u * 9, v * 3, 67), the shirt's folds where the subject is */
};

const Backdrop &backdrop(int sx, int sy, const SampleLook &look)
{
    static thread_local Backdrop mine;
    /* by reference: the threads below would each name their own */
    Backdrop &b = mine;
    if (b.sx == sx && b.sy == sy && b.backing == look.backing && b.light == look.light) return b;
    size_t n = (size_t)sx * sy;
    float px = 1.0f / sy, aspect = (float)sx / sy;
    bool lit = look.light != SAMPLE_EVEN, stand = look.light == SAMPLE_SHADOW;
    b.lit.assign(lit ? n : 0, 0.0f);
    b.tint.assign(n, 0.0f);
    b.stand.assign(stand ? n : 0, 0.0f);
    b.fold.assign(n, 0.0f);
    on_threads(sx, sy, [&b, sx, px, aspect, lit, stand](int y0, int y1) {
        /* the noises' u for every column, and their values along a row */
        std::vector<float> us[4];
        for (std::vector<float> &u : us) u.resize(sx);
        for (int x = 0; x < sx; x++) {
            float u = (x + 0.5f) * px;
            us[0][x] = u * 3.0f, us[1][x] = u * 2.0f, us[2][x] = u * 1.5f + 7.0f, us[3][x] = u * 9.0f;
        }
        FbmRows creases(us[0], 17), folds(us[1], 29), tints(us[2], 41), shirt(us[3], 67);
        std::vector<float> row((size_t)4 * sx);
        float *rc = row.data(), *rf = rc + sx, *rt = rf + sx, *rs = rt + sx;
        for (int y = y0; y < y1; y++) {
            float v = (y + 0.5f) * px;
            if (lit) creases.row(v * 1.2f, rc), folds.row(v * 2.0f, rf);
            tints.row(v * 1.5f, rt);
            shirt.row(v * 3.0f, rs);
            for (int x = 0; x < sx; x++) {
                float u = (x + 0.5f) * px;
                size_t i = (size_t)y * sx + x;
                if (lit) b.lit[i] = backing_light(u, v, aspect, rc[x], rf[x]);
                b.tint[i] = backing_tint(rt[x]);
                if (stand) b.stand[i] = stand_shadow(u, v, aspect);
                b.fold[i] = rs[x];
            }
        }
    });
    b.sx = sx, b.sy = sy, b.backing = look.backing, b.light = look.light;
    return b;
}

/* Which pixels need the subject's distance. A cell of pixels is tested
 * against the distance at its centre: body() changes by at most kSlope
 * per unit of distance (3.25 at its steepest, the hair's ends) and jumps
 * by at most kJump where the hair's tousled border starts (twice 0.0042),
 * so a cell whose centre is farther than the cell's reach beyond a
 * distance has every pixel beyond it. Where the subject's soft edge (at
 * most 3 pixels wide) is beyond reach, it has no share in the pixels;
 * where its shadow's smooth step is, the shadow is the step's end, the
 * same in every pixel. Blocks of kBlock pixels are tested first, the
 * cells of kCell pixels of a block that is not all beyond reach then. The
 * bounds are taken generously; below kTiledHeight rows a pixel is a large
 * part of the frame (the edge reaches past the side region's distance)
 * and every pixel computes the distance. */
const int kCell = 4, kBlock = 16;
const int kTiledHeight = 128;
const float kSlope = 5.0f, kJump = 0.009f, kMargin = 1e-4f;

/* What a cell of the frame needs: the edge's share (or none, beyond
 * reach), and the subject's shadow (or its step's end outside or
 * inside). */
enum Reach { NEAR, BEYOND_OUTSIDE, BEYOND_INSIDE };
struct Cell {
    bool edge_beyond;
    Reach shadow;
};

struct Frame {
    int sx, sy;
    Shot s;
    const BackingKind *k;
    SampleLight light;
    uint32_t seed;
    const Backdrop *back;
    const std::vector<float> *cover;
    unsigned char *rgba;
    float *matte;
    int cells_x;             /* cells per row */
    std::vector<Cell> cells; /* cells_x by ceil(sy / kCell) */
    /* the subject's distance's parts of each column, at the pixels' centres
     * and where their shadow is cast from */
    std::vector<BodyColumn> columns, shadow_columns;
};

/* Tests the pixels x0 <= x < x1, y0 <= y < y1 (their centre and reach);
 * false when none of them is beyond reach of anything. */
Cell test_cells(const Frame &f, int x0, int x1, int y0, int y1)
{
    float px = f.s.px;
    float uc = 0.5f * (x0 + x1) * px, vc = 0.5f * (y0 + y1) * px;
    float reach = kSlope * 0.5f * sqrtf((float)((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0))) * px + kJump;
    Cell c = {body(f.s, uc, vc) - reach >= 3.0f * px + kMargin, NEAR};
    if (f.light != SAMPLE_EVEN) {
        float sh = body(f.s, uc - 0.05f, vc - 0.03f), far = shadow_reach(f.light) + kMargin;
        if (sh - reach >= far)
            c.shadow = BEYOND_OUTSIDE;
        else if (sh + reach <= -far)
            c.shadow = BEYOND_INSIDE;
    }
    return c;
}

void find_cells(Frame *f)
{
    f->cells_x = (f->sx + kCell - 1) / kCell;
    int cells_y = (f->sy + kCell - 1) / kCell;
    f->cells.assign((size_t)f->cells_x * cells_y, Cell{false, NEAR});
    if (f->sy < kTiledHeight) return;
    /* each band of rows takes the rows of blocks that start in it */
    on_threads(f->sx, f->sy, [f](int y0, int y1) {
        for (int by = (y0 + kBlock - 1) / kBlock * kBlock; by < y1; by += kBlock) {
            for (int bx = 0; bx < f->sx; bx += kBlock) {
                Cell whole = test_cells(*f, bx, std::min(f->sx, bx + kBlock), by, std::min(f->sy, by + kBlock));
                bool settled = whole.edge_beyond && (f->light == SAMPLE_EVEN || whole.shadow != NEAR);
                for (int cy = by; cy < std::min(f->sy, by + kBlock); cy += kCell) {
                    for (int cx = bx; cx < std::min(f->sx, bx + kBlock); cx += kCell) {
                        Cell c = settled
                                     ? whole
                                     : test_cells(*f, cx, std::min(f->sx, cx + kCell), cy, std::min(f->sy, cy + kCell));
                        f->cells[(size_t)(cy / kCell) * f->cells_x + cx / kCell] = c;
                    }
                }
            }
        }
    });
}

/* Sensor grain of one row, stronger in blue as on real cameras: what is
 * added to each channel. */
SAMPLE_WIDE void grain_row(const Frame &f, int y, float *r, float *g, float *b)
{
    float gr = 0.011f, gb = 0.018f;
    /* roughly Gaussian, mean 0, standard deviation about 1: four unit()
     * draws summed; hash3() and unit() written out over the row, so that
     * the compiler can take several pixels at once */
    uint32_t zs[12];
    for (int c = 0; c < 3; c++)
        for (int j = 0; j < 4; j++) zs[4 * c + j] = (f.seed + (uint32_t)c + 101u * (uint32_t)j) * 0xcb1ab31fu;
    float scale[3] = {gr, 0.8f * gr, gb};
    float *out[3] = {r, g, b};
    uint32_t yh = (uint32_t)y * 0xd8163841u;
    for (int c = 0; c < 3; c++) {
        float *o = out[c];
        for (int x = 0; x < f.sx; x++) {
            uint32_t xy = (uint32_t)x * 0x8da6b343u ^ yh;
            float sum = 0.0f;
            for (int j = 0; j < 4; j++) {
                uint32_t h = xy ^ zs[4 * c + j];
                h ^= h >> 16;
                h *= 0x7feb352du;
                h ^= h >> 15;
                h *= 0x846ca68bu;
                h ^= h >> 16;
                float un = (float)(h >> 8) * (1.0f / 16777216.0f);
                sum = j ? sum + un : un;
            }
            o[x] = scale[c] * ((sum - 2.0f) * 1.732f);
        }
    }
}

/* The backing's colour in the pixels of row y, from what the subject's
 * shadow leaves of the light in each (lit_by). */
SAMPLE_WIDE void backing_row(const Frame &f, int y, const float *lit_by, float *__restrict r, float *__restrict g,
                             float *__restrict b)
{
    const float *lit = f.light != SAMPLE_EVEN ? f.back->lit.data() + (size_t)y * f.sx : nullptr;
    const float *tint = f.back->tint.data() + (size_t)y * f.sx;
    const float *stand = f.light == SAMPLE_SHADOW ? f.back->stand.data() + (size_t)y * f.sx : nullptr;
    const BackingKind &k = *f.k;
    for (int x = 0; x < f.sx; x++) {
        Rgb c = backing(k, f.light, lit ? lit[x] : 0.0f, tint[x], lit_by[x], stand ? stand[x] : 1.0f);
        r[x] = c.r, g[x] = c.g, b[x] = c.b;
    }
}

/* The rest of row y once the subject is in (r, g, b, and its share
 * `inside` of each pixel): the loose strands over it, the matte, the
 * grain, and the bytes. */
SAMPLE_WIDE void finish_row(const Frame &f, int y, const float *r, const float *g, const float *b, const float *inside,
                            const float *grain_r, const float *grain_g, const float *grain_b)
{
    Rgb strandc = {0.36f, 0.25f, 0.15f};
    Rgb spill = {f.k->sr, f.k->sg, f.k->sb};
    /* loose hair is thin enough to take on the backing's colour */
    Rgb st = mixc(strandc, spill, 0.25f);
    const float *cover = f.cover->data() + (size_t)y * f.sx;
    unsigned char *__restrict p = f.rgba + (size_t)4 * y * f.sx;
    for (int x = 0; x < f.sx; x++) {
        float sc = cover[x];
        float cr = sc > 0.0f ? mixf(r[x], st.r, sc) : r[x];
        float cg = sc > 0.0f ? mixf(g[x], st.g, sc) : g[x];
        float cb = sc > 0.0f ? mixf(b[x], st.b, sc) : b[x];
        cr += grain_r[x];
        cg += grain_g[x];
        cb += grain_b[x];
        p[4 * x] = tobyte(cr);
        p[4 * x + 1] = tobyte(cg);
        p[4 * x + 2] = tobyte(cb);
        p[4 * x + 3] = 255;
    }
    /* the share of the pixel that is subject: what the backing keeps of
     * it is (1 - inside) * (1 - sc) */
    if (f.matte) {
        float *__restrict m = f.matte + (size_t)y * f.sx;
        for (int x = 0; x < f.sx; x++) m[x] = 1.0f - (1.0f - std::max(0.0f, inside[x])) * (1.0f - cover[x]);
    }
}

/* Row y of the frame; `work` holds 5 * sx floats. */
void draw_row(const Frame &f, int y, float *work, const float *grain_r, const float *grain_g, const float *grain_b)
{
    const Shot &s = f.s;
    Rgb spill = {f.k->sr, f.k->sg, f.k->sb};
    bool lit = f.light != SAMPLE_EVEN;
    float shadow_outside = subject_shadow(f.light, 1.0f), shadow_inside = subject_shadow(f.light, -1.0f);
    const Cell *cells = &f.cells[(size_t)(y / kCell) * f.cells_x];
    float row_v = (y + 0.5f) * s.px;
    BodyRow row = body_row(row_v), shadow_row = body_row(row_v - 0.03f);
    int sx = f.sx;
    float *lit_by = work, *r = work + sx, *g = r + sx, *b = g + sx, *inside = b + sx;
    /* what the subject's shadow leaves of the light */
    for (int x = 0; x < sx; x++) {
        const Cell &cell = cells[x / kCell];
        lit_by[x] = !lit                                ? 1.0f
                    : cell.shadow == BEYOND_OUTSIDE    ? shadow_outside
                    : cell.shadow == BEYOND_INSIDE     ? shadow_inside
                                                       : subject_shadow(f.light, body(f.shadow_columns[x], shadow_row));
    }
    backing_row(f, y, lit_by, r, g, b);
    /* the subject, where its soft edge reaches */
    for (int x = 0; x < sx; x++) {
        inside[x] = 0.0f;
        if (cells[x / kCell].edge_beyond) continue;
        size_t i = (size_t)y * sx + x;
        float u = (x + 0.5f) * s.px, v = (y + 0.5f) * s.px;
        FaceAndHair parts;
        float d = body(f.columns[x], row, &parts) / s.px; /* distance in pixels */
        /* edge softness: about 1.5 pixels, more on the shoulders (out of focus) */
        float soft = 1.2f + 1.8f * smooth01((v - 0.6f) / 0.3f);
        float in = 1.0f - smooth01(d / (2.0f * soft) + 0.5f);
        inside[x] = in;
        if (in > 0.0f) {
            Rgb fg = subject(s, u, v, parts, f.back->fold[i]);
            /* light from the backing wraps round the rim */
            float depth = std::max(0.0f, -d) * s.px / 0.02f;
            float rim = 0.45f * expf(-depth * 3.0f);
            if (f.k->blue)
                fg = {fg.r * (1.0f - 0.5f * rim), fg.g * (1.0f - 0.2f * rim), mixf(fg.b, spill.b, rim)};
            else fg = {fg.r * (1.0f - 0.5f * rim), mixf(fg.g, spill.g, rim), fg.b * (1.0f - 0.2f * rim)};
            Rgb c = mixc({r[x], g[x], b[x]}, fg, in);
            r[x] = c.r, g[x] = c.g, b[x] = c.b;
        }
    }
    finish_row(f, y, r, g, b, inside, grain_r, grain_g, grain_b);
}

}  // namespace

void sample_shot(int sx, int sy, int frame, const SampleLook &look, unsigned char *rgba, float *matte)
{
    if (sx <= 0 || sy <= 0 || !rgba) return;
    Frame f;
    f.sx = sx, f.sy = sy;
    f.k = &backings[look.backing];
    f.light = look.light;
    float aspect = (float)sx / sy;
    f.s.cx = 0.5f * aspect - 0.05f * std::min(aspect, 1.8f);
    f.s.px = 1.0f / sy;
    f.s.sway = 0.012f * sinf(frame * 0.35f);
    f.seed = 1000u + (uint32_t)frame * 7u;
    f.back = &backdrop(sx, sy, look);
    f.rgba = rgba, f.matte = matte;

    std::vector<float> cover((size_t)sx * sy, 0.0f);
    std::vector<Dab> dabs = strand_dabs(f.s, sy);
    on_threads(sx, sy, [&dabs, &cover, sx, sy](int y0, int y1) { lay_strands(dabs, sx, sy, y0, y1, cover.data()); });
    f.cover = &cover;
    find_cells(&f);
    f.columns.resize(sx);
    f.shadow_columns.resize(sx);
    for (int x = 0; x < sx; x++) {
        float u = (x + 0.5f) * f.s.px;
        f.columns[x] = body_column(f.s, u);
        f.shadow_columns[x] = body_column(f.s, u - 0.05f);
    }

    on_threads_by_runs(sx, sy, [&f](int y0, int y1) {
        std::vector<float> grains((size_t)3 * f.sx), work((size_t)5 * f.sx);
        for (int y = y0; y < y1; y++) {
            grain_row(f, y, grains.data(), grains.data() + f.sx, grains.data() + 2 * f.sx);
            draw_row(f, y, work.data(), grains.data(), grains.data() + f.sx, grains.data() + 2 * f.sx);
        }
    });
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
