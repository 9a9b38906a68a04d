/* A run from a clip or into one: the frames read from the clip (or from
 * the files of a sequence) and written into the clip (or into files) by
 * the stream's reader and writer threads (stream.h), so that decoding,
 * keying and encoding overlap as the raw stream's reading, keying and
 * writing do. */
#ifndef CHROMASIEVE_RENDER_CLIP_RUN_H
#define CHROMASIEVE_RENDER_CLIP_RUN_H

#include <map>
#include <mutex>
#include <string>

#include "key_setup.h"
#include "progress.h"
#include "source.h"
#include "video/video.h"

/* The ends of a clip run. */
struct ClipEnds {
    const KeySetup *s = nullptr;
    ClipReader *reader = nullptr; /* the foreground clip, or null for files */
    ClipReader *bg_reader = nullptr; /* the background clip, or null */
    int bg_bad_frame = 0;            /* the frame the background clip could not give, */
    std::string bg_bad;              /* and why */
    int bg_ended = 0;                /* the background clip ended before this frame */
    ClipWriter *writer = nullptr; /* the output clip once its first frame came, or null */
    std::mutex m;
    std::map<int, long long> times; /* each frame's time in the clip, from reading to writing */
    long long first_time = 0;       /* the first frame's */
    int bad_frame = 0;              /* the frame the clip could not give, */
    std::string bad;                /* and why */
    bool ended = false;             /* the clip ended before the frames asked for */
    int ended_after = 0;            /* after this many frames */
    Depth stored = DEPTH_NONE;      /* output files: the depth the format stores */
    bool planned = false;
    std::string notes;              /* what the output clip leaves out, one a line */
};

/* Reads frame `frame` (the next, in order) into `into`: 1 when it is
 * there, 0 at the clip's end, -1 when it cannot be read (why in
 * ends->bad, the frame in ends->bad_frame). */
int clip_read_frame(ClipEnds *ends, int frame, unsigned char *into);

/* Reads the background clip's frame for `frame` (the next, in order), as
 * clip_read_frame does the foreground's. */
int clip_read_background(ClipEnds *ends, int frame, unsigned char *into);

/* Writes keyed frame `frame` (in order); false with *err. */
bool clip_write_frame(ClipEnds *ends, int frame, const unsigned char *px, std::string *err);

/* Keys a clip run with `njobs` jobs, as key_stream does a raw stream; the
 * clip's failure, if any, is in *failure (*failed_frame 0: the line names
 * the frame itself). */
bool key_clip(const KeySetup &s, int njobs, Source *src, Progress *bar, std::string *failure, int *failed_frame,
              int *written);

#endif
