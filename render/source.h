/* Where the frames of a run come from: the numbers of --frames for files,
 * or the raw stream on the standard input. */
#ifndef CHROMASIEVE_RENDER_SOURCE_H
#define CHROMASIEVE_RENDER_SOURCE_H

#include <stddef.h>

#include <string>
#include <vector>

#include "frame_log.h"
#include "key_setup.h"

/* Where frames come from: the numbers of --frames, one after another as
 * they are asked for (never a list: the range may be huge), or the raw
 * stream. With --skip-existing, frames whose output is finished already
 * are passed over, and logged as skipped. */
struct Source {
    const KeySetup *s;
    /* with --skip-existing, whether the outputs of n frames from `first`
     * on are finished, into done[0..n) (frames_finished, finished_frame.h);
     * null: whether a file is there */
    void (*finished)(const KeySetup &s, int first, int n, char *done) = nullptr;
    int ahead_first = 0;           /* the frames judged so far, from this one on, */
    std::vector<char> ahead;       /* whether each is finished */
    FrameLog *log = nullptr;
    int next_file = 0;  /* files: the next frame number to give */
    int skipped = 0;    /* files passed over */
    int count = 0;      /* frames read from the stream */
    int cut_frame = 0;  /* the stream ended inside this frame, */
    size_t cut_got = 0; /* after this many of its bytes */
    bool goes_on = false; /* the stream held more after the last frame of --frames A-B */
    int bg_fd = -1;       /* the background stream (--background-raw), or -1 */
    int bg_end_frame = 0; /* the background stream held no whole frame for this frame, */
    size_t bg_got = 0;    /* only this many of its bytes */
};

/* Opens the background stream of --background-raw (a named pipe: waiting
 * for its writer) into src->bg_fd, a pipe enlarged as the standard
 * input is; false, with *err, when it cannot be read. */
bool open_background_stream(Source *src, std::string *err);

/* Gives the next frame of a file run; false at its end. (A raw stream's
 * frames are read by key_stream, which counts them in `count`.) */
bool next_frame(Source *src, int *frame);

#endif
