/* The table's defaults as a parameter block: the rule every host of the
 * effect (the stand-in host, the frei0r adapter, a host in C) fills a new
 * block with. Plain C99 as well as C++. */
#ifndef CHROMASIEVE_DEFAULTS_H
#define CHROMASIEVE_DEFAULTS_H

#include <stdint.h>
#include <string.h>

#include "plugin.h"

/* A three-state slot holds its state n (0, 1, 2) as a pair of shorts
 * summing to it: (n >= 1, n >= 2), so (0,0), (1,0), (1,1). */
static inline void tog3_store(void *slot, int state)
{
    int16_t pair[2] = {(int16_t)(state >= 1), (int16_t)(state >= 2)};
    memcpy(slot, pair, sizeof pair);
}
static inline int tog3_load(const void *slot)
{
    int16_t pair[2];
    memcpy(pair, slot, sizeof pair);
    return pair[0] + pair[1];
}

/* Fills block (n 4-byte slots) from the n rows' defaults: three-state
 * ones as tog3_store does; a colour's default goes into all four bytes. */
#ifdef __cplusplus
extern "C" {
#endif
void cast_defaults(const VarStruct *rows, int n, unsigned char *block);
#ifdef __cplusplus
}
#endif

#endif
