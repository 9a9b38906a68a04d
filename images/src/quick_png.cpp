/* PNG files of 8-bit pictures, stored (png_store.h), written without the
 * image module (quick_png.h). */
#include "quick_png.h"

#include "png_store.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>


bool quick_png_takes(const std::string &path, const Picture &pic)
{
    return file_extension(path) == ".png" && !pic.isfloat && (pic.depth == DEPTH_NONE || pic.depth == DEPTH_8) &&
           pic.sx > 0 && pic.sy > 0 && pic.bytes.size() == (size_t)4 * pic.sx * pic.sy;
}


bool quick_png_write(int fd, const Picture &pic, std::string *why)
{
    std::string file;
    if (!png_store(pic.bytes.data(), pic.sx, pic.sy, 4, &file, why)) {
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
