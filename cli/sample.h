/* The built-in sample: a deterministic green-screen frame made in code, so
 * the demo, the tests and the benchmarks need no footage from outside.
 *
 * A person (head, hair with loose strands, neck, shoulders) shot against an
 * unevenly lit, slightly creased green backing with sensor grain; the
 * subject's edges are soft and its rim carries green spill from the
 * backing. The picture scales with the frame height; the same arguments
 * always give the same bytes. */
#ifndef CHROMASIEVE_SAMPLE_H
#define CHROMASIEVE_SAMPLE_H

/* Fills rgba (4 * sx * sy bytes, row-major, R G B A, alpha 255) with the
 * sample. Same as sample_frame_at(sx, sy, 0, rgba). */
void sample_frame(int sx, int sy, unsigned char *rgba);

/* The same shot at frame number `frame`: the subject sways a little and
 * the grain changes from frame to frame, as in real footage. */
void sample_frame_at(int sx, int sy, int frame, unsigned char *rgba);

#endif
