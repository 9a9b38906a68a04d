/* Finding the key box (ymin, ymax, uclip, vclip) from a shot.
 *
 * The plug-in removes a pixel when its Y lies strictly between ymin and
 * ymax and its U and V lie strictly below uclip and vclip: a box that
 * takes in the lower left corner of the U/V plane, where greens lie. The
 * routine here finds the backing, in the whole shot or in regions a person
 * marked on it, and the box that removes it while keeping the rest. The
 * `suggest` command and the tuning panel's picking both use it. */
#ifndef CHROMASIEVE_SHOTS_SUGGEST_H
#define CHROMASIEVE_SHOTS_SUGGEST_H

#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "rules.h" /* the plug-in's own test of the key box, outsidebox */

/* The key box: what the plug-in's ymin, ymax, uclip and vclip are set to.
 * Its defaults are those of the plug-in's table (key_box_defaults). */
struct KeyBox {
    float ymin = 0, ymax = 0, uclip = 0, vclip = 0;
};

/* The box a parameter block of the plug-in sets. */
KeyBox key_box_of(const HostPlugin *plug, const std::vector<unsigned char> &block);

/* The box of the plug-in's table's defaults, as a new block holds them. */
KeyBox key_box_defaults(const HostPlugin *plug);

/* Which bounds of the box a pixel fails, as the plug-in's key tests them
 * (a value on a bound is outside); 0 means inside: the pixel is removed. */
enum { FAIL_YMIN = 1, FAIL_YMAX = 2, FAIL_UCLIP = 4, FAIL_VCLIP = 8 };
inline int box_fails(const KeyBox &b, float y, float u, float v)
{
    return (y <= b.ymin ? FAIL_YMIN : 0) | (y >= b.ymax ? FAIL_YMAX : 0) | (u >= b.uclip ? FAIL_UCLIP : 0) |
           (v >= b.vclip ? FAIL_VCLIP : 0);
}

/* Whether the box removes a pixel of that Y, U and V: the plug-in's own
 * test, the one suggest and its callers make; box_fails above only says
 * which bounds a kept pixel fails, for the report. */
inline bool box_removes(const KeyBox &b, float y, float u, float v)
{
    return !outsidebox(y, u, v, b.ymin, b.ymax, b.uclip, b.vclip);
}

/* A shot in the keyer's Y, U, V, one plane each, converted by the loaded
 * plug-in's own routines so that every comparison here is the plug-in's.
 * `skip` marks pixels the key leaves alone (alpha exactly 0). yuv_shot
 * also takes the plug-in's default box, which a suggestion that finds no
 * backing proposes. */
struct YuvShot {
    int sx = 0, sy = 0;
    std::vector<float> y, u, v;
    std::vector<unsigned char> skip;
    void (*to_rgb)(const float *yuv, float *rgb) = nullptr; /* the plug-in's fyuv2frgb */
    KeyBox defaults;                                        /* the plug-in's default box */
};

bool yuv_shot(const HostPlugin *plug, const Picture &pic, YuvShot *out, std::string *err);

/* The pixels of the shot the key looks at (not skipped) whose Y, U or V is
 * NaN or infinite: no box can be found from them, and a float file may
 * hold them (a render's stray samples). */
size_t shot_not_numbers(const YuvShot &shot);

/* A rectangle of pixels, x and y from the top left corner. */
struct Region {
    int x = 0, y = 0, w = 0, h = 0;
};

/* Parses "X,Y,W,H"; false when it is not four whole numbers with W, H > 0. */
bool region_parse(const std::string &text, Region *r);

struct Suggestion {
    bool found = false;      /* a backing the keyer can remove was found */
    KeyBox box;              /* the box proposed (the defaults when !found) */
    float y = 0, u = 0, v = 0; /* the backing's median colour in YUV */
    float r = 0, g = 0, b = 0; /* and in RGB, 0..1 */
    double share = 0;        /* share of the frame that is backing */
    double removed = 0;      /* share of the backing the box removes */
    double lost = 0;         /* share of the subject away from the backing's edges it removes too */
    size_t rest = 0;         /* pixels the backing's model does not take for backing */
    size_t taken = 0;        /* of them, those the box removes */
    size_t taken_edge = 0;   /* of those, the ones along the backing's edges (mixed pixels) */
    bool separable = false;  /* at most 0.5 % of either goes the wrong way */
    std::string warning;     /* one line when !found or !separable */
};

/* Finds the backing and the box for it. The backing starts from the core
 * of the dominant strong colour of low V (greens and blues) in the shot's
 * U/V histogram, or from the regions' pixels, and is then every pixel that
 * matches a model of the backing fitted over the frame (its Y, and its U
 * and V per unit of Y, as smooth surfaces of position), which follows
 * uneven light and shadows; the regions' pixels themselves always count as
 * backing. A backing that is not green or blue, or a box that would remove
 * most of what is not backing, is no box (found false, with the warning).
 * Regions are clipped to the frame; a region outside it is an error. */
bool suggest_box(const YuvShot &shot, const std::vector<Region> &regions, Suggestion *out, std::string *err);

/* The box that minimises (share of `gone` weight kept) + (share of `kept`
 * weight removed), by line searches over one bound at a time on steps of
 * 0.001, from `start`. Each weight vector has one entry per pixel. The
 * bounds are multiples of 0.001 so that "%.3f" writes them exactly as
 * they were tested. Returns the cost reached. */
double box_search(const YuvShot &shot, const std::vector<float> &gone, const std::vector<float> &kept, KeyBox *box);

/* The four bounds as the command line takes them: "ymin=0.062" and so on. */
std::vector<std::string> box_assignments(const KeyBox &box);

#endif
