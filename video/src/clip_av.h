/* What the video module's files share: FFmpeg's headers, its errors as
 * text, and the colour matrices its conversions are told. */
#ifndef CHROMASIEVE_VIDEO_CLIP_AV_H
#define CHROMASIEVE_VIDEO_CLIP_AV_H

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/timecode.h>
#include <libswscale/swscale.h>
}

#include "clip_module.h"
#include "images/image_files.h"

/* FFmpeg's words for an error number. */
inline std::string av_text(int e)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, e);
    return buf;
}

/* The conversion's coefficients for a colour matrix, as ffmpeg's own
 * scale filter takes them from a frame's tag (an unknown or RGB matrix:
 * BT.601), so that a frame converts here to the same RGBA as there. */
inline const int *matrix_coefficients(AVColorSpace space)
{
    int cs = space;
    if (cs < 1 || cs > 10 || cs == 8) cs = AVCOL_SPC_BT470BG;
    return sws_getCoefficients(cs);
}

/* Whether a pixel format stores more than 8 bits per channel. */
inline bool deep_pixels(AVPixelFormat f)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(f);
    return d && d->comp[0].depth > 8;
}

/* The module's entries for reading (clip_reader.cpp) and writing
 * (clip_writer.cpp). */
bool reader_probe(const std::string &path, ClipInfo *info, std::string *err);
ClipReader *reader_open(const std::string &path, bool floats, std::string *err);
int reader_read(ClipReader *r, void *rgba, long long *pts, std::string *err);
bool reader_skip(ClipReader *r, long n, std::string *err);
void reader_close(ClipReader *r);
bool writer_plan(const ClipOutput &out, ClipPlan *plan, std::string *err);
ClipWriter *writer_create(const ClipOutput &out, const std::string &tmp, std::string *notes, std::string *err);
bool writer_write(ClipWriter *w, const void *rgba, long long pts, std::string *err);
bool writer_finish(ClipWriter *w, std::string *err);
void writer_abandon(ClipWriter *w);

#endif
