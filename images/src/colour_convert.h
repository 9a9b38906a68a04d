/* Colour conversion inside the image-file module (image_module.h):
 * OpenImageIO's, which uses the OpenColorIO configuration named by $OCIO
 * where one is set and its own built-in transforms otherwise. */
#ifndef CHROMASIEVE_IMAGES_COLOUR_CONVERT_H
#define CHROMASIEVE_IMAGES_COLOUR_CONVERT_H

#include <string>

/* Converts the colour of an sx by sy frame of RGBA floats in place from the colour
 * space `from` to `to` (names the image library knows: "linear", "sRGB",
 * "Rec709"); alpha is left as it is and colours are not divided by it.
 * Where the library has no direct transform between the two, the colour
 * goes through "linear". False, with *err, when it has none at all. */
bool module_convert(const char *from, const char *to, float *rgba, int sx, int sy, std::string *err);

#endif
