/* PNG files of 8-bit pictures written by the command itself through
 * libpng, without the image module: quick to start and quick to encode
 * (stored uncompressed), for pictures that are made rather than kept
 * (the built-in sample). */
#ifndef CHROMASIEVE_IMAGES_QUICK_PNG_H
#define CHROMASIEVE_IMAGES_QUICK_PNG_H

#include <string>

#include "image_files.h"

/* Whether quick_png_write stores this picture for `path`: bytes meant
 * for 8 bits, and a name ending in .png. */
bool quick_png_takes(const std::string &path, const Picture &pic);

/* Encodes the picture as an RGBA PNG into the open file `fd`, every
 * write checked. False with *why (the system's reason, errno set to its
 * number, or libpng's with errno 0) when the file could not be written
 * in full. */
bool quick_png_write(int fd, const Picture &pic, std::string *why);

#endif
