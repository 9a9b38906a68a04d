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

enum Colorspace {
    COLORSPACE_SRGB = 0, /* values keyed as they are: the default */
    COLORSPACE_LINEAR,
    COLORSPACE_REC709,
};

/* The word on the command line ("srgb", "linear", "rec709") for a space. */
const char *colorspace_word(Colorspace cs);

/* The space a word names; false for any other word. */
bool colorspace_parse(const std::string &word, Colorspace *cs);

/* "srgb, linear or rec709", for messages. */
std::string colorspace_words();

/* An sx by sy frame of RGBA floats in `cs` encoded to sRGB in place, and back.
 * Nothing is done for COLORSPACE_SRGB. False, with *err, when the image
 * library cannot do it. */
bool colorspace_encode(Colorspace cs, float *rgba, int sx, int sy, std::string *err);
bool colorspace_decode(Colorspace cs, float *rgba, int sx, int sy, std::string *err);

#endif
