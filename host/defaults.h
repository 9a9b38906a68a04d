/* The table's defaults as a parameter block: the rule every host of the
 * effect (the stand-in host, the frei0r adapter, a host in C) fills a new
 * block with. Plain C99 as well as C++. */
#ifndef CHROMASIEVE_DEFAULTS_H
#define CHROMASIEVE_DEFAULTS_H

#include "plugin.h"
#include "states.h"

/* Fills block (n 4-byte slots) from the n rows' defaults: three-state
 * ones as tog3_store (states.h) does; a colour's default goes into all
 * four bytes. */
#ifdef __cplusplus
extern "C" {
#endif
void cast_defaults(const VarStruct *rows, int n, unsigned char *block);
#ifdef __cplusplus
}
#endif

#endif
