/* The table's defaults as a parameter block (defaults.h). Plain C99, so
 * that hosts written in C fill their blocks by the same rule. */
#include "defaults.h"

#include <string.h>

void cast_defaults(const VarStruct *rows, int n, unsigned char *block)
{
    int i;
    if (n <= 0) return; /* a table without rows: an empty block, maybe no memory at all */
    memset(block, 0, (size_t)n * 4);
    for (i = 0; i < n; i++) {
        const VarStruct *v = &rows[i];
        unsigned char *slot = block + 4 * i;
        switch (v->type & VAR_TYPEMASK) {
        case VAR_SHORT:
            tog3_store(slot, (int)v->def);
            break;
        case VAR_INT: {
            int32_t iv = (int32_t)v->def;
            memcpy(slot, &iv, 4);
            break;
        }
        case VAR_FLOAT:
            memcpy(slot, &v->def, 4);
            break;
        case VAR_UCHAR:
            memset(slot, (unsigned char)v->def, 4);
            break;
        }
    }
}
