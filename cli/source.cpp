/* Where frames come from (source.h). */
#include "source.h"

#include <sys/stat.h>

#include "frame_names.h"

/* Whether an output frame is there already. Outputs are written under a
 * temporary name and renamed into place whole, so one that is there is
 * complete. */
static bool output_present(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool next_frame(Source *src, int *frame)
{
    const KeySetup &s = *src->s;
    while (src->next_file <= s.last) {
        int f = src->next_file++;
        if (s.skip_existing && output_present(frame_path(s.output, f))) {
            frame_log_add(src->log, f, FRAME_SKIPPED, 0, 0, frame_path(s.output, f), "");
            src->skipped++;
            continue;
        }
        *frame = f;
        return true;
    }
    return false;
}

void stream_cut(Source *src, size_t got)
{
    src->cut_frame = src->s->first + src->count;
    src->cut_got = got;
}
