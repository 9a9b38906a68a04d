/* Frame patterns: names such as shot.%04d.png that hold a frame number,
 * and the file name of each frame. */
#ifndef CHROMASIEVE_SETTINGS_FRAME_NAMES_H
#define CHROMASIEVE_SETTINGS_FRAME_NAMES_H

#include <string>

/* Whether a name holds a frame-number conversion (%d, %04d, ...). */
bool is_pattern(const std::string &name);

/* A pattern is usable if it holds exactly one %d-style conversion and
 * otherwise only %%; a plain name is always usable. */
bool pattern_ok(const std::string &name, std::string *err);

/* The file name of one frame of a pattern (a plain name stays as it is). */
std::string frame_path(const std::string &pattern, int frame);

/* The lowest frame number of a pattern whose file is there, in the
 * pattern's folder; false when there is none (or no such folder). */
bool first_frame_on_disk(const std::string &pattern, int *frame);

/* The longest run of consecutive frame numbers of a pattern whose files
 * are there, *first to *last (of runs of one length, the lowest); false
 * when there is no file of it. */
bool frame_run_on_disk(const std::string &pattern, int *first, int *last);

#endif
