/* Keying files, sequences and raw streams.
 *
 * Each frame is keyed by key_frame: read the foreground (and background),
 * render through the plug-in with the frame number in cfra, capture what
 * the plug-in printed, and write the result (a file, or bytes for the
 * stream). The plug-in keeps its frame number in one global and prints to
 * the standard output, so frames run side by side only in separate worker
 * processes, each with its own copy of the library. Frames are handed out
 * in frame order to whichever worker is free and delivered in frame
 * order, so the console report and the stream come out exactly as from
 * one process. Stream frames pass through memory shared with the
 * workers, not through the pipes; a stream in one process is read and
 * written by two threads of its own while the plug-in renders. */
#include "render.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "images.h"

/* ---- frame names -------------------------------------------------------------- */

/* Finds the one %[0][width]d conversion; returns its position and length,
 * or npos. Sets *count to the number of conversions and *bad when another
 * % form appears. */
static size_t find_conversion(const std::string &s, size_t *len, int *count, bool *bad)
{
    size_t at = std::string::npos;
    *count = 0, *bad = false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') continue;
        if (i + 1 < s.size() && s[i + 1] == '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        while (j < s.size() && j - i <= 3 && isdigit((unsigned char)s[j])) j++;
        if (j < s.size() && s[j] == 'd' && j - i <= 3) {
            if (*count == 0) at = i, *len = j - i + 1;
            (*count)++;
            i = j;
        } else {
            *bad = true;
        }
    }
    return at;
}

bool is_pattern(const std::string &name)
{
    size_t len;
    int count;
    bool bad;
    return find_conversion(name, &len, &count, &bad) != std::string::npos || bad;
}

bool pattern_ok(const std::string &name, std::string *err)
{
    size_t len;
    int count;
    bool bad;
    find_conversion(name, &len, &count, &bad);
    if (bad || count > 1) {
        *err = name + ": a frame pattern holds one %d, %04d or the like, and %% for a percent sign";
        return false;
    }
    return true;
}

