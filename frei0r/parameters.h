/* The effect's parameters as frei0r parameters: one per row of the
 * effect's table, in its order, named after the fields of the parameter
 * block (doit, dv411, ymin, ...).
 *
 * frei0r numbers lie in [0, 1], so a row's kind decides how it is shown
 * (settings/frei0r_params.h, which `chromasieve info --frei0r` writes
 * ffmpeg's positional values by).
 * A value a host sets that cannot be used keeps the previous one and says
 * so on standard error, once for each such value in a row. */
#ifndef CHROMASIEVE_FREI0R_PARAMETERS_H
#define CHROMASIEVE_FREI0R_PARAMETERS_H

#include <string>

#include "chromasieve.h"
#include "api.h"

/* What one instance holds: the block the frame routine reads, and each
 * parameter as the host last set it. */
struct Values {
    Cast cast;
    double num[CS_NVARS];         /* bool and double parameters */
    std::string str[CS_NVARS];    /* string parameters */
    f0r_param_color_t col;        /* the colour parameter */
    bool refusing[CS_NVARS];       /* the last value set was refused: */
    std::string refused[CS_NVARS]; /* this one, said once */
};

int fp_count();
void fp_info(f0r_param_info_t *info, int index);

/* The table's defaults, with talk 0 (nothing on the console unless asked)
 * and, for the mixer, the second input as the background. */
void fp_defaults(Values *v, bool mixer);

void fp_set(Values *v, const void *param, int index);
void fp_get(const Values *v, void *param, int index);

/* Whether a block keys the subject over black, so that the frame's
 * colour is associated and is made straight for the host
 * (settings/output_alpha.h). */
bool fp_keyed_over_black(const Cast &cast);

#endif
