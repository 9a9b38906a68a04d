/* Keying files, sequences and raw streams.
 *
 * Each frame is keyed by key_frame: read the foreground (and background),
 * render through the plug-in with the frame number in cfra, capture what
 * the plug-in printed, and write the result (a file, or bytes for the
 * stream). The plug-in keeps its frame number in one global and prints to
 * the standard output, so frames run side by side only in separate worker
 * processes, each with its own copy of the library. Frames are handed to
 * the workers in turn and collected in frame order, so the console report
 * and the stream come out exactly as from one process. Stream frames pass
 * through memory shared with the workers, not through the pipes. */
#include "render.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <deque>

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

/* A background still is read once per process and kept. */
struct Backdrop {
    std::string path;
    bool isfloat = false;
    Picture pic;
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
static void key_frame(const KeySetup &s, int frame, void *rawin, void *rawout, Backdrop *bd, FrameResult *r)
{
    r->frame = frame;
    r->ok = false;
    Picture fgfile;
    View fg;
    std::string fgname = rawin ? "standard input" : frame_path(s.foreground, frame);
    if (rawin) {
        fg.sx = s.rw, fg.sy = s.rh, fg.isfloat = s.rawfloat, fg.px = rawin;
    } else {
        if (!image_read(fgname, s.force_float ? PATH_FLOATS : PATH_AUTO, &fgfile, &r->err)) return;
        fg = view_of(&fgfile);
    }

    /* the background on the foreground's path, so both are bytes or floats */
    Picture bgframe;
    View bg;
    if (!s.background.empty()) {
        std::string bgname = frame_path(s.background, frame);
        PixelPath want = fg.isfloat ? PATH_FLOATS : PATH_BYTES;
        if (is_pattern(s.background)) {
            if (!image_read(bgname, want, &bgframe, &r->err)) return;
            bg = view_of(&bgframe);
        } else {
            if (bd->path != bgname || bd->isfloat != fg.isfloat) {
                bd->path.clear();
                if (!image_read(bgname, want, &bd->pic, &r->err)) return;
                bd->path = bgname, bd->isfloat = fg.isfloat;
            }
            bg = view_of(&bd->pic);
        }
        if (bg.sx != fg.sx || bg.sy != fg.sy) {
            r->err = "background " + bgname + " is " + size_text(bg) + " but foreground " + fgname + " is " +
                     size_text(fg) + "; they must be the same size";
            return;
        }
    }

    Picture outfile;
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
 * For streams each has two frame buffers shared with this process, so the
 * frames themselves never go through a pipe: the stream is read straight
 * into `in` and written straight from `out`. The pipes carry only frame
 * numbers one way and the result (status, report, error) the other. */
struct Worker {
    pid_t pid = -1;
    int to = -1, from = -1; /* request and reply pipes */
    unsigned char *in = nullptr, *out = nullptr;
    size_t shared = 0;  /* bytes mapped at `in` */
    int frame = 0;      /* in this process: the frame waiting to be run */
};

static bool map_buffers(const KeySetup &s, Worker *w)
{
    if (!s.raw) return true;
    size_t n = stream_frame_bytes(s);
    void *p = mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    w->in = (unsigned char *)p, w->out = w->in + n, w->shared = 2 * n;
    return true;
}

/* The worker's loop: each request is a frame number, each reply the
 * frame's result. Ends when the request pipe closes. */
static void worker_main(KeySetup &s, Worker *w, int from, int to)
{
    /* the library's own copy in this process, its frame number its own */
    std::string path = s.plug.path, err;
    host_unload(&s.plug);
    bool loaded = host_load(path.c_str(), &s.plug, &err);
    Backdrop bd;
    int32_t frame;
    while (read_full(from, &frame, sizeof frame) == sizeof frame) {
        FrameResult r;
        if (!loaded) {
            r.frame = frame, r.err = err;
        } else {
            key_frame(s, frame, w->in, w->out, &bd, &r);
        }
        int32_t ok = r.ok;
        if (!write_all(to, &frame, sizeof frame) || !write_all(to, &ok, sizeof ok) || !write_string(to, r.report) ||
            !write_string(to, r.err))
            break;
    }
    /* no destructors: the parent's objects are the parent's business */
    _exit(0);
}

static bool start_worker(KeySetup &s, Worker *w, int keep_fd, std::string *err)
{
    int req[2], rep[2];
    if (!map_buffers(s, w) || pipe(req) != 0) {
        *err = std::string("cannot start a worker: ") + strerror(errno);
        return false;
    }
    if (pipe(rep) != 0) {
        close(req[0]), close(req[1]);
        *err = std::string("cannot start a worker: ") + strerror(errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(req[0]), close(req[1]), close(rep[0]), close(rep[1]);
        *err = std::string("cannot start a worker: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        close(req[1]);
        close(rep[0]);
        /* the stream belongs to the parent alone */
        if (keep_fd >= 0) close(keep_fd);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0), close(devnull);
        signal(SIGPIPE, SIG_DFL);
        worker_main(s, w, req[0], rep[1]);
    }
    close(req[0]);
    close(rep[1]);
    fcntl(req[1], F_SETFD, FD_CLOEXEC);
    fcntl(rep[0], F_SETFD, FD_CLOEXEC);
    w->pid = pid, w->to = req[1], w->from = rep[0];
    return true;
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

/* Waits for a worker's frame (or runs it in this process). */
static void collect(const KeySetup &s, Worker *w, Backdrop *bd, FrameResult *r)
{
    if (w->pid < 0) {
        key_frame(s, w->frame, w->in, w->out, bd, r);
        return;
    }
    int32_t f, ok;
    if (read_full(w->from, &f, sizeof f) != sizeof f || read_full(w->from, &ok, sizeof ok) != sizeof ok ||
        !read_string(w->from, &r->report) || !read_string(w->from, &r->err)) {
        r->frame = w->frame, r->ok = false;
        r->err = "the worker process rendering it ended unexpectedly";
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
        stream = dup(1);
        dup2(2, 1);
    }
    signal(SIGPIPE, SIG_IGN);

    int njobs = s.jobs < 1 ? 1 : s.jobs;
    if (!s.raw && (size_t)njobs > src.frames.size()) njobs = (int)src.frames.size();
    std::vector<Worker> workers(njobs);
    std::string err;
    bool started = true;
    if (njobs > 1) {
        for (Worker &w : workers) started = started && start_worker(s, &w, stream, &err);
    } else if (!map_buffers(s, &workers[0])) {
        started = false;
        err = std::string("cannot hold a frame: ") + strerror(errno);
    }
    if (!started) {
        stop_workers(&workers);
        fprintf(stderr, "chromasieve: %s\n", err.c_str());
        return 1;
    }

    Progress bar;
    bar.on = !s.quiet && isatty(2);
    bar.total = s.raw ? 0 : (int)src.frames.size();
    bar.start = now_seconds();

    Backdrop bd;
    std::deque<int> inflight; /* workers holding a frame, in frame order */
    bool stop = false;
    int failed_frame = 0;
    std::string failure;
    auto feed = [&](int wi) {
        int frame = 0;
        int got = next_frame(&src, workers[wi].in, &frame);
        if (got < 0) stop = true;
        if (got <= 0) return;
        if (!submit(&workers[wi], frame)) {
            stop = true;
            failed_frame = frame;
            failure = "the worker process for it could not be reached";
            return;
        }
        inflight.push_back(wi);
    };
    for (int wi = 0; wi < njobs && !stop; wi++) feed(wi);

    while (!inflight.empty()) {
        int wi = inflight.front();
        inflight.pop_front();
        FrameResult r;
        collect(s, &workers[wi], &bd, &r);
        /* a frame that failed was not delivered: its report is left out */
        if (r.ok && !r.report.empty()) {
            progress_clear(&bar);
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
            bar.done++;
            progress_draw(&bar);
        }
        if (!stop) feed(wi);
    }
    stop_workers(&workers);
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
