/* The colour encoding of the input frames (--colorspace).
 *
 * The key box works on gamma-encoded values, as an sRGB picture holds
 * them. Frames in another encoding (scene-linear EXR, Rec.709 video) are
 * encoded to sRGB before the key and decoded back after it (and after
 * --refine, which works on what the key saw), so the output keeps the
 * encoding of its input. A background is taken to be in the same
 * encoding as the foreground. Alpha is never converted. The conversion
 * is the image library's (colour_convert.h) and works on floats. */
#ifndef CHROMASIEVE_IMAGES_COLOUR_SPACE_H
#define CHROMASIEVE_IMAGES_COLOUR_SPACE_H

#include <string>

#include "image_files.h"

enum ColourSpace {
    COLOUR_SPACE_SRGB = 0, /* values keyed as they are: the default */
    COLOUR_SPACE_LINEAR,
    COLOUR_SPACE_REC709,
};

/* The space of `--colorspace WORD`; false, with *err saying what the
 * option takes, for a word that names none. */
bool colour_space_option(const std::string &word, ColourSpace *cs, std::string *err);

/* The pixel path to read a file on: `want`, or floats when the file is
 * converted, so that nothing is rounded to bytes between the encoding
 * and the decoding. */
inline PixelPath colour_space_path(ColourSpace cs, PixelPath want) { return cs == COLOUR_SPACE_SRGB ? want : PATH_FLOATS; }

/* An sx by sy frame of RGBA floats in `cs` encoded to sRGB in place, and back.
 * Nothing is done for COLOUR_SPACE_SRGB. False, with *err, when the image
 * library cannot do it. */
bool colour_space_encode(ColourSpace cs, float *rgba, int sx, int sy, std::string *err);
bool colour_space_decode(ColourSpace cs, float *rgba, int sx, int sy, std::string *err);

#endif
