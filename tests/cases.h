/* Parameter blocks shared by the plug-in tests and the benchmark: the
 * stages a case turns on, set into a block, and the block with every
 * stage that allocates turned on. Plain C++ over the Cast record with no
 * test framework, so that bench/ uses it too. */
#ifndef CHROMASIEVE_TEST_CASES_H
#define CHROMASIEVE_TEST_CASES_H

#include <stdint.h>

#include "chromasieve.h"
#include "states.h"

/* A three-state control (doit, check, talk, bleed) at state 0, 1 or 2, as
 * the panel stores it (tog3_store, states.h). */
inline void set_tristate(int16_t *t, int state) { tog3_store(t, state); }

/* The stages a case turns on. */
struct Options {
    int show = SHOW_COMPOSITE;     /* the display */
    bool invert = false;           /* the selection inverted */
    bool dv = false;               /* DV 4:1:1 pre-filter */
    bool edge = false;             /* edge softening */
    int bleed = SPILL_OFF;         /* off, spill, spill+ */
    int check = BACKGROUND_COLOUR; /* colour, checkerboard, second input */
};

/* The block c with o's stages set, everything else as it was. */
inline Cast with_options(Cast c, const Options &o)
{
    c.showchannel = o.show;
    c.doit[1] = (int16_t)o.invert;
    c.dv411 = (uint32_t)o.dv;
    c.edgeblur = o.edge;
    set_tristate(c.bleed, o.bleed);
    set_tristate(c.check, o.check);
    return c;
}

/* Every stage that allocates, composited over the checkerboard: the DV
 * pre-filter, spill+ at 0.5 and edge softening of strength 0.6, radius 1;
 * the rest of the block from defaults. */
inline Cast everything_on(const Cast &defaults)
{
    Options o;
    o.dv = true, o.edge = true, o.bleed = SPILL_AUTO, o.check = BACKGROUND_CHECKER;
    Cast c = with_options(defaults, o);
    c.tgfact = 0.5f;
    c.eblur = 0.6f;
    c.erad = 1;
    return c;
}

#endif
