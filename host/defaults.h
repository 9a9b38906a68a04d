/* The table's defaults as a parameter block: the rule every host of the
 * effect (the stand-in host, the frei0r adapter) fills a new block with. */
#ifndef CHROMASIEVE_DEFAULTS_H
#define CHROMASIEVE_DEFAULTS_H

#include "plugin.h"

/* Fills block (n 4-byte slots) from the n rows' defaults. Three-state
 * defaults 0, 1, 2 are stored as (0,0), (1,0), (1,1); a colour's default
 * goes into all four bytes. */
void cast_defaults(const VarStruct *rows, int n, unsigned char *block);

#endif
