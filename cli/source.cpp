/* Where frames come from (source.h). */
#include "source.h"

#include "pipes.h"

int next_frame(Source *src, unsigned char *buf, int *frame)
{
    const KeySetup &s = *src->s;
    if (!s.raw) {
        if (src->next >= src->frames.size()) return 0;
        *frame = src->frames[src->next++];
        return 1;
    }
    if (s.has_frames && s.first + src->count > s.last) return 0;
    size_t n = stream_frame_bytes(s);
    size_t got = read_full(0, buf, n);
    if (got == 0) return 0;
    if (got < n) {
        src->err = "standard input ended inside frame " + std::to_string(s.first + src->count) + " (" +
                   std::to_string(got) + " of " + std::to_string(n) + " bytes); the frames before it were written";
        return -1;
    }
    *frame = s.first + src->count++;
    return 1;
}
