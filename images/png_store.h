/* PNG pictures stored as they are: 8-bit rows unfiltered and
 * uncompressed (zlib's level 0) through libpng, in memory. For pictures
 * made rather than kept, the built-in sample's frames and the panel's
 * previews: a grainy picture shrinks to half at best (the image library's
 * default PNG, zlib's level 6 with filters chosen per row, takes some 65
 * ms for a 640x360 frame; Huffman coding alone after one filter, the
 * quickest way to that half, still 5 ms), while storing it costs a tenth
 * of a millisecond and the checksums. Read back, the pixels are the
 * picture's own. */
#ifndef CHROMASIEVE_IMAGES_PNG_STORE_H
#define CHROMASIEVE_IMAGES_PNG_STORE_H

#include <string>

/* Encodes sx * sy pixels of `channels` bytes each (1 grey, 3 RGB, 4 RGBA),
 * rows back to back, as a stored PNG into *png. False with *why (libpng's
 * message, or out of memory) when it could not. */
bool png_store(const unsigned char *px, int sx, int sy, int channels, std::string *png, std::string *why);

#endif
