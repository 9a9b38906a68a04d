/* Clips: video files read as RGBA frames and written from them. The
 * decoding and encoding go through FFmpeg's libraries (libavformat,
 * libavcodec, libswscale, libavutil) in a module of their own,
 * chromasieve_video.so beside the command, loaded the first time a clip
 * is opened, so that raw pipes, info and help never load them. When the
 * module cannot be loaded, opening a clip fails with one line that says so. */
#ifndef CHROMASIEVE_VIDEO_CLIP_FILES_H
#define CHROMASIEVE_VIDEO_CLIP_FILES_H

#include <string>

#include "images/image_files.h"

/* Whether a file's name is that of a video container (.mp4, .mov, .mkv,
 * .webm, ...), by its extension alone: what makes the command read or
 * write it as a clip. */
bool clip_name(const std::string &path);

/* What a clip's header and its video stream say. */
struct ClipInfo {
    int sx = 0, sy = 0;
    long frames = 0;               /* the frames it holds, as its header says or its length gives; 0 unknown */
    int rate_num = 0, rate_den = 1; /* its average frame rate */
    int time_num = 0, time_den = 1; /* the video stream's time base */
    int bits = 8;                  /* bits per colour channel of the video */
    bool alpha = false;            /* the video has an alpha channel */
    double seconds = 0;            /* its length */
    double rotation = 0;           /* degrees the player turns it (its display matrix) */
    std::string codec;             /* the video's codec ("h264") */
    std::string pixels;            /* its pixel format ("yuv420p") */
    std::string colour;            /* primaries, transfer, matrix, range ("bt709/bt709/bt709/tv") */
    std::string timecode;          /* its first frame's timecode, or empty */
    int audio = 0, subtitles = 0;  /* the other streams it holds */
};

/* Reads a clip's header; false, with *err ("cannot read clip.mp4: ..."). */
bool clip_probe(const std::string &path, ClipInfo *info, std::string *err);

/* A clip being read: its frames in display order, each as RGBA bytes or
 * RGBA floats (0..1, for clips deeper than 8 bits and the float path). */
struct ClipReader;

/* Opens a clip to read from its first frame; null, with *err. */
ClipReader *clip_open(const std::string &path, bool floats, std::string *err);

/* Reads the next frame into `rgba` (4 * sx * sy bytes or floats) and
 * its presentation time in the video stream's time base into *pts: 1, 0
 * at the clip's end, -1 when the frame cannot be read or decoded (a
 * damaged or cut file), with *err saying why. */
int clip_read(ClipReader *r, void *rgba, long long *pts, std::string *err);

/* Leaves out the next n frames (decoded, not converted); false, with
 * *err, when one of them cannot be read (the clip may end first: the
 * next clip_read says so). */
bool clip_skip(ClipReader *r, long n, std::string *err);

void clip_close(ClipReader *r);

/* Reads frame `frame` (from 1) of a clip as a picture: bytes, or floats
 * for PATH_FLOATS and, with PATH_AUTO, for clips deeper than 8 bits (its
 * depth then 16-bit). False, with *err, when it cannot be read or the
 * clip holds no such frame. */
bool clip_picture(const std::string &path, long frame, PixelPath want, Picture *pic, std::string *err);

/* How a clip is written. */
struct ClipOutput {
    std::string path;       /* the clip to make; its extension picks the container */
    std::string codec;      /* the encoder's name, or empty for the container's own choice */
    std::string pixels;     /* the pixel format (FFmpeg's name), or empty for the one the codec keeps the key in */
    double quality = -1;    /* the encoder's quality (crf, or qscale for ProRes), or -1 for the codec's own */
    int sx = 0, sy = 0;
    bool floats = false;    /* the frames are RGBA floats (else bytes) */
    bool deep = false;      /* stored deeper than 8 bits where the codec can */
    bool alpha = true;      /* the key is kept in the clip's alpha */
    /* the clip the frames come from, for its timing, colour tags, timecode,
     * rotation and other streams (audio, subtitles), or empty */
    std::string source;
    long long first_pts = 0; /* the source's time of the first frame written (its stream's time base) */
    long first_frame = 1;    /* the source's number of that frame, from 1, for the timecode */
    int rate_num = 25, rate_den = 1; /* without a source: the frame rate */
    bool to_end = true;      /* the other streams copied to their end (else to the last frame's end) */
};

/* What a clip's extension and --codec come to: the encoder, its pixel
 * format and whether it keeps alpha. */
struct ClipPlan {
    std::string encoder;   /* "prores_ks" */
    std::string pixels;    /* "yuva444p10le" */
    bool alpha = false;
    std::string line;      /* the one line saying so: "keyed.mov: ProRes 4444 (prores_ks, yuva444p10le)" */
};

/* Plans the writing of a clip, without writing it; false, with *err, when
 * no encoder or container writes it. */
bool clip_plan(const ClipOutput &out, ClipPlan *plan, std::string *err);

/* A clip being written, under a temporary name beside it until
 * clip_finish renames it. */
struct ClipWriter;

/* Starts writing a clip; null, with *err. Its notes (streams of the
 * source it cannot hold) are said in *notes, one a line. */
ClipWriter *clip_create(const ClipOutput &out, std::string *notes, std::string *err);

/* Encodes the next frame (as ClipOutput says: bytes or floats), shown at
 * `pts` of the source's time base (without a source: the frame's index). */
bool clip_write(ClipWriter *w, const void *rgba, long long pts, std::string *err);

/* Ends the clip after the frames written: the encoder flushed, the other
 * streams copied to the last frame's end, the file synced and renamed;
 * false, with *err, when that fails (the temporary file is removed). The
 * writer is freed either way. */
bool clip_finish(ClipWriter *w, std::string *err);

/* Stops writing and removes the temporary file; the writer is freed. */
void clip_abandon(ClipWriter *w);

/* Removes the temporary file of a clip being written, if any. Safe in a
 * signal handler. */
void clip_discard_temporary(void);

#endif
