/* Shots: the built-in sample frame (sample.h), which the command, its
 * tests and the benchmarks all draw alike, the key box found from a shot
 * (suggest.h), for `chromasieve suggest` and the tuning panel, and the
 * whole key found from a frame (auto_key.h), for --auto. */
#ifndef CHROMASIEVE_SHOTS_H
#define CHROMASIEVE_SHOTS_H

#include "auto_key.h"
#include "sample.h"
#include "suggest.h"

#endif
