/* --plate: the clean plate, the empty backing under the shot's light,
 * that the soft matte takes for the backing behind every pixel instead of
 * filling it in from the keyed-out pixels (refine/soft_matte.h). */
#ifndef CHROMASIEVE_RENDER_PLATE_H
#define CHROMASIEVE_RENDER_PLATE_H

#include <string>

#include "key_setup.h"

/* Reads s.plate, when given, into s.plate_picture once for the run, as a
 * background still is read: on the pixel path of the frames (the raw
 * stream's, or the first frame's file's) and encoded for the key as they
 * are (--colorspace). False, with one line in *err, when it cannot be
 * read or is not the size of the frames. Each worker process reads it
 * too, from the same arguments. */
bool read_plate(KeySetup &s, std::string *err);

/* The line for a plate whose size is not the frame's; `frame` names it
 * ("standard input" for a raw stream). */
std::string plate_size_error(const KeySetup &s, int plate_sx, int plate_sy, const std::string &frame, int sx, int sy);

#endif
