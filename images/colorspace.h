/* The colour encoding of the input frames (--colorspace).
 *
 * The key box works on gamma-encoded values, as an sRGB picture holds
 * them. Frames in another encoding (scene-linear EXR, Rec.709 video) are
 * encoded to sRGB before the key and decoded back after it (and after
 * --refine, which works on what the key saw), so the output keeps the
 * encoding of its input. A background is taken to be in the same
 * encoding as the foreground. Alpha is never converted. The conversion
 * is the image library's (colour_convert.h) and works on floats. */
#ifndef CHROMASIEVE_CLI_COLORSPACE_H
#define CHROMASIEVE_CLI_COLORSPACE_H

#include <string>

#include "image_files.h"

enum Colorspace {
    COLORSPACE_SRGB = 0, /* values keyed as they are: the default */
    COLORSPACE_LINEAR,
    COLORSPACE_REC709,
};

/* The space of `--colorspace WORD`; false, with *err saying what the
 * option takes, for a word that names none. */
bool colorspace_option(const std::string &word, Colorspace *cs, std::string *err);

/* The pixel path to read a file on: `want`, or floats when the file is
 * converted, so that nothing is rounded to bytes between the encoding
 * and the decoding. */
inline PixelPath colorspace_path(Colorspace cs, PixelPath want) { return cs == COLORSPACE_SRGB ? want : PATH_FLOATS; }

/* An sx by sy frame of RGBA floats in `cs` encoded to sRGB in place, and back.
 * Nothing is done for COLORSPACE_SRGB. False, with *err, when the image
 * library cannot do it. */
bool colorspace_encode(Colorspace cs, float *rgba, int sx, int sy, std::string *err);
bool colorspace_decode(Colorspace cs, float *rgba, int sx, int sy, std::string *err);

#endif
