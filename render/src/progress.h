/* The console of a run: the progress bar on the standard error (frames
 * done, of how many, frames per second and the time left), where the
 * plug-in's report goes, and the run's last line.
 *
 * The plug-in prints several lines per frame. While the bar is shown
 * (the standard error is a terminal, no --quiet) they would scroll it
 * away, so they go to a log file instead, named once at the start, unless
 * --verbose asks for them on the console. Without a terminal the report
 * goes where it always went (the standard output, or the standard error
 * beside a raw stream), and there is no bar. */
#ifndef CHROMASIEVE_RENDER_PROGRESS_H
#define CHROMASIEVE_RENDER_PROGRESS_H

#include <string>

struct Progress {
    bool on = false;
    bool drawn = false;
    int total = 0; /* 0 when unknown (streams) */
    int done = 0;
    double start = 0;
    int fd = 2;              /* where the bar is drawn: the standard error, or a copy of it */
    int report_fd = -1;      /* the report's log file, or -1 for the console */
    std::string report_path; /* its name */
    std::string report_err;  /* why a report could not be written (the first time), or empty */
};
/* Seconds on the monotonic clock. */
double now_seconds();

/* Removes the bar, so that a line can be printed in its place. */
void progress_clear(Progress *p);

/* Draws the bar again with p->done frames done, when it is on. */
void progress_draw(Progress *p);

/* Writes a frame's report to the log file, else to `console_fd` (1 or 2)
 * with the bar cleared first. A write that fails (a full disk, a closed
 * pipe) is kept in report_err, for the run to fail with. */
void progress_report(Progress *p, const std::string &report, int console_fd);

/* Starts the console of a run: the bar when the standard error is a
 * terminal and not `quiet`; with it, unless `verbose`, a report log
 * `folder`/chromasieve.log when the plug-in will talk. False, with *err,
 * when the log cannot be made. */
bool progress_start(Progress *p, int total, bool quiet, bool verbose, bool talks, const std::string &folder,
                    std::string *err);

/* Closes the log; after a run in which every frame was written
 * (`all_written`), says so in the run's last line: frames, time, frames
 * per second and where they went, when the bar was on or with `verbose`. */
void progress_finish(Progress *p, bool verbose, bool all_written, int frames, const std::string &went_to);

#endif
