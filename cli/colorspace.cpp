/* The colour encoding of the input frames (colorspace.h). */
#include "colorspace.h"

#include "images.h"

/* Each space's word and the image library's name for it. */
static const struct {
    // Rows stand in the order of Colorspace, whose values index this table; a new space needs the
    // same place in both.
    const char *word, *library;
} spaces[] = {
    {"srgb", "sRGB"},
    {"linear", "linear"},
    {"rec709", "Rec709"},
};

const char *colorspace_word(Colorspace cs) { return spaces[cs].word; }

// The match is exact, case included, and *cs is left alone when there is none.
bool colorspace_parse(const std::string &word, Colorspace *cs)
{
    for (int i = 0; i < (int)(sizeof spaces / sizeof spaces[0]); i++)
        if (word == spaces[i].word) {
            *cs = (Colorspace)i;
            return true;
        }
    return false;
}

std::string colorspace_words()
{
    const int n = (int)(sizeof spaces / sizeof spaces[0]);
    std::string words;
    for (int i = 0; i < n; i++) words += std::string(i == 0 ? "" : i == n - 1 ? " or " : ", ") + spaces[i].word;
    return words;
}

bool colorspace_encode(Colorspace cs, float *rgba, int sx, int sy, std::string *err)
{
    // The short circuit leaves the pixels and *err untouched for sRGB and skips a conversion from
    // sRGB to itself.
    return cs == COLORSPACE_SRGB || image_convert(spaces[cs].library, "sRGB", rgba, sx, sy, err);
}

bool colorspace_decode(Colorspace cs, float *rgba, int sx, int sy, std::string *err)
{
    return cs == COLORSPACE_SRGB || image_convert("sRGB", spaces[cs].library, rgba, sx, sy, err);
}
