/* The stream's first frames read ahead (stream_head.h). */
#include "stream_head.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "pipes.h"

// Reads from descriptor 0 into one of two buffers, chosen by whether it is a seekable regular
// file; the one-frame form then copies the result into a Picture, which outlives its local buffer.
const unsigned char *read_stream_frames(KeySetup &s, int count, std::vector<unsigned char> *copy, int *whole,
                                        std::string *err)
{
    size_t n = stream_frame_bytes(s);
    off_t at = lseek(0, 0, SEEK_CUR);
    struct stat st;
    bool in_place = at >= 0 && fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<unsigned char> &head = in_place ? *copy : s.stream_head;
    head.resize(n * (size_t)count);
    size_t got = in_place ? pread_full(0, head.data(), head.size(), at) : read_full(0, head.data(), head.size());
    // Keeps a partial last frame, since bytes taken from a pipe cannot be read again: with n 100,
    // count 3 and 250 bytes read, 250 stay and *whole is 2.
    head.resize(got);
    *whole = (int)(got / n);
    if (*whole == 0) {
        *err = "the stream ended before its first frame was whole";
        return nullptr;
    }
    // Points into the chosen vector, so it holds only until that vector is resized or destroyed.
    return head.data();
}

bool read_stream_head(KeySetup &s, Picture *frame, std::string *err)
{
    std::vector<unsigned char> copy;
    int whole;
    const unsigned char *head = read_stream_frames(s, 1, &copy, &whole, err);
    if (!head) return false;
    size_t n = stream_frame_bytes(s);
    frame->sx = s.rw, frame->sy = s.rh, frame->isfloat = s.rawfloat;
    if (s.rawfloat) {
        frame->floats.resize(n / sizeof(float));
        memcpy(frame->floats.data(), head, n);
    } else {
        frame->bytes.assign(head, head + n);
    }
    return true;
}
