/* Shots: the built-in sample frame (sample.h), which the command, its
 * tests and the benchmarks all draw alike, and the key box found from a
 * shot (suggest.h), for `chromasieve suggest` and the tuning panel. */
#ifndef CHROMASIEVE_SHOTS_H
#define CHROMASIEVE_SHOTS_H

#include "sample.h"
#include "suggest.h"

#endif
