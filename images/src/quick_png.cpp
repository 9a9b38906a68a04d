/* PNG files of 8-bit pictures through libpng (quick_png.h).
 *
 * The rows are stored as they are, unfiltered and uncompressed (zlib's
 * level 0): a grainy picture such as the sample shrinks to half at best
 * (the image library's default PNG, zlib's level 6 with filters chosen
 * per row, takes some 65 ms for a 640x360 frame; Huffman coding alone
 * after one filter, the quickest way to that half, still 5 ms), while
 * storing it costs a tenth of a millisecond and the checksums. The pixels
 * read back are the picture's own. */
#include "quick_png.h"

#include <errno.h>
#include <png.h>
#include <string.h>
#include <unistd.h>

#include <vector>

bool quick_png_takes(const std::string &path, const Picture &pic)
{
    return file_extension(path) == ".png" && !pic.isfloat && (pic.depth == DEPTH_NONE || pic.depth == DEPTH_8) &&
           pic.sx > 0 && pic.sy > 0 && pic.bytes.size() == (size_t)4 * pic.sx * pic.sy;
}

namespace {

/* What libpng writes goes into memory, and from there into the file. */
void append(png_structp png, png_bytep data, png_size_t n)
{
    auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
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

/* The encoded file, or false with *why. */
bool encode(const Picture &pic, std::vector<unsigned char> *out, std::string *why)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, why, failed, warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *why = "out of memory";
        return false;
    }
    std::vector<png_bytep> rows((size_t)pic.sy);
    for (int y = 0; y < pic.sy; y++) rows[y] = (png_bytep)(pic.bytes.data() + (size_t)4 * y * pic.sx);
    /* libpng reports its errors by long-jumping back here */
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append, flush);
    png_set_IHDR(png, info, (png_uint_32)pic.sx, (png_uint_32)pic.sy, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 0);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool quick_png_write(int fd, const Picture &pic, std::string *why)
{
    std::vector<unsigned char> file;
    /* the rows, a filter byte each, and the blocks' and chunks' headers */
    size_t raw = ((size_t)4 * pic.sx + 1) * pic.sy;
    file.reserve(raw + raw / 1024 + 4096);
    if (!encode(pic, &file, why)) {
        errno = 0;
        return false;
    }
    for (size_t done = 0; done < file.size();) {
        ssize_t w = ::write(fd, file.data() + done, file.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            *why = strerror(errno);
            return false;
        }
        done += (size_t)w;
    }
    return true;
}
