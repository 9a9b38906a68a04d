/* The settings of a key in words, as the command, the tuning panel and
 * the frei0r adapter read and write them: the plug-in's parameters by
 * name (--set NAME=VALUE, params.h), presets (--params, presets.h),
 * numbers, sizes, frame ranges and amounts of memory (numbers.h),
 * frame-name patterns (frame_names.h), the --refine choice
 * (refine_choice.h), whether the settings make a picture to look at
 * (output_alpha.h), straight or associated colour (straight_colour.h),
 * a value as an error line repeats it (shown_value.h), and the
 * parameters as frei0r and ffmpeg's frei0r filter take them
 * (frei0r_params.h). */
#ifndef CHROMASIEVE_SETTINGS_H
#define CHROMASIEVE_SETTINGS_H

#include "frame_names.h"
#include "frei0r_params.h"
#include "numbers.h"
#include "output_alpha.h"
#include "params.h"
#include "presets.h"
#include "refine_choice.h"
#include "shown_value.h"
#include "straight_colour.h"

#endif
