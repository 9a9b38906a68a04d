/* Matte refinement after the key: the guided filter (He, Sun, Tang) turns
 * the plug-in's hard alpha into a soft one that follows the edges of the
 * foreground, and in the pixels made partial the subject's colour is
 * unmixed from the backing seen nearby and laid over the background.
 * Deterministic: one thread, a fixed order of every sum, no fused
 * multiply-add, so the bits are the same on every run and machine. */
#ifndef CHROMASIEVE_REFINE_H
#define CHROMASIEVE_REFINE_H

#include <stddef.h>

#include <string>

struct RefineSettings {
    bool soft = false;  /* the soft matte (soft_matte.h) rather than the guided filter */
    float grain = 0.0f; /* the soft matte's backing grain (0: measured on each frame) */
    int radius = 2;     /* window radius of the guided filter, in pixels */
    float eps = 1e-3f;  /* regularisation: larger keeps the matte harder */
    int reach = 8;      /* how far from the key's edge, in pixels, the colours kept
                           and keyed out are sampled and the matte may change */
};

/* Reads "radius=R,eps=E,reach=D" (any part may be left out, in any order),
 * or "soft" with an optional ",grain=G", into `s`; on a bad text returns
 * false with one line in `err`. */
bool refine_parse(const std::string &text, RefineSettings *s, std::string *err);

/* Refines a keyed frame in place, by the guided filter or, with s.soft,
 * the soft matte (soft_matte.h). `fg` is the foreground, `out` the keyed
 * result (RGBA floats, sx*sy pixels, the key in its alpha), `plate` the
 * clean plate the soft matte takes for the backing or null (the guided
 * filter takes none), `bg` the background laid under the key (RGBA
 * floats) or null, in which case the background is taken from the
 * keyed-out pixels nearby. Pixels whose alpha the refinement leaves as it
 * was keep their bits. */
void refine_frame(const RefineSettings &s, int sx, int sy, const float *fg, const float *plate, const float *bg,
                  float *out);

/* The most memory refine_frame (or refine_frame_bytes) takes beside the
 * frames it is given, for a frame of sx by sy pixels: its marks of the
 * edge band (two bytes a pixel, and a few rows while the band is found),
 * the planes of one rectangle of rows at most as wide as the frame, and
 * the refined pixels waiting to be stored. */
size_t refine_memory(const RefineSettings &s, int sx, int sy);

/* The same on RGBA bytes (a byte is v / 255): what refine_frame gives on
 * the bytes as floats, rounded back to bytes, without frame-sized copies. */
void refine_frame_bytes(const RefineSettings &s, int sx, int sy, const unsigned char *fg,
                        const unsigned char *plate, const unsigned char *bg, unsigned char *out);

#endif
