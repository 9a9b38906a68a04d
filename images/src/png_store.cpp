/* PNG pictures stored as they are, through libpng (png_store.h). */
#include "png_store.h"

#include <png.h>

#include <vector>

namespace {

/* What libpng writes is appended to the string. */
void append(png_structp png, png_bytep data, png_size_t n)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append((const char *)data, n);
}

void flush(png_structp) {}

/* libpng's error: its message kept, then back to the caller. */
void failed(png_structp png, png_const_charp message)
{
    std::string *why = static_cast<std::string *>(png_get_error_ptr(png));
    if (why) *why = message ? message : "libpng failed";
    png_longjmp(png, 1);
}

void warned(png_structp, png_const_charp) {}

}  // namespace

bool png_store(const unsigned char *px, int sx, int sy, int channels, std::string *png, std::string *why)
{
    png->clear();
    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, why, failed, warned);
    png_infop info = w ? png_create_info_struct(w) : nullptr;
    if (!info) {
        png_destroy_write_struct(&w, nullptr);
        *why = "out of memory";
        return false;
    }
    std::vector<png_bytep> rows((size_t)sy);
    for (int y = 0; y < sy; y++) rows[y] = (png_bytep)(px + (size_t)channels * y * sx);
    /* the rows, a filter byte each, and the blocks' and chunks' headers */
    size_t raw = ((size_t)channels * sx + 1) * sy;
    png->reserve(raw + raw / 1024 + 4096);
    /* libpng reports its errors by long-jumping back here */
    if (setjmp(png_jmpbuf(w))) {
        png_destroy_write_struct(&w, &info);
        png->clear();
        return false;
    }
    int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    png_set_write_fn(w, png, append, flush);
    png_set_IHDR(w, info, (png_uint_32)sx, (png_uint_32)sy, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(w, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(w, 0);
    png_write_info(w, info);
    png_write_image(w, rows.data());
    png_write_end(w, info);
    png_destroy_write_struct(&w, &info);
    return true;
}
