/* Whole reads and writes on pipes and files (pipes.h). */
#include "pipes.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

// Moves whole buffers through descriptors, carrying on after short transfers and interrupted
// calls. A string travels as a 64-bit length in native byte order, then its bytes, so write_string
// and read_string must stay matched.
bool write_all(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= (size_t)w;
    }
    return true;
}

size_t read_full(int fd, void *buf, size_t n)
{
    char *p = (char *)buf;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        // End of file and an error both end the loop; the caller sees only a short count.
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

bool write_string(int fd, const std::string &s)
{
    uint64_t n = s.size();
    return write_all(fd, &n, sizeof n) && write_all(fd, s.data(), s.size());
}

bool read_string(int fd, std::string *s)
{
    uint64_t n;
    // Checked before the resize, so a garbled length above 4 GiB fails without asking for that
    // memory.
    if (read_full(fd, &n, sizeof n) != sizeof n || n > (1ull << 32)) return false;
    s->resize(n);
    return read_full(fd, &(*s)[0], n) == n;
}

size_t read_full_or_cancel(int fd, void *buf, size_t n, int cancel, bool *cancelled)
{
    char *p = (char *)buf;
    size_t got = 0;
    *cancelled = false;
    while (got < n) {
        struct pollfd pf[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
        if (poll(pf, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the input, so a cancel wins even when data is waiting too.
        if (pf[1].revents) {
            *cancelled = true;
            break;
        }
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}
