/* The account of a run (frame_log.h). */
#include "frame_log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pipes.h"

static const char *status_name(FrameStatus s)
{
    switch (s) {
    case FRAME_SKIPPED: return "skipped";
    case FRAME_RENDERED: return "rendered";
    case FRAME_FAILED: return "failed";
    }
    return "?";
}

bool frame_log_open(FrameLog *log, const std::string &path, std::string *err)
{
    char host[HOST_NAME_MAX + 1] = "";
    if (gethostname(host, sizeof host) != 0) host[0] = 0;
    host[HOST_NAME_MAX] = 0;
    log->host = host;
    log->path = path;
    if (path.empty()) return true;
    /* O_APPEND: every line lands whole at the end, also beside another
     * run adding to the same file on this machine */
    log->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (log->fd < 0) {
        *err = "cannot open the report " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

/* The time now in UTC, as 2026-12-21T05:30:01Z. */
static std::string utc_now()
{
    time_t t = time(nullptr);
    struct tm tm;
    char buf[32] = "";
    if (gmtime_r(&t, &tm)) strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void frame_log_add(FrameLog *log, int frame, FrameStatus status, double seconds, int worker,
                   const std::string &output, const std::string &error)
{
    if (log->fd < 0) return;

    nlohmann::ordered_json line = {
        {"frame", frame},
        {"status", status_name(status)},
        {"seconds", round(seconds * 1000) / 1000},
        {"host", log->host},
        {"worker", worker},
        {"output", output},
        {"time", utc_now()},
    };
    if (status == FRAME_FAILED) line["error"] = error;
    /* file names need not be UTF-8: bytes that are not become U+FFFD
     * rather than ending the run */
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!write_all(log->fd, text.data(), text.size()) && log->err.empty())
        log->err = "cannot write to the report " + log->path + ": " + strerror(errno);
}

bool frame_log_close(FrameLog *log, std::string *err)
{
    if (log->fd >= 0 && close(log->fd) != 0 && log->err.empty())
        log->err = "cannot write to the report " + log->path + ": " + strerror(errno);
    log->fd = -1;
    if (log->err.empty()) return true;
    *err = log->err;
    return false;
}
