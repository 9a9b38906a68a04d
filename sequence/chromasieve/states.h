/* chromasieve: the effect's selectors by name, and how a three-state slot
 * of the parameter block holds its state. The plug-in, the hosts
 * (host/defaults.h) and the tests read the same names and the same
 * encoding from here. Plain C99 as well as C++. */
#ifndef CHROMASIEVE_STATES_H
#define CHROMASIEVE_STATES_H

#include <stdint.h>
#include <string.h>

/* The displays, showchannel's values; a value outside them shows the
 * composite. */
enum {
    SHOW_COMPOSITE = 0, /* the key composited over the background */
    SHOW_SELECTION = 1, /* which of the key box's tests each pixel meets */
    SHOW_MATTE = 2,     /* the composite's alpha as grey */
    SHOW_Y = 3,         /* the foreground's Y, U or V as grey */
    SHOW_U = 4,
    SHOW_V = 5,
    SHOW_COUNT = 6
};

/* The states of the three-state controls. */
enum { EFFECT_OFF = 0, EFFECT_ON = 1, EFFECT_INVERT = 2 };                      /* doit */
enum { BACKGROUND_COLOUR = 0, BACKGROUND_CHECKER = 1, BACKGROUND_SECOND = 2 }; /* check */
enum { TALK_QUIET = 0, TALK_INFO = 1, TALK_MORE = 2 };                          /* talk */
enum { SPILL_OFF = 0, SPILL_MANUAL = 1, SPILL_AUTO = 2 };                       /* bleed */
enum { TOG3_STATES = 3 };

/* A three-state slot holds its state n (0, 1, 2) as a pair of shorts
 * summing to it: (n >= 1, n >= 2), so (0,0), (1,0), (1,1). */
static inline void tog3_store(void *slot, int state)
{
    int16_t pair[2] = {(int16_t)(state >= 1), (int16_t)(state >= 2)};
    memcpy(slot, pair, sizeof pair);
}
/* The state a slot holds: the sum of its pair, whatever the pair is. */
static inline int tog3_load(const void *slot)
{
    int16_t pair[2];
    memcpy(pair, slot, sizeof pair);
    return pair[0] + pair[1];
}

#endif
