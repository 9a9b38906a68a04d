/* The effect's parameters as frei0r parameters (frei0r_params.h). */
#include "frei0r_params.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chromasieve.h"
#include "defaults.h"
#include "params.h"

// Turns slots of the 4-bytes-per-slot parameter block into the text the frei0r filter reads. The
// kind, chosen from the table row alone, picks the form, so the writer and any reader that asks
// for the kind agree on it. Numbers are printed with growing precision until the reader's own
// arithmetic gives the stored value back, and the values are then joined in slot order.
Frei0rKind frei0r_kind(const HostPlugin *plug, int slot)
{
    const VarStruct &v = plug->info.varstr[slot];
    ParamKind control = param_kind(plug, slot);
    if (control == PARAM_TOG) return FREI0R_BOOL;
    // Tested before the numeric kinds, so a whole number with words for its states is written as a
    // word and not mapped onto 0..1.
    if (control == PARAM_TOG3 || param_state_name(slot, 0)) return FREI0R_STRING;
    if (control == PARAM_COLOUR) return FREI0R_COLOUR;
    if (control == PARAM_FLOAT && v.min == 0.0f && v.max == 1.0f) return FREI0R_OWN;
    return FREI0R_MAPPED;
}

std::vector<unsigned char> frei0r_defaults(const HostPlugin *plug)
{
    std::vector<unsigned char> block((size_t)plug->info.nvars * 4, 0);
    cast_defaults(plug->info.varstr, plug->info.nvars, block.data());
    std::string err;
    // A table without a talk row keeps its plain defaults.
    if (param_slot(plug, "talk") >= 0) param_set(plug, &block, "talk=0", &err);
    return block;
}

/* The shortest of %.1g .. %.17g of `d` that `same` takes for the value
 * stored (17 digits give the double itself). */
template <class Same> static std::string shortest(double d, Same same)
{
    char buf[40];
    // If no shorter form passes, the 17-digit text of the last round stays in the buffer.
    for (int digits = 1; digits <= 17; digits++) {
        snprintf(buf, sizeof buf, "%.*g", digits, d);
        if (same(strtod(buf, nullptr))) break;
    }
    return buf;
}

std::string frei0r_value(const HostPlugin *plug, const std::vector<unsigned char> &block, int slot)
{
    const VarStruct &v = plug->info.varstr[slot];
    const unsigned char *src = block.data() + 4 * slot;
    double value = param_get(plug, block, slot);
    switch (frei0r_kind(plug, slot)) {
    case FREI0R_BOOL: return value != 0.0 ? "y" : "n";
    case FREI0R_STRING: {
        const char *word = param_state_name(slot, (int)value);
        return word ? word : std::to_string((int)value);
    }
    case FREI0R_COLOUR: {
        /* ffmpeg reads each as a float; the adapter takes round(c * 255) */
        std::string out;
        for (int k = 0; k < 3; k++) {
            int byte = src[k];
            // Byte 128 is 0.50196..., but "0.5" is enough: 0.5 * 255 = 127.5, which lround takes
            // to 128.
            out += (k ? "/" : "") +
                   shortest(byte / 255.0, [byte](double c) { return lround((double)(float)c * 255.0) == byte; });
        }
        return out;
    }
    case FREI0R_OWN: {
        float f;
        memcpy(&f, src, 4);
        return shortest(f, [f](double d) { return (float)d == f; });
    }
    case FREI0R_MAPPED: {
        double lo = v.min, span = (double)v.max - v.min;
        if ((v.type & VAR_TYPEMASK) == VAR_INT) {
            int32_t n;
            memcpy(&n, src, 4);
            // The test undoes the mapping as a reader would: with bounds 0..100, 33 fails at "0.3"
            // (30) and passes at "0.33".
            return shortest((n - lo) / span, [n, lo, span](double d) { return lround(lo + d * span) == n; });
        }
        float f;
        memcpy(&f, src, 4);
        return shortest((f - lo) / span, [f, lo, span](double d) { return (float)(lo + d * span) == f; });
    }
    }
    return "";
}

std::string frei0r_positional(const HostPlugin *plug, const std::vector<unsigned char> &block)
{
    std::string out;
    // Values are positional, so the loop ends at the first slot without a field name and does not
    // skip it.
    for (int i = 0; i < plug->info.nvars && param_field(i); i++) out += (i ? "|" : "") + frei0r_value(plug, block, i);
    return out;
}
