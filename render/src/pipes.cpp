/* Whole reads and writes on pipes and files (pipes.h). */
#include "pipes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

size_t pread_full(int fd, void *buf, size_t n, off_t at)
{
    char *p = (char *)buf;
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, at + (off_t)got);
        if (r < 0 && errno == EINTR) continue;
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

/* The largest buffer an unprivileged process may give a pipe; 1 MiB, the
 * kernel's default, when the setting cannot be read. */
static long pipe_max_size()
{
    long n = 0;
    FILE *f = fopen("/proc/sys/fs/pipe-max-size", "r");
    if (f) {
        if (fscanf(f, "%ld", &n) != 1) n = 0;
        fclose(f);
    }
    return n > 0 ? n : 1L << 20;
}

void enlarge_pipe(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    long have = fcntl(fd, F_GETPIPE_SZ);
    if (have < 0) return;
    /* refused when the user's pipes already hold their share of memory:
     * then each halving is tried down to the size the pipe has */
    for (long want = pipe_max_size(); want > have; want /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, (int)want) >= 0) return;
}
