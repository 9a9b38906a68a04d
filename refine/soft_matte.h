/* The soft matte: alpha in 0..1 for every pixel from its colour against
 * an estimate of the backing behind it, beyond the hard yes-or-no of the
 * plug-in's key box.
 *
 * The key's result says which pixels are surely backing (keyed out, with
 * all their neighbours) and surely subject (kept, with theirs). From the
 * first, the backing behind every pixel is filled in (or taken from a
 * clean plate where one is given), following uneven light; from the
 * second, the subject's colour near every pixel, with the green it owes
 * to the backing's spill taken out. Each pixel's alpha is then where its
 * colour lies between the two, I = a F + (1 - a) B solved for a, with
 * the values within the backing's grain of 0 or 1 taken as 0 or 1; its
 * colour is the subject's own, I - (1 - a) B, laid over the background.
 *
 * Deterministic: one thread, a fixed order of every sum, no fused
 * multiply-add, so the bits are the same on every run and machine and for
 * any number of jobs.
 *
 * Its buffers, on the grid of 4x4 blocks (a sixteenth of the frame's
 * pixels, none of the frame's size), are kept by the calling thread from
 * frame to frame, so that the frames of a run reuse them rather than pay
 * for fresh pages; they are released when the thread ends. */
#ifndef CHROMASIEVE_REFINE_SOFT_MATTE_H
#define CHROMASIEVE_REFINE_SOFT_MATTE_H

#include <stddef.h>

struct SoftMatteSettings {
    /* The backing's grain: the standard deviation of its noise, in values
     * of 0..1. Zero: measured on each frame's plain backing. */
    float grain = 0.0f;
};

/* Makes the matte of a keyed frame in place. `fg` is the shot, `out` the
 * plug-in's result (its alpha the hard key), `plate` the empty backing
 * under the same light or null, `bg` the background laid under the key or
 * null (the colour the key laid where it removed the backing is laid
 * then). All RGBA floats, sx*sy pixels. */
void soft_matte_frame(const SoftMatteSettings &s, int sx, int sy, const float *fg, const float *plate,
                      const float *bg, float *out);

/* The same on RGBA bytes (a byte is v / 255), rounded back to bytes. */
void soft_matte_frame_bytes(const SoftMatteSettings &s, int sx, int sy, const unsigned char *fg,
                            const unsigned char *plate, const unsigned char *bg, unsigned char *out);

/* The grain soft_matte_frame measures on a keyed frame (what a run holds
 * for its later frames): 0 when the frame has no plain backing. */
float soft_matte_grain(int sx, int sy, const float *fg, const float *out);
float soft_matte_grain_bytes(int sx, int sy, const unsigned char *fg, const unsigned char *out);

/* The memory soft_matte_frame takes (and its thread keeps) beside the
 * frames it is given. */
size_t soft_matte_memory(int sx, int sy);

#endif
