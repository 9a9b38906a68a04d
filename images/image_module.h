/* The boundary between the command and its image-file module.
 *
 * Reading and writing image files goes through OpenImageIO, which with
 * the formats it is built with pulls in some 260 shared libraries and
 * takes about a third of a second to load. Most runs never touch a file
 * (raw pipes, info, help, usage errors), so the image code is a module
 * of its own, chromasieve_images.so, that the command loads beside its
 * executable the first time it reads or writes an image (image_files.cpp). */
#ifndef CHROMASIEVE_IMAGES_IMAGE_MODULE_H
#define CHROMASIEVE_IMAGES_IMAGE_MODULE_H

#include <string>

#include "image_files.h"

/* The module's file name, looked for in the executable's folder. */
#define IMAGE_MODULE_FILE "chromasieve_images.so"

/* The one symbol the module exports; it returns its table. */
#define IMAGE_MODULE_SYMBOL "chromasieve_image_module"

/* Changed whenever the table or the records it passes change, so that a
 * module left over from another build is refused rather than called. */
enum { IMAGE_MODULE_VERSION = 6 };

struct ImageModule {
    int version;          /* IMAGE_MODULE_VERSION */
    unsigned picture_size; /* sizeof(Picture) as the module was built */
    /* image_read, as image_files.h says, for a file that is there and is not
     * a folder. */
    bool (*read)(const std::string &path, PixelPath want, Picture *pic, std::string *err);
    /* Encodes a picture for `path` (the format follows its extension)
     * into the temporary file `tmp`, created empty by the command and open
     * for reading and writing as `fd`. The module does not close `fd`;
     * the command syncs, closes and renames it. False, with *err saying
     * why (naming `path`), when the picture could not be stored in full. */
    bool (*write)(const std::string &path, const std::string &tmp, int fd, const Picture &pic, bool alpha,
                  std::string *err);
    /* image_header, as image_files.h says, for a file that is there and is
     * not a folder. */
    bool (*header)(const std::string &path, ImageHeader *h, std::string *err);
    /* image_plan, as image_files.h says. */
    bool (*plan)(const std::string &path, Depth wanted, Depth *stored, bool *alpha, std::string *err);
    /* image_convert, as image_files.h says. */
    bool (*convert)(const char *from, const char *to, float *rgba, int sx, int sy, std::string *err);
};

extern "C" const ImageModule *chromasieve_image_module(void);

#endif
