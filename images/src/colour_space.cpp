/* The colour encoding of the input frames (colour_space.h). */
#include "colour_space.h"

/* Each space's word and the image library's name for it. */
static const struct {
    const char *word, *library;
} spaces[] = {
    {"srgb", "sRGB"},
    {"linear", "linear"},
    {"rec709", "Rec709"},
};
static const int nspaces = (int)(sizeof spaces / sizeof spaces[0]);

bool colour_space_option(const std::string &word, ColourSpace *cs, std::string *err)
{
    // The row number is cast to ColourSpace here and indexes the table again in encode and decode,
    // so the rows must keep the enum's order.
    for (int i = 0; i < nspaces; i++)
        if (word == spaces[i].word) {
            *cs = (ColourSpace)i;
            return true;
        }
    std::string words;
    // With the three rows this gives "srgb, linear or rec709".
    for (int i = 0; i < nspaces; i++) words += std::string(i == 0 ? "" : i == nspaces - 1 ? " or " : ", ") + spaces[i].word;
    *err = "--colorspace " + word + ": expected " + words;
    return false;
}

bool colour_space_encode(ColourSpace cs, float *rgba, int sx, int sy, std::string *err)
{
    // An sRGB frame succeeds untouched, before image_convert would load the image module.
    return cs == COLOUR_SPACE_SRGB || image_convert(spaces[cs].library, "sRGB", rgba, sx, sy, err);
}

bool colour_space_decode(ColourSpace cs, float *rgba, int sx, int sy, std::string *err)
{
    // The names are swapped from colour_space_encode: linear here goes from "sRGB" to "linear".
    return cs == COLOUR_SPACE_SRGB || image_convert("sRGB", spaces[cs].library, rgba, sx, sy, err);
}
