/* Whether a frame's output is finished, for --skip-existing: a file that
 * is there is not enough, since another tool (a copy cut short, a full
 * disk under a program that does not sync and rename) may have left it
 * empty or cut. */
#ifndef CHROMASIEVE_RENDER_FINISHED_FRAME_H
#define CHROMASIEVE_RENDER_FINISHED_FRAME_H

#include "key_setup.h"

/* Whether the output file of `frame` reads as a whole picture of what the
 * run would write there: the foreground frame's width and height (when
 * its header can be read), as many channels as the run writes (colour
 * and the key, or colour alone with --opaque), and every pixel read to
 * the file's end through the image module, so that a file cut short,
 * whose header is whole, is not finished. */
bool frame_finished(const KeySetup &s, int frame);

/* frame_finished for the n frames from `first` on, into done[0..n), on
 * as many threads as the run has jobs: reading a frame whole costs
 * a few percent of keying it, and each holds the frame's picture, so no
 * more at once than a gigabyte of them holds. */
void frames_finished(const KeySetup &s, int first, int n, char *done);

#endif
