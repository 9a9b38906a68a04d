/* The effect's parameters as frei0r parameters, and as the positional
 * string ffmpeg's frei0r filter takes (filter_params=V0|V1|...): one per
 * row of the effect's table, in its order, named after the fields of the
 * parameter block. frei0r numbers lie in [0, 1], so a row's kind decides
 * how it is shown:
 *   toggle                       -> bool (y or n in ffmpeg)
 *   three-state toggle, or a whole number with words for its states
 *                                -> string: the command's words or digits
 *   colour swatch                -> colour r/g/b in 0..1 (opaque)
 *   number with bounds 0..1      -> double in its own units
 *   any other number             -> double, 0..1 mapped linearly onto the
 *                                   row's bounds (whole numbers rounded)
 * The frei0r adapter (frei0r/parameters.cpp) reads the values by these
 * kinds; `chromasieve info --frei0r` writes them. */
#ifndef CHROMASIEVE_SETTINGS_FREI0R_PARAMS_H
#define CHROMASIEVE_SETTINGS_FREI0R_PARAMS_H

#include <string>
#include <vector>

#include "host.h"

enum Frei0rKind { FREI0R_BOOL, FREI0R_STRING, FREI0R_COLOUR, FREI0R_OWN, FREI0R_MAPPED };

/* How a slot of the loaded table is shown to frei0r. */
Frei0rKind frei0r_kind(const HostPlugin *plug, int slot);

/* The parameters the frei0r filter starts from: the table's defaults
 * with talk 0 (nothing on a host's console unless asked). */
std::vector<unsigned char> frei0r_defaults(const HostPlugin *plug);

/* One slot's value as ffmpeg's frei0r filter takes it, in the shortest
 * form that the filter reads back to the same value in the block. */
std::string frei0r_value(const HostPlugin *plug, const std::vector<unsigned char> &block, int slot);

/* Every slot with a field name, in order, joined by '|': the filter's
 * filter_params for the block. */
std::string frei0r_positional(const HostPlugin *plug, const std::vector<unsigned char> &block);

#endif