std::string frame_path(const std::string &pattern, int frame)
{
    size_t len;
    int count;
    bool bad;
    size_t at = find_conversion(pattern, &len, &count, &bad);
    std::string out;
    for (size_t i = 0; i < pattern.size(); i++) {
        if (i == at) {
            char buf[32];
            std::string conv = pattern.substr(at, len);
            snprintf(buf, sizeof buf, conv.c_str(), frame);
            out += buf;
            i += len - 1;
        } else if (at != std::string::npos && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out += '%';
            i++;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

/* ---- one frame -------------------------------------------------------------- */

/* Pixels somewhere in memory: a picture read from a file, or a raw frame. */
struct View {
    int sx = 0, sy = 0;
    bool isfloat = false;
    void *px = nullptr;
};

static View view_of(Picture *p)
{
    View v;
    v.sx = p->sx, v.sy = p->sy, v.isfloat = p->isfloat;
    v.px = p->isfloat ? (void *)p->floats.data() : (void *)p->bytes.data();
    return v;
}

/* What a process keeps from one frame to the next: a background still,
 * read once, and the memory of the frame's pictures, so that frame after
 * frame reuses pages already mapped instead of faulting in new ones. */
struct FrameStore {
    std::string path; /* the background still held in `backdrop` */
    bool isfloat = false;
    Picture backdrop;
    Picture fg, bg, out;
};

struct FrameResult {
    int frame = 0;
    bool ok = false;
    std::string report; /* what the plug-in printed */
    std::string err;    /* one line, when !ok */
};

static std::string size_text(const View &v) { return std::to_string(v.sx) + "x" + std::to_string(v.sy); }

/* Bytes in one raw frame of the stream. */
static size_t stream_frame_bytes(const KeySetup &s)
{
    return (size_t)4 * s.rw * s.rh * (s.rawfloat ? sizeof(float) : 1);
}

/* Keys one frame. For streams `rawin` holds the frame and the result goes
 * to `rawout`; for files both are null and the frame's files are used. */
static void key_frame(const KeySetup &s, int frame, void *rawin, void *rawout, FrameStore *keep, FrameResult *r)
{
    r->frame = frame;
    r->ok = false;
    View fg;
    std::string fgname = rawin ? "standard input" : frame_path(s.foreground, frame);
    if (rawin) {
        fg.sx = s.rw, fg.sy = s.rh, fg.isfloat = s.rawfloat, fg.px = rawin;
    } else {
        if (!image_read(fgname, s.force_float ? PATH_FLOATS : PATH_AUTO, &keep->fg, &r->err)) return;
        fg = view_of(&keep->fg);
    }

    /* the background on the foreground's path, so both are bytes or floats */
    View bg;
    if (!s.background.empty()) {
        std::string bgname = frame_path(s.background, frame);
        PixelPath want = fg.isfloat ? PATH_FLOATS : PATH_BYTES;
        if (is_pattern(s.background)) {
            if (!image_read(bgname, want, &keep->bg, &r->err)) return;
            bg = view_of(&keep->bg);
        } else {
            if (keep->path != bgname || keep->isfloat != fg.isfloat) {
                keep->path.clear();
                if (!image_read(bgname, want, &keep->backdrop, &r->err)) return;
                keep->path = bgname, keep->isfloat = fg.isfloat;
            }
            bg = view_of(&keep->backdrop);
        }
        if (bg.sx != fg.sx || bg.sy != fg.sy) {
            r->err = "background " + bgname + " is " + size_text(bg) + " but foreground " + fgname + " is " +
                     size_text(fg) + "; they must be the same size";
            return;
        }
    }

    Picture &outfile = keep->out;
    View out;
    if (rawout) {
        out = fg, out.px = rawout;
    } else {
        outfile.sx = fg.sx, outfile.sy = fg.sy, outfile.isfloat = fg.isfloat;
        if (fg.isfloat) outfile.floats.assign((size_t)4 * fg.sx * fg.sy, 0.0f);
        else outfile.bytes.assign((size_t)4 * fg.sx * fg.sy, 0);
        out = view_of(&outfile);
    }

    /* the image records the host hands the plug-in */
    ImBuf ib1{}, ib2{}, ob{};
    if (fg.isfloat) {
        ib1.rect_float = (float *)fg.px;
        ib2.rect_float = (float *)bg.px;
        ob.rect_float = (float *)out.px;
    } else {
        ib1.rect = (uint32_t *)fg.px;
        ib2.rect = (uint32_t *)bg.px;
        ob.rect = (uint32_t *)out.px;
    }
    /* every frame starts from the command line's settings, so frames do not
     * depend on each other and may run in any process */
    std::vector<unsigned char> cast = s.block;
    r->report = host_capture([&] {
        host_render(&s.plug, cast.data(), (float)frame, fg.sx, fg.sy, &ib1, bg.px ? &ib2 : nullptr, &ob);
    });

    if (!rawout && !image_write(frame_path(s.output, frame), outfile, !s.opaque, &r->err)) return;
    r->ok = true;
}

/* ---- pipes ---------------------------------------------------------------- */

static bool write_all(int fd, const void *buf, size_t n)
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

/* Reads n bytes; returns the count read, less than n only at end of file
 * or on an error. */
static size_t read_full(int fd, void *buf, size_t n)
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

static bool write_string(int fd, const std::string &s)
{
    uint64_t n = s.size();
    return write_all(fd, &n, sizeof n) && write_all(fd, s.data(), s.size());
}

static bool read_string(int fd, std::string *s)
{
    uint64_t n;
    if (read_full(fd, &n, sizeof n) != sizeof n || n > (1ull << 32)) return false;
    s->resize(n);
    return read_full(fd, &(*s)[0], n) == n;
}

/* ---- workers -------------------------------------------------------------- */

/* Renders frames: a worker process, or (pid -1) this process itself.
 * A worker is this program started afresh (never a copy made by fork:
 * the image library runs threads from before main, and a copy of a
 * process with threads may inherit a lock one of them held, and wait on
 * it forever). For streams each worker has two frame buffers shared with
 * this process, so the frames themselves never go through a pipe: the
 * stream is read straight into `in` and written straight from `out`. The
 * pipes carry only frame numbers one way and the result (status, report,
 * error) the other. */
struct Worker {
    pid_t pid = -1;
    int to = -1, from = -1; /* request and reply pipes */
    unsigned char *in = nullptr, *out = nullptr;
    size_t shared = 0;  /* bytes mapped at `in` */
    int frame = 0;      /* the frame it holds */
    bool gone = false;  /* it ended: it takes no more frames */
};

/* The descriptors a worker finds its request pipe, reply pipe and stream
 * frames at (the last only for streams). */
static const int worker_fds[3] = {3, 4, 5};

/* Maps the two stream frames: from the in-memory file `fd` (shared with a
 * worker), or, with fd -1, memory of this process alone. */
static bool map_buffers(const KeySetup &s, Worker *w, int fd)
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

static bool start_worker(const KeySetup &s, Worker *w, std::string *err)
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

static void stop_workers(std::vector<Worker> *ws)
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

/* Hands a frame to a worker (or keeps it for this process). */
static bool submit(Worker *w, int frame)
{
    w->frame = frame;
    if (w->pid < 0) return true;
    int32_t f = frame;
    return write_all(w->to, &f, sizeof f);
}

/* Waits for a worker's frame (or runs it in this process). A worker
 * that cannot answer has ended. */
static void collect(const KeySetup &s, Worker *w, FrameStore *keep, FrameResult *r)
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

/* ---- progress ---------------------------------------------------------------- */

struct Progress {
    bool on = false;
    bool drawn = false;
    int total = 0; /* 0 when unknown (streams) */
    int done = 0;
    double start = 0;
};

static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void progress_clear(Progress *p)
{
    if (p->drawn) fputs("\r\033[K", stderr);
    p->drawn = false;
}

static void progress_draw(Progress *p)
{
    if (!p->on) return;
    double t = now_seconds() - p->start;
    double fps = t > 0 ? p->done / t : 0;
    char line[160];
    if (p->total > 0) {
        const int width = 30;
        int fill = p->done * width / p->total;
        char bar[width + 1];
        for (int i = 0; i < width; i++) bar[i] = i < fill ? '#' : '.';
        bar[width] = 0;
        int left = fps > 0 ? (int)((p->total - p->done) / fps + 0.5) : 0;
        snprintf(line, sizeof line, "\r[%s] %d/%d frames  %.2f fps  %d:%02d left\033[K", bar, p->done, p->total,
                 fps, left / 60, left % 60);
    } else {
        snprintf(line, sizeof line, "\r%d frames  %.2f fps\033[K", p->done, fps);
    }
    fputs(line, stderr);
    fflush(stderr);
    p->drawn = true;
}

/* ---- the run ------------------------------------------------------------------- */

/* Where frames come from: a list of frame numbers, or the raw stream. */
struct Source {
    const KeySetup *s;
    std::vector<int> frames;
    size_t next = 0;
    int count = 0;   /* frames read from the stream */
    std::string err; /* why the stream stopped early */
};

/* Gives the next frame, for streams read into `buf`: 1 with a frame, 0 at
 * the end, -1 on a broken stream. */
static int next_frame(Source *src, unsigned char *buf, int *frame)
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

/* ---- a raw stream in one process ------------------------------------------------ */

/* With one job the plug-in renders on this thread while a reader thread
 * reads the next frames from the standard input and a writer thread
 * delivers the frames already rendered: each frame's report on the
 * standard error, then its bytes on the stream, then the progress bar,
 * in the order key_frames delivers them in one process, so the stream,
 * the report and the errors are the same. The plug-in itself still runs
 * on one thread, one frame after another. Two frames are read ahead at
 * most and two rendered frames wait to be written at most. */
struct Pipeline {
    const KeySetup *s = nullptr;
    Source *src = nullptr;
    int stream = -1;
    Progress *bar = nullptr;
    int cancel[2] = {-1, -1}; /* written to when the reader must give up */

    std::mutex m;
    std::condition_variable cv;
    unsigned char *in[2] = {}, *out[2] = {};
    std::deque<int> free_in, free_out; /* buffers to fill */
    std::deque<std::pair<int, int>> read; /* input buffer, frame number; in order */
    struct Done {
        int buf;
        FrameResult r;
    };
    std::deque<Done> rendered; /* in order */
    bool reading = true;       /* the reader may still give frames */
    bool rendering = true;     /* this thread may still give frames to write */
    bool stopping = false;     /* no more frames are wanted */
    std::string write_failure; /* set by the writer; it then delivers nothing more */
};

/* read_full that gives up (returning what it has, with *cancelled set)
 * as soon as the pipeline's cancel pipe becomes readable, so that a
 * reader waiting on a quiet standard input never holds up the end. */
static size_t read_full_or_cancel(int fd, void *buf, size_t n, int cancel, bool *cancelled)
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

static void pipeline_reader(Pipeline *p)
{
    const KeySetup &s = *p->s;
    Source *src = p->src;
    size_t n = stream_frame_bytes(s);
    for (;;) {
        int buf;
        {
            std::unique_lock<std::mutex> lock(p->m);
            p->cv.wait(lock, [&] { return p->stopping || !p->free_in.empty(); });
            if (p->stopping) break;
            buf = p->free_in.front();
            p->free_in.pop_front();
        }
        /* as next_frame does, reading without the lock */
        if (s.has_frames && s.first + src->count > s.last) break;
        bool cancelled;
        size_t got = read_full_or_cancel(0, p->in[buf], n, p->cancel[0], &cancelled);
        if (cancelled || got == 0) break;
        if (got < n) {
            src->err = "standard input ended inside frame " + std::to_string(s.first + src->count) + " (" +
                       std::to_string(got) + " of " + std::to_string(n) + " bytes); the frames before it were written";
            break;
        }
        int frame = s.first + src->count++;
        std::lock_guard<std::mutex> lock(p->m);
        p->read.emplace_back(buf, frame);
        p->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(p->m);
    p->reading = false;
    p->cv.notify_all();
}

static void pipeline_writer(Pipeline *p)
{
    const KeySetup &s = *p->s;
    for (;;) {
        Pipeline::Done d;
        {
            std::unique_lock<std::mutex> lock(p->m);
            p->cv.wait(lock, [&] { return !p->rendered.empty() || !p->rendering; });
            if (p->rendered.empty()) break;
            d = std::move(p->rendered.front());
            p->rendered.pop_front();
            if (!p->write_failure.empty()) {
                p->free_out.push_back(d.buf);
                p->cv.notify_all();
                continue;
            }
        }
        /* the standard error itself: the standard output is the plug-in's
         * while a frame renders (host_capture) */
        if (!d.r.report.empty()) {
            progress_clear(p->bar);
            write_all(2, d.r.report.data(), d.r.report.size());
        }
        std::string failure;
        if (!write_all(p->stream, p->out[d.buf], stream_frame_bytes(s)))
            failure = std::string("cannot write to standard output: ") + strerror(errno);
        p->bar->done++;
        progress_draw(p->bar);
        std::lock_guard<std::mutex> lock(p->m);
        if (!failure.empty()) {
            p->write_failure = failure;
            p->stopping = true;
        }
        p->free_out.push_back(d.buf);
        p->cv.notify_all();
    }
}

/* Keys the raw stream as described at Pipeline. Returns false, having
 * done nothing, when its buffers or threads cannot be had; otherwise the
 * failure, if any, is in *failure and *failed_frame. */
static bool key_stream_pipelined(const KeySetup &s, int stream, Source *src, Progress *bar, std::string *failure,
                                 int *failed_frame)
{
    Pipeline p;
    p.s = &s, p.src = src, p.stream = stream, p.bar = bar;
    size_t n = stream_frame_bytes(s);
    void *mem = mmap(nullptr, 4 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    /* large pages where the system gives them on request: fewer page
     * faults on first touch, fewer TLB misses for the plug-in */
    madvise(mem, 4 * n, MADV_HUGEPAGE);
    if (pipe2(p.cancel, O_CLOEXEC) != 0) {
        munmap(mem, 4 * n);
        return false;
    }
    for (int i = 0; i < 2; i++) {
        p.in[i] = (unsigned char *)mem + i * n, p.out[i] = (unsigned char *)mem + (2 + i) * n;
        p.free_in.push_back(i), p.free_out.push_back(i);
    }
    std::thread reader, writer;
    try {
        reader = std::thread(pipeline_reader, &p);
        writer = std::thread(pipeline_writer, &p);
    } catch (const std::system_error &) {
        {
            std::lock_guard<std::mutex> lock(p.m);
            p.stopping = true, p.rendering = false;
            p.cv.notify_all();
        }
        if (reader.joinable()) reader.join();
        close(p.cancel[0]), close(p.cancel[1]);
        munmap(mem, 4 * n);
        return false;
    }

    FrameStore keep;
    for (;;) {
        std::pair<int, int> got;
        int outbuf;
        {
            std::unique_lock<std::mutex> lock(p.m);
            p.cv.wait(lock, [&] { return p.stopping || !p.read.empty() || !p.reading; });
            if (p.stopping || p.read.empty()) break;
            got = p.read.front();
            p.read.pop_front();
            p.cv.wait(lock, [&] { return p.stopping || !p.free_out.empty(); });
            if (p.stopping) break;
            outbuf = p.free_out.front();
            p.free_out.pop_front();
        }
        Pipeline::Done d;
        d.buf = outbuf;
        key_frame(s, got.second, p.in[got.first], p.out[outbuf], &keep, &d.r);
        std::lock_guard<std::mutex> lock(p.m);
        p.free_in.push_back(got.first);
        if (!d.r.ok) {
            /* a frame that failed is not delivered; the frames before it are */
            *failure = d.r.err, *failed_frame = d.r.frame;
            p.stopping = true;
            p.free_out.push_back(outbuf);
        } else {
            p.rendered.push_back(std::move(d));
        }
        p.cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(p.m);
        p.rendering = false;
        p.cv.notify_all();
    }
    /* every frame rendered is delivered before the run ends */
    writer.join();
    {
        std::lock_guard<std::mutex> lock(p.m);
        p.stopping = true;
        p.cv.notify_all();
    }
    char one = 1;
    (void)!write(p.cancel[1], &one, 1);
    reader.join();
    close(p.cancel[0]), close(p.cancel[1]);
    munmap(mem, 4 * n);
    /* a frame that could not be written comes before any later failure */
    if (!p.write_failure.empty()) *failure = p.write_failure, *failed_frame = 0;
    return true;
}

/* Keys the frames in this process or in worker processes and delivers
 * them in frame order: each frame's report on the standard output, its
 * bytes on the stream, the progress bar. Frames are handed out in frame
 * order to whichever worker is free: for files a worker is free as soon
 * as it answers, so one slow frame holds up only the delivery of the
 * frames after it, not the rendering; for streams a worker is free once
 * its frame has been written from its shared buffer. At most two frames
 * per job wait to be delivered. After the first frame (in frame order)
 * that fails, no more frames are handed out; those already out are
 * collected and delivered. Returns false when the workers (or this
 * process's frame buffers) cannot be had, with *failure saying why;
 * otherwise the failure, if any, is in *failure and *failed_frame. */
static bool key_frames(const KeySetup &s, int njobs, int stream, Source *src, Progress *bar, std::string *failure_out,
                       int *failed_frame_out)
{
    std::vector<Worker> workers(njobs);
    std::string err;
    bool started = true;
    if (njobs > 1) {
        for (Worker &w : workers) started = started && start_worker(s, &w, &err);
    } else if (!map_buffers(s, &workers[0], -1)) {
        started = false;
        err = std::string("cannot hold a frame: ") + strerror(errno);
    }
    if (!started) {
        stop_workers(&workers);
        *failure_out = err;
        return false;
    }

    struct Outcome {
        int worker;
        bool answered = false;
        FrameResult r;
    };
    std::deque<int> order;            /* frames handed out and not yet delivered, in frame order */
    std::map<int, Outcome> outcomes;  /* those frames */
    std::vector<int> busy(njobs, 0);  /* a worker holds a frame (or a stream frame not yet written) */
    std::vector<int> idle;            /* workers free to take a frame */
    const size_t window = 2 * (size_t)njobs;
    bool stop = false, exhausted = false;
    FrameStore keep;

    auto hand_out = [&](int wi) {
        int frame = 0;
        int got = next_frame(src, workers[wi].in, &frame);
        if (got < 0) stop = true;
        if (got == 0) exhausted = true;
        if (got <= 0) {
            idle.push_back(wi);
            return;
        }
        order.push_back(frame);
        Outcome &o = outcomes[frame];
        o.worker = wi;
        if (!submit(&workers[wi], frame)) {
            o.answered = true;
            o.r.frame = frame;
            o.r.err = "the worker process for it could not be reached";
            stop = true;
            return;
        }
        busy[wi] = 1;
    };
    auto hand_out_idle = [&] {
        while (!idle.empty() && !stop && !exhausted && order.size() < window) {
            int wi = idle.back();
            idle.pop_back();
            hand_out(wi);
        }
    };
    /* A worker's answer; for files the worker is free again. */
    auto take_answer = [&](int wi) {
        Outcome &o = outcomes[workers[wi].frame];
        collect(s, &workers[wi], &keep, &o.r);
        o.answered = true;
        /* nothing after a frame that failed is handed out */
        if (!o.r.ok) stop = true;
        if (!s.raw) {
            busy[wi] = 0;
            if (!workers[wi].gone) idle.push_back(wi);
        }
    };

    for (int wi = njobs - 1; wi >= 0; wi--) idle.push_back(wi);
    hand_out_idle();

    int failed_frame = 0;
    std::string failure;
    std::vector<struct pollfd> pfs;
    std::vector<int> pfw;
    while (!order.empty()) {
        Outcome &head = outcomes[order.front()];
        if (!head.answered) {
            if (workers[head.worker].pid < 0) {
                take_answer(head.worker);
            } else {
                /* wait for any worker rendering a frame */
                pfs.clear(), pfw.clear();
                for (int wi = 0; wi < njobs; wi++) {
                    if (!busy[wi] || outcomes[workers[wi].frame].answered) continue;
                    pfs.push_back({workers[wi].from, POLLIN, 0});
                    pfw.push_back(wi);
                }
                if (poll(pfs.data(), pfs.size(), -1) < 0 && errno != EINTR) {
                    take_answer(head.worker); /* wait for the head alone */
                } else {
                    for (size_t i = 0; i < pfs.size(); i++)
                        if (pfs[i].revents) take_answer(pfw[i]);
                }
            }
            hand_out_idle();
            continue;
        }
        FrameResult r = std::move(head.r);
        int wi = head.worker;
        outcomes.erase(order.front());
        order.pop_front();
        /* a frame that failed was not delivered: its report is left out */
        if (r.ok && !r.report.empty()) {
            progress_clear(bar);
            fwrite(r.report.data(), 1, r.report.size(), stdout);
            fflush(stdout);
        }
        if (!r.ok && failure.empty()) {
            failure = r.err;
            failed_frame = r.frame;
            stop = true;
        }
        if (r.ok && s.raw && failure.empty() && !write_all(stream, workers[wi].out, stream_frame_bytes(s))) {
            failure = std::string("cannot write to standard output: ") + strerror(errno);
            failed_frame = 0;
            stop = true;
        }
        if (r.ok) {
            bar->done++;
            progress_draw(bar);
        }
        /* a stream frame is written: its worker is free */
        if (s.raw && busy[wi]) {
            busy[wi] = 0;
            if (!workers[wi].gone) idle.push_back(wi);
        }
        hand_out_idle();
    }
    stop_workers(&workers);
    *failure_out = failure, *failed_frame_out = failed_frame;
    return true;
}

int key_run(KeySetup &s)
{
    bool sequence = s.raw || s.has_frames || is_pattern(s.foreground);
    Source src;
    src.s = &s;
    if (!s.raw)
        for (int f = s.first; f <= s.last; f++) src.frames.push_back(f);

    /* Raw output: the stream gets a descriptor of its own and the standard
     * output becomes the standard error, so nothing the plug-in (or anyone)
     * prints can get into the stream. */
    int stream = -1;
    if (s.raw) {
        fflush(stdout);
        stream = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(2, 1);
    }
    signal(SIGPIPE, SIG_IGN);

    int njobs = s.jobs < 1 ? 1 : s.jobs;
    if (!s.raw && (size_t)njobs > src.frames.size()) njobs = (int)src.frames.size();

    Progress bar;
    bar.on = !s.quiet && isatty(2);
    bar.total = s.raw ? 0 : (int)src.frames.size();
    bar.start = now_seconds();

    int failed_frame = 0;
    std::string failure;
    /* a stream in one process overlaps its reading and writing with the
     * rendering; without threads it goes frame by frame like the rest */
    if (!(s.raw && njobs == 1 && key_stream_pipelined(s, stream, &src, &bar, &failure, &failed_frame)) &&
        !key_frames(s, njobs, stream, &src, &bar, &failure, &failed_frame)) {
        fprintf(stderr, "chromasieve: %s\n", failure.c_str());
        return 1;
    }
    progress_clear(&bar);
    if (stream >= 0) close(stream);

    if (!failure.empty()) {
        if (sequence && failed_frame)
            fprintf(stderr, "chromasieve: frame %d: %s\n", failed_frame, failure.c_str());
        else
            fprintf(stderr, "chromasieve: %s\n", failure.c_str());
        return 1;
    }
    if (!src.err.empty()) {
        fprintf(stderr, "chromasieve: %s\n", src.err.c_str());
        return 1;
    }
    return 0;
}
