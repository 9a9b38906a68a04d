/* The account of a run, frame by frame: with `--report FILE` one JSON
 * line per frame, added to FILE as each frame is done, for a render
 * farm's dashboard or a person to read without the console log. */
#ifndef CHROMASIEVE_RENDER_FRAME_LOG_H
#define CHROMASIEVE_RENDER_FRAME_LOG_H

#include <string>

/* What became of a frame. */
enum FrameStatus { FRAME_SKIPPED, FRAME_RENDERED, FRAME_FAILED };

struct FrameLog {
    int fd = -1;       /* the report file, or -1 without --report */
    std::string path;  /* its name */
    std::string host;  /* this machine's name, in every line */
    std::string err;   /* the first write to it that failed, if any */
};

/* Opens the report file for adding lines (it is created if missing; the
 * lines of earlier runs stay, so a chunk run again adds its account to
 * the first one's). With an empty path the log writes nothing. */
bool frame_log_open(FrameLog *log, const std::string &path, std::string *err);

/* Writes a frame's line: frame, status, seconds spent on it, host,
 * worker (1 to --jobs; 0 for a frame no worker touched), output file, and
 * the error when it failed. */
void frame_log_add(FrameLog *log, int frame, FrameStatus status, double seconds, int worker,
                   const std::string &output, const std::string &error);

/* Closes the report file; false (with *err) when a line could not be
 * written or the file not closed. */
bool frame_log_close(FrameLog *log, std::string *err);

#endif
