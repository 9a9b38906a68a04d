/* The progress bar (progress.h). */
#include "progress.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pipes.h"

// Keeps one console line redrawn in place and sends reports to a log or around that line.
// progress_start sets the clock and the reports' destination, so it comes before drawing and
// finishing, which measure from its start time. The drawn flag ties the rest together: console
// text first clears the line, and the next draw puts it back.
double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void progress_clear(Progress *p)
{
    // Returns to the first column and erases to the line's end; with nothing drawn no escape bytes
    // are written.
    if (p->drawn) write_all(p->fd, "\r\033[K", 4);
    p->drawn = false;
}

void progress_draw(Progress *p)
{
    if (!p->on) return;
    double t = now_seconds() - p->start;
    double fps = t > 0 ? p->done / t : 0;
    char line[160];
    if (p->total > 0) {
        const int width = 30;
        // Rounded down, so the bar fills only when done reaches total: 60 of 240 frames give 7
        // cells of 30, and if they took 24 s (2.5 fps), 72 s remain, shown as 1:12.
        int fill = p->done * width / p->total;
        char bar[width + 1];
        for (int i = 0; i < width; i++) bar[i] = i < fill ? '#' : '.';
        bar[width] = 0;
        int left = fps > 0 ? (int)((p->total - p->done) / fps + 0.5) : 0;
        snprintf(line, sizeof line, "\r[%s] %d/%d frames  %.2f fps  %d:%02d left\033[K", bar, p->done, p->total,
                 fps, left / 60, left % 60);
    } else {
        snprintf(line, sizeof line, "\r%d frames  %.2f fps\033[K", p->done, fps);
    }
    write_all(p->fd, line, strlen(line));
    p->drawn = true;
}

void progress_report(Progress *p, const std::string &report, int console_fd)
{
    if (report.empty()) return;
    if (p->report_fd >= 0) {
        // Only the first failure is kept, so a later one cannot hide the original cause.
        if (!write_all(p->report_fd, report.data(), report.size()) && p->report_err.empty())
            p->report_err = "cannot write to " + p->report_path + ": " + strerror(errno);
        return;
    }
    progress_clear(p);
    // write_all bypasses stdio's buffer, so text still waiting in stdout must go out first to keep
    // its order.
    if (console_fd == 1) fflush(stdout);
    if (!write_all(console_fd, report.data(), report.size()) && p->report_err.empty())
        p->report_err = std::string("cannot write to standard ") + (console_fd == 1 ? "output: " : "error: ") +
                        strerror(errno);
}

bool progress_start(Progress *p, int total, bool quiet, bool verbose, bool talks, const std::string &folder,
                    std::string *err)
{
    p->on = !quiet && isatty(2);
    p->total = total;
    // Set even without a bar, as progress_finish still times a verbose run.
    p->start = now_seconds();
    if (!p->on || verbose || !talks) return true;
    p->report_path = (folder == "." ? "" : folder + "/") + "chromasieve.log";
    p->report_fd = open(p->report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (p->report_fd < 0) {
        *err = "cannot write the report's log " + p->report_path + ": " + strerror(errno);
        return false;
    }
    fprintf(stderr, "chromasieve: the plug-in's report goes to %s (--verbose shows it here)\n", p->report_path.c_str());
    return true;
}

void progress_finish(Progress *p, bool verbose, bool all_written, int frames, const std::string &went_to)
{
    if (p->report_fd >= 0) close(p->report_fd);
    p->report_fd = -1;
    if (!all_written || (!p->on && !verbose)) return;
    progress_clear(p);
    double t = now_seconds() - p->start;
    char rate[64] = "";
    if (frames > 1 && t > 0) snprintf(rate, sizeof rate, " (%.2f frames/s)", frames / t);
    fprintf(stderr, "chromasieve: %d frame%s in %.1f s%s, written to %s\n", frames, frames == 1 ? "" : "s", t, rate,
            went_to.c_str());
}
