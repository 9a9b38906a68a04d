/* Image files and colour: reading and writing files through the image
 * module loaded on first use (image_files.h), the module's own table
 * (image_module.h), the input's colour encoding (--colorspace,
 * colour_space.h), the largest frame the command reads or makes
 * (frame_limit.h), the program's own file and folder, beside which
 * the module is kept (program.h), and PNG pictures stored uncompressed
 * without the module (png_store.h). */
#ifndef CHROMASIEVE_IMAGES_H
#define CHROMASIEVE_IMAGES_H

#include "colour_space.h"
#include "frame_limit.h"
#include "image_files.h"
#include "image_module.h"
#include "png_store.h"
#include "program.h"

#endif
