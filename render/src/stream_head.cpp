/* The stream's first frame read ahead (stream_head.h). */
#include "stream_head.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pipes.h"

bool read_stream_head(KeySetup &s, Picture *frame, std::string *err)
{
    size_t n = stream_frame_bytes(s);
    std::vector<unsigned char> head(n);
    off_t at = lseek(0, 0, SEEK_CUR);
    struct stat st;
    bool in_place = at >= 0 && fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    size_t got = in_place ? pread_full(0, head.data(), n, at) : read_full(0, head.data(), n);
    if (!in_place) s.stream_head.assign(head.begin(), head.begin() + got);
    if (got != n) {
        *err = "the stream ended before its first frame was whole";
        return false;
    }
    frame->sx = s.rw, frame->sy = s.rh, frame->isfloat = s.rawfloat;
    if (s.rawfloat) {
        frame->floats.resize(n / sizeof(float));
        memcpy(frame->floats.data(), head.data(), n);
    } else {
        frame->bytes = std::move(head);
    }
    return true;
}
