/* Video files: clips read frame by frame and written frame by frame
 * through FFmpeg's libraries in a module loaded on first use
 * (clip_files.h), and the module's own table (clip_module.h). */
#ifndef CHROMASIEVE_VIDEO_H
#define CHROMASIEVE_VIDEO_H

#include "clip_files.h"
#include "clip_module.h"

#endif
