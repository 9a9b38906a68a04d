/* Worker processes (workers.h). */
#include "workers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <spawn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipes.h"
#include "program.h"
#include "signals.h"

/* The descriptors a worker finds its request pipe, reply pipe and stream
 * frames at (the last only for streams). */
static const int worker_fds[3] = {3, 4, 5};

bool map_frame_buffers(size_t bytes, bool shared, FrameBuffers *b)
{
    *b = FrameBuffers();
    if (!shared) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        /* large pages where the system gives them on request: fewer page
         * faults on first touch, fewer TLB misses for the plug-in */
        madvise(p, bytes, MADV_HUGEPAGE);
        b->base = (unsigned char *)p, b->bytes = bytes;
        return true;
    }
    int fd = memfd_create("chromasieve-frames", MFD_CLOEXEC);
    if (fd < 0) return false;
    void *p = MAP_FAILED;
    if (ftruncate(fd, (off_t)bytes) == 0) p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    b->fd = fd, b->base = (unsigned char *)p, b->bytes = bytes;
    return true;
}

void unmap_frame_buffers(FrameBuffers *b)
{
    if (b->base) munmap(b->base, b->bytes);
    if (b->fd >= 0) close(b->fd);
    *b = FrameBuffers();
}

/* Starts this program as a worker: `chromasieve __worker 3 4 5|-1` and
 * then the arguments `key` was given, which the worker reads again to set
 * itself up as this process did. It gets /dev/null as its standard input
 * (the stream is this process's alone), the standard output and error as
 * they are now, `mine` (request, reply, frames) at worker_fds, and no
 * other descriptor. Returns 0 or an error number. */
static int spawn_worker(const KeySetup &s, const int mine[3], pid_t *pid)
{
    int n = mine[2] >= 0 ? 3 : 2;
    /* moved through numbers above all of them first, so that no move
     * overwrites a descriptor still to be moved */
    int above = worker_fds[2];
    for (int i = 0; i < n; i++) above = mine[i] > above ? mine[i] : above;
    /* every step's result counts: a worker started without its pipes in
     * place would read and write the wrong descriptors */
    posix_spawn_file_actions_t acts;
    int e = posix_spawn_file_actions_init(&acts);
    if (e) return e;
    e = posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
    for (int i = 0; i < n && !e; i++) e = posix_spawn_file_actions_adddup2(&acts, mine[i], above + 1 + i);
    for (int i = 0; i < n && !e; i++) e = posix_spawn_file_actions_adddup2(&acts, above + 1 + i, worker_fds[i]);
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(&acts, worker_fds[0] + n);

    /* this process ignores SIGPIPE; a worker whose reader is gone ends
     * (the signals this process catches start as the system sets them,
     * as on any exec) */
    posix_spawnattr_t attr;
    bool have_attr = false;
    if (!e) e = posix_spawnattr_init(&attr), have_attr = !e;
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (!e) e = posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (e) {
        if (have_attr) posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&acts);
        return e;
    }

    std::vector<std::string> words = {"chromasieve", worker_command};
    for (int i = 0; i < 3; i++) words.push_back(std::to_string(i < n ? worker_fds[i] : -1));
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    e = posix_spawn(pid, program_file().c_str(), &acts, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&acts);
    return e;
}

bool start_worker(const KeySetup &s, Worker *w, int frames_fd, std::string *err)
{
    int req[2] = {-1, -1}, rep[2] = {-1, -1};
    int e = 0;
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0) e = errno;
    pid_t pid = -1;
    if (!e) {
        const int mine[3] = {req[0], rep[1], frames_fd};
        e = spawn_worker(s, mine, &pid);
    }
    /* the worker's ends are the worker's now */
    for (int fd : {req[0], rep[1]})
        if (fd >= 0) close(fd);
    if (e) {
        for (int fd : {req[1], rep[0]})
            if (fd >= 0) close(fd);
        *err = std::string("cannot start a worker: ") + strerror(e);
        return false;
    }
    w->pid = pid, w->to = req[1], w->from = rep[0];
    return true;
}

