/* The built-in sample: a deterministic green-screen frame made in code, so
 * the demo, the tests and the benchmarks need no footage from outside.
 *
 * A person (head, hair with loose strands, neck, shoulders) shot against an
 * unevenly lit, slightly creased green backing with sensor grain; the
 * subject's edges are soft and its rim carries spill from the backing.
 * The backing's colour and its lighting can be chosen, and the true share
 * of subject in every pixel (its matte) comes with the picture, so that
 * keying can be measured against the truth. The picture scales with the
 * frame height; the same arguments always give the same bytes, drawn on
 * the CPUs the process may use (its affinity mask), with what every frame
 * of a size shares kept from one frame to the next on each thread. */
#ifndef CHROMASIEVE_SAMPLE_H
#define CHROMASIEVE_SAMPLE_H

#include <string>

/* The backing's colour, in the order of sample_backing_names(). */
enum SampleBacking { SAMPLE_GREEN, SAMPLE_BRIGHT_GREEN, SAMPLE_DARK_GREEN, SAMPLE_TEAL_GREEN, SAMPLE_BLUE };

/* The light on the backing: uneven (a hot spot, darker corners, creases,
 * a soft shadow of the subject), even (one level, no shadow), or shadow
 * (uneven with deep, hard-edged shadows across it). */
enum SampleLight { SAMPLE_UNEVEN, SAMPLE_EVEN, SAMPLE_SHADOW };

struct SampleLook {
    SampleBacking backing = SAMPLE_GREEN;
    SampleLight light = SAMPLE_UNEVEN;
};

/* Fills rgba (4 * sx * sy bytes, row-major, R G B A, alpha 255) with frame
 * `frame` of the shot, and, when matte is not null, matte (sx * sy floats)
 * with the share of each pixel covered by the subject, 0 on pure backing
 * and 1 on pure subject. From frame to frame the subject sways a little
 * and the grain changes, as in real footage. */
void sample_shot(int sx, int sy, int frame, const SampleLook &look, unsigned char *rgba, float *matte);

/* The default look at frame `frame`, and at frame 0. */
void sample_frame_at(int sx, int sy, int frame, unsigned char *rgba);
void sample_frame(int sx, int sy, unsigned char *rgba);

/* Names of the backings and lightings as the command takes them. */
bool sample_backing_named(const std::string &name, SampleBacking *out);
bool sample_light_named(const std::string &name, SampleLight *out);
const char *sample_backing_name(SampleBacking b);
const char *sample_light_name(SampleLight l);
std::string sample_backing_names(); /* "green, bright-green, ..." */
std::string sample_light_names();
bool sample_backing_is_green(SampleBacking b);

#endif
