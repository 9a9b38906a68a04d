/* Steadying a shot across frames before it is keyed, so that the matte
 * holds still where the picture does: sensor noise that changes from
 * frame to frame would otherwise make edge pixels flip and hair shimmer.
 *
 * Each pixel of the frame being keyed is averaged with the same pixel of
 * its neighbouring frames where the picture there has not changed beyond
 * the shot's grain (its noise); where the subject moves, the frame's own
 * pixel is kept, so the matte follows the subject with no trail. A
 * neighbour that differs from the frame over most of the picture lies
 * across a cut: it, and the frames beyond it, are left out, and the frame
 * starts afresh.
 *
 * The key is pulled from the steadied frame; the grain the steadying took
 * out of the subject is laid back on the keyed result (regrain), so the
 * subject keeps its own texture.
 *
 * A frame's result depends only on the frames given, in a fixed order of
 * every sum, with no fused multiply-add: the same bits for any number of
 * jobs, and a frame keyed again alone equals the same frame in the run. */
#ifndef CHROMASIEVE_TEMPORAL_STEADY_H
#define CHROMASIEVE_TEMPORAL_STEADY_H

#include <stddef.h>

#include <string>

struct TemporalSettings {
    int reach = 1;      /* the frames taken on each side of the one keyed */
    float grain = 0.0f; /* the shot's noise, a standard deviation in values of 0..1;
                           0: measured on each neighbourhood */
};

/* The most frames taken on each side. */
const int kTemporalMaxReach = 4;

/* Reads "reach=R" and "grain=G" (either may be left out, in any order,
 * separated by commas) into `t`; on a bad text returns false with one line
 * in `err`. */
bool temporal_parse(const std::string &text, TemporalSettings *t, std::string *err);

/* The steadied frame. `frames[0..n)` are the neighbourhood in time order,
 * `frames[centre]` the frame being keyed (n may be 1: it is then copied);
 * all RGBA floats of sx*sy pixels, the result into `steady`. The alpha of
 * the frame being keyed is kept as it is. */
void steady_frame(const TemporalSettings &t, int sx, int sy, const float *const *frames, int n, int centre,
                  float *steady);

/* The same on RGBA bytes (a byte is v / 255). */
void steady_frame_bytes(const TemporalSettings &t, int sx, int sy, const unsigned char *const *frames, int n,
                        int centre, unsigned char *steady);

/* The byte path's forms, every one the same bits: plain C++, SSE2 and
 * AVX2; steady_frame_bytes takes the fastest the processor runs. This
 * runs the one asked for, or returns false (writing nothing) where the
 * build or the processor lacks it: how the forms are checked against
 * each other. */
enum SteadyForm { STEADY_PLAIN, STEADY_SSE2, STEADY_AVX2 };
bool steady_frame_bytes_form(SteadyForm form, const TemporalSettings &t, int sx, int sy,
                             const unsigned char *const *frames, int n, int centre, unsigned char *steady);

/* Lays the grain the steadying took out back on the keyed result `out`
 * (RGBA, the key in its alpha a): each colour gains a (shot - steady),
 * the share of the pixel that is subject, and stays within 0..1. */
void regrain(int sx, int sy, const float *shot, const float *steady, float *out);
void regrain_bytes(int sx, int sy, const unsigned char *shot, const unsigned char *steady, unsigned char *out);

/* regrain_bytes in the form asked for (plain C++ or SSE2; AVX2 has none
 * of its own), as steady_frame_bytes_form: false where it does not run. */
bool regrain_bytes_form(SteadyForm form, int sx, int sy, const unsigned char *shot, const unsigned char *steady,
                        unsigned char *out);

/* The memory steady_frame takes beside the frames it is given. */
size_t steady_memory(int sx, int sy);

#endif
