/* PNG encoding through libpng into a string. */
#include "png_encode.h"

#include <png.h>

#include <vector>

namespace {

// The io pointer is the address of png_encode's output string, handed over by png_set_write_fn, so
// the file grows there piece by piece.
void append(png_structp png, png_bytep data, png_size_t n)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append((const char *)data, n);
}

void flush(png_structp) {}

}  // namespace

std::string png_encode(const unsigned char *px, int sx, int sy, int channels)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return out;
    }
    std::vector<png_bytep> rows((size_t)sy);
    // The size_t cast comes first in the product, so the offset is not computed in int; row 2 of a
    // 1920-wide RGB picture starts at byte 11520.
    for (int y = 0; y < sy; y++) rows[y] = (png_bytep)(px + (size_t)y * sx * channels);
    /* libpng reports its errors by long-jumping back here */
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        // out may already hold part of a file here, so a fresh empty string is returned in its
        // place.
        return std::string();
    }
    int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    png_set_write_fn(png, &out, append, flush);
    png_set_IHDR(png, info, (png_uint_32)sx, (png_uint_32)sy, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 0);
    // At compression level 0, filtering the rows first would gain nothing.
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}
