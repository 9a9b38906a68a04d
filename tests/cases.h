/* Parameter blocks shared by the plug-in tests and the benchmark: the
 * stages a case turns on, set into a block, and the block with every
 * stage that allocates turned on. Plain C++ over the Cast record with no
 * test framework, so that bench/ uses it too. */
#ifndef CHROMASIEVE_TEST_CASES_H
#define CHROMASIEVE_TEST_CASES_H

#include <stdint.h>

#include "chromasieve.h"

/* A three-state control (doit, check, talk, bleed) at state 0, 1 or 2, as
 * the panel stores it: (0,0), (1,0), (1,1). */
inline void set_tristate(int16_t *t, int state)
{
    t[0] = (int16_t)(state >= 1);
    t[1] = (int16_t)(state >= 2);
}

/* The stages a case turns on. */
struct Options {
    int show = 0;        /* display 0..5 */
    bool invert = false; /* the selection inverted */
    bool dv = false;     /* DV 4:1:1 pre-filter */
    bool edge = false;   /* edge softening */
    int bleed = 0;       /* 0 off, 1 spill, 2 spill+ */
    int check = 0;       /* 0 colour, 1 checkerboard, 2 second input */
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
    o.dv = true, o.edge = true, o.bleed = 2, o.check = 1;
    Cast c = with_options(defaults, o);
    c.tgfact = 0.5f;
    c.eblur = 0.6f;
    c.erad = 1;
    return c;
}

#endif
