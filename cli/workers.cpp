/* Worker processes (workers.h). */
#include "workers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipes.h"

/* The descriptors a worker finds its request pipe, reply pipe and stream
 * frames at (the last only for streams). */
static const int worker_fds[3] = {3, 4, 5};

bool map_buffers(const KeySetup &s, Worker *w, int fd)
{
    if (!s.raw) return true;
    size_t n = stream_frame_bytes(s);
    void *p = fd < 0 ? mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    w->in = (unsigned char *)p, w->out = w->in + n, w->shared = 2 * n;
    return true;
}

/* An in-memory file holding a worker's two stream frames, mapped here;
 * its descriptor (closed on exec) goes to the worker. -1 on failure. */
static int make_shared_frames(const KeySetup &s, Worker *w)
{
    int fd = memfd_create("chromasieve-frames", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, (off_t)(2 * stream_frame_bytes(s))) != 0 || !map_buffers(s, w, fd)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

/* This program's file, to start workers from. Read from /proc/self/exe
 * rather than running that link itself, because under a tool that runs
 * the program (valgrind) the link is the tool. When the file has been
 * replaced since this process started (a rebuild), the link still
 * reaches this process's own image, so then it is run. */
static std::string own_program()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/proc/self/exe";
    std::string path(buf, (size_t)n);
    const std::string gone = " (deleted)";
    if (path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0)
        return "/proc/self/exe";
    return path;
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
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
    for (int i = 0; i < n; i++) posix_spawn_file_actions_adddup2(&acts, mine[i], above + 1 + i);
    for (int i = 0; i < n; i++) posix_spawn_file_actions_adddup2(&acts, above + 1 + i, worker_fds[i]);
    posix_spawn_file_actions_addclosefrom_np(&acts, worker_fds[0] + n);

    /* this process ignores SIGPIPE; a worker whose reader is gone ends */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words = {"chromasieve", worker_command};
    for (int i = 0; i < 3; i++) words.push_back(std::to_string(i < n ? worker_fds[i] : -1));
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int e = posix_spawn(pid, own_program().c_str(), &acts, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&acts);
    return e;
}

bool start_worker(const KeySetup &s, Worker *w, std::string *err)
{
    int req[2] = {-1, -1}, rep[2] = {-1, -1}, frames = -1;
    int e = 0;
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0 || (s.raw && (frames = make_shared_frames(s, w)) < 0))
        e = errno;
    pid_t pid = -1;
    if (!e) {
        const int mine[3] = {req[0], rep[1], frames};
        e = spawn_worker(s, mine, &pid);
    }
    /* the worker's ends are the worker's now; the frames stay mapped here */
    for (int fd : {req[0], rep[1], frames})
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

/* The worker's loop (see spawn_worker): each request is a frame number,
 * each reply the frame's result. Ends when the request pipe closes. When
 * the worker could not set itself up, every frame's reply says why. */
int key_worker(const KeySetup &s, const std::string &setup_err, int from, int to, int frames_fd)
{
    std::string err = setup_err;
    Worker w;
    if (err.empty() && s.raw) {
        struct stat st;
        if (frames_fd < 0 || fstat(frames_fd, &st) != 0 || (size_t)st.st_size != 2 * stream_frame_bytes(s) ||
            !map_buffers(s, &w, frames_fd))
            err = "the worker process could not map the stream's frames";
    }
    if (frames_fd >= 0) close(frames_fd);
    FrameStore keep;
    int32_t frame;
    while (read_full(from, &frame, sizeof frame) == sizeof frame) {
        FrameResult r;
        if (!err.empty()) {
            r.frame = frame, r.err = err;
        } else {
            key_frame(s, frame, w.in, w.out, &keep, &r);
        }
        int32_t ok = r.ok;
        if (!write_all(to, &frame, sizeof frame) || !write_all(to, &ok, sizeof ok) || !write_string(to, r.report) ||
            !write_string(to, r.err))
            break;
    }
    return 0;
}

void stop_workers(std::vector<Worker> *ws)
{
    for (Worker &w : *ws) {
        if (w.to >= 0) close(w.to);
        w.to = -1;
    }
    for (Worker &w : *ws) {
        if (w.from >= 0) close(w.from);
        w.from = -1;
        if (w.pid > 0) waitpid(w.pid, nullptr, 0);
        w.pid = -1;
        if (w.shared) munmap(w.in, w.shared);
        w.in = w.out = nullptr, w.shared = 0;
    }
}

bool submit(Worker *w, int frame)
{
    w->frame = frame;
    if (w->pid < 0) return true;
    int32_t f = frame;
    return write_all(w->to, &f, sizeof f);
}

void collect(const KeySetup &s, Worker *w, FrameStore *keep, FrameResult *r)
{
    if (w->pid < 0) {
        key_frame(s, w->frame, w->in, w->out, keep, r);
        return;
    }
    int32_t f, ok;
    if (read_full(w->from, &f, sizeof f) != sizeof f || read_full(w->from, &ok, sizeof ok) != sizeof ok ||
        !read_string(w->from, &r->report) || !read_string(w->from, &r->err)) {
        r->frame = w->frame, r->ok = false;
        r->err = "the worker process rendering it ended unexpectedly";
        w->gone = true;
        return;
    }
    r->frame = f, r->ok = ok != 0;
}
