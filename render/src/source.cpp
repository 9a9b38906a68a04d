/* Where frames come from (source.h). */
#include "source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pipes.h"
#include "settings/settings.h"

/* Whether an output frame is there already, when nothing more is asked. */
static bool output_present(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* Whether frame f's output is finished: judged with the frames after it,
 * a window at a time, so that the judging may run side by side. */
static bool finished(Source *src, int f)
{
    const KeySetup &s = *src->s;
    if (!src->finished) return output_present(frame_path(s.output, f));
    if (f < src->ahead_first || f - src->ahead_first >= (long)src->ahead.size()) {
        const int window = 64;
        int n = s.last - f + 1 < window ? s.last - f + 1 : window;
        src->ahead.assign(n, 0);
        src->ahead_first = f;
        src->finished(s, f, n, src->ahead.data());
    }
    return src->ahead[f - src->ahead_first] != 0;
}

bool next_frame(Source *src, int *frame)
{
    const KeySetup &s = *src->s;
    while (src->next_file <= s.last) {
        int f = src->next_file++;
        if (s.skip_existing && finished(src, f)) {
            frame_log_add(src->log, f, FRAME_SKIPPED, 0, 0, frame_path(s.output, f), "");
            src->skipped++;
            continue;
        }
        *frame = f;
        return true;
    }
    return false;
}

bool open_background_stream(Source *src, std::string *err)
{
    const std::string &path = src->s->background_raw;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *err = "cannot read the background stream " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = "cannot read the background stream " + path + ": it is a folder, not a file or a named pipe";
        close(fd);
        return false;
    }
    enlarge_pipe(fd);
    src->bg_fd = fd;
    return true;
}
