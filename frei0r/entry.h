/* What the two plug-ins' own files tell the shared entry points. */
#ifndef CHROMASIEVE_FREI0R_ENTRY_H
#define CHROMASIEVE_FREI0R_ENTRY_H

#include "api.h"

/* Set by filter.cpp (false) and mixer.cpp (true). */
extern const bool entry_is_mixer;

/* Fills what both descriptions share: author, colour model, versions and
 * the parameter count. */
void entry_describe(f0r_plugin_info_t *info);

#endif