/* The worker's loop (see spawn_worker): each request is a frame number
 * and, for streams, the numbers of its input, output and background
 * buffers (-1 without a background stream); each
 * reply the frame's result. Ends when the request pipe closes. When the
 * worker could not set itself up, every frame's reply says why. A worker
 * ends with the process that started it: it is sent SIGTERM when that
 * process ends (and removes the file it is writing, as on any stopping
 * signal), and it does not start if that process is already gone (its
 * reply pipe then has no reader). */
int key_worker(const KeySetup &s, const std::string &setup_err, int from, int to, int frames_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    stop_on_signals(false);
    struct pollfd reader = {to, 0, 0};
    if (poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR)) return 1;
    std::string err = setup_err;
    FrameBuffers bufs;
    size_t n = stream_frame_bytes(s), count = 0;
    if (err.empty() && s.raw) {
        struct stat st;
        if (frames_fd < 0 || fstat(frames_fd, &st) != 0 || st.st_size <= 0 || (size_t)st.st_size % n != 0 ||
            (bufs.base = (unsigned char *)mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                               frames_fd, 0)) == MAP_FAILED) {
            bufs.base = nullptr;
            err = "the worker process could not map the stream's frames";
        } else {
            bufs.bytes = (size_t)st.st_size, count = bufs.bytes / n;
        }
    }
    if (frames_fd >= 0) close(frames_fd);
    FrameStore keep;
    int32_t req[4];
    auto have = [&](int32_t buf) { return buf >= 0 && (size_t)buf < count; };
    while (read_full(from, req, sizeof req) == sizeof req) {
        int32_t frame = req[0];
        FrameResult r;
        bool with_bg = !s.background_raw.empty();
        bool in_range = !s.raw || (have(req[1]) && have(req[2]) && (!with_bg || have(req[3])));
        if (!err.empty()) {
            /* what keeps this worker from keying keeps the others too */
            r.frame = frame, r.err = err, r.stops_run = true;
        } else if (!in_range) {
            r.frame = frame, r.err = "the worker process was sent a frame buffer it does not have";
        } else {
            key_frame(s, frame, s.raw ? bufs.base + req[1] * n : nullptr, s.raw ? bufs.base + req[2] * n : nullptr,
                      s.raw && with_bg ? bufs.base + req[3] * n : nullptr, &keep, &r);
        }
        int32_t flags = (r.ok ? 1 : 0) | (r.stops_run ? 2 : 0);
        if (!write_all(to, &frame, sizeof frame) || !write_all(to, &flags, sizeof flags) ||
            !write_string(to, r.report) || !write_string(to, r.err) || !write_string(to, r.note))
            break;
    }
    unmap_frame_buffers(&bufs);
    return 0;
}

void stop_worker(Worker *w)
{
    if (w->to >= 0) close(w->to);
    w->to = -1;
    if (w->from >= 0) close(w->from);
    w->from = -1;
    if (w->pid > 0) waitpid(w->pid, nullptr, 0);
    w->pid = -1;
    w->gone = false;
}

void stop_workers(std::vector<Worker> *ws)
{
    /* all told first, so that they end side by side */
    for (Worker &w : *ws) {
        if (w.to >= 0) close(w.to);
        w.to = -1;
    }
    for (Worker &w : *ws) stop_worker(&w);
}

bool submit(Worker *w, int frame, int in, int out, int bg)
{
    w->frame = frame;
    if (w->pid < 0) return true;
    int32_t req[4] = {frame, in, out, bg};
    return write_all(w->to, req, sizeof req);
}

bool receive(Worker *w, FrameResult *r)
{
    int32_t f, flags;
    if (read_full(w->from, &f, sizeof f) != sizeof f || read_full(w->from, &flags, sizeof flags) != sizeof flags ||
        !read_string(w->from, &r->report) || !read_string(w->from, &r->err) || !read_string(w->from, &r->note)) {
        w->gone = true;
        return false;
    }
    r->frame = f, r->ok = (flags & 1) != 0, r->stops_run = (flags & 2) != 0;
    return true;
}

void collect(const KeySetup &s, Worker *w, FrameStore *keep, FrameResult *r)
{
    if (w->pid < 0) {
        key_frame(s, w->frame, nullptr, nullptr, nullptr, keep, r);
        return;
    }
    if (!receive(w, r)) {
        r->frame = w->frame, r->ok = false, r->stops_run = false;
        r->report.clear(), r->note.clear();
        r->err = "the worker process rendering it ended unexpectedly";
    }
}
