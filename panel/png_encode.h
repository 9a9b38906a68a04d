/* PNG files in memory, for the pictures the panel sends to the page. */
#ifndef CHROMASIEVE_PANEL_PNG_ENCODE_H
#define CHROMASIEVE_PANEL_PNG_ENCODE_H

#include <string>

/* Encodes sx * sy pixels of `channels` bytes each (1 grey, 3 RGB, 4 RGBA),
 * rows back to back, as a PNG, lossless. The data is stored without
 * compression: on the loopback address sending a larger file costs far
 * less than compressing it (a grainy 1080p frame stores in about 30 ms
 * and takes over 100 ms at zlib's fastest level). Returns an empty string
 * on failure. */
std::string png_encode(const unsigned char *px, int sx, int sy, int channels);

#endif
