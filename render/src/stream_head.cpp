/* The stream's first frames read ahead (stream_head.h). */
#include "stream_head.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pipes.h"

bool read_stream_frames(KeySetup &s, int count, std::vector<unsigned char> *frames, int *whole, std::string *err)
{
    size_t n = stream_frame_bytes(s);
    std::vector<unsigned char> &head = *frames;
    head.resize(n * (size_t)count);
    off_t at = lseek(0, 0, SEEK_CUR);
    struct stat st;
    bool in_place = at >= 0 && fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    size_t got = in_place ? pread_full(0, head.data(), head.size(), at) : read_full(0, head.data(), head.size());
    if (!in_place) s.stream_head.assign(head.begin(), head.begin() + got);
    *whole = (int)(got / n);
    head.resize((size_t)*whole * n);
    if (*whole == 0) {
        *err = "the stream ended before its first frame was whole";
        return false;
    }
    return true;
}

bool read_stream_head(KeySetup &s, Picture *frame, std::string *err)
{
    std::vector<unsigned char> head;
    int whole;
    if (!read_stream_frames(s, 1, &head, &whole, err)) return false;
    frame->sx = s.rw, frame->sy = s.rh, frame->isfloat = s.rawfloat;
    if (s.rawfloat) {
        frame->floats.resize(head.size() / sizeof(float));
        memcpy(frame->floats.data(), head.data(), head.size());
    } else {
        frame->bytes = std::move(head);
    }
    return true;
}
