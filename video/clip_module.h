/* The boundary between the command and its video module.
 *
 * FFmpeg's libraries, with the codecs they are built with, pull in some
 * hundred shared libraries; most runs never touch a clip, so the video
 * code is a module of its own, chromasieve_video.so, that the command
 * loads beside its executable the first time it opens a clip
 * (clip_files.cpp), as it loads the image module. */
#ifndef CHROMASIEVE_VIDEO_CLIP_MODULE_H
#define CHROMASIEVE_VIDEO_CLIP_MODULE_H

#include <string>

#include "clip_files.h"

/* The module's file name, looked for in the executable's folder. */
#define CLIP_MODULE_FILE "chromasieve_video.so"

/* The one symbol the module exports; it returns its table. */
#define CLIP_MODULE_SYMBOL "chromasieve_clip_module"

/* Changed whenever the table or the records it passes change, so that a
 * module left over from another build is refused rather than called. */
enum { CLIP_MODULE_VERSION = 2 };

struct ClipModule {
    int version;          /* CLIP_MODULE_VERSION */
    unsigned info_size;   /* sizeof(ClipInfo) as the module was built */
    unsigned output_size; /* sizeof(ClipOutput) */
    bool (*probe)(const std::string &path, ClipInfo *info, std::string *err);
    ClipReader *(*open)(const std::string &path, bool floats, std::string *err);
    int (*read)(ClipReader *r, void *rgba, long long *pts, std::string *err);
    bool (*skip)(ClipReader *r, long n, std::string *err);
    void (*close)(ClipReader *r);
    bool (*plan)(const ClipOutput &out, ClipPlan *plan, std::string *err);
    /* writes into `tmp`, a file the command named beside out.path; the
     * command syncs and renames it after finish */
    ClipWriter *(*create)(const ClipOutput &out, const std::string &tmp, std::string *notes, std::string *err);
    bool (*write)(ClipWriter *w, const void *rgba, long long pts, std::string *err);
    bool (*finish)(ClipWriter *w, std::string *err);
    void (*abandon)(ClipWriter *w);
};

extern "C" const ClipModule *chromasieve_clip_module(void);

#endif
