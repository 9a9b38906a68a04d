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

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "frame_pipe.h"
#include "images/images.h"
#include "mapped_parts.h"
#include "pipes.h"
#include "signals.h"

/* The descriptors a worker finds its request pipe, reply pipe, stream
 * frames, input and background files at (the last three only for
 * streams, each where it has it). */
static const int worker_fds[5] = {3, 4, 5, 6, 7};
static const int nworker_fds = 5;

/* A request: the frame and, for streams, where it is (StreamFrame). */
struct Request {
    int32_t frame, in, out, bg;
    int64_t in_at, bg_at;
    int32_t near_n, near_centre, near[2 * kTemporalMaxReach + 1];
    int32_t unused; /* to a whole number of its 8-byte fields: no padding goes down the pipe unset */
};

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

/* Starts this program as a worker: `chromasieve __worker 3 4 5 6 7`
 * (-1 for each descriptor it is not given) and then the arguments `key`
 * was given, which the worker reads again to set itself up as this
 * process did. It gets /dev/null as its standard input (the stream is this
 * process's alone: where the worker reads the input file itself, it does
 * so at offsets, never moving the descriptor's), the standard output and
 * error as they are now, `mine` (request, reply, frames, input,
 * background) at worker_fds, and no other descriptor. Returns 0
 * or an error number. */
static int spawn_worker(const KeySetup &s, const int mine[nworker_fds], pid_t *pid)
{
    /* moved through numbers above all of them first, so that no move
     * overwrites a descriptor still to be moved */
    int above = worker_fds[nworker_fds - 1];
    for (int i = 0; i < nworker_fds; i++) above = mine[i] > above ? mine[i] : above;
    /* every step's result counts: a worker started without its pipes in
     * place would read and write the wrong descriptors */
    posix_spawn_file_actions_t acts;
    int e = posix_spawn_file_actions_init(&acts);
    if (e) return e;
    for (int i = 0; i < nworker_fds && !e; i++)
        if (mine[i] >= 0) e = posix_spawn_file_actions_adddup2(&acts, mine[i], above + 1 + i);
    /* after those moves: the input file may be the standard input itself */
    if (!e) e = posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
    /* a place it is not given holds nothing (closing what is not open is no error) */
    for (int i = 0; i < nworker_fds && !e; i++)
        e = mine[i] >= 0 ? posix_spawn_file_actions_adddup2(&acts, above + 1 + i, worker_fds[i])
                         : posix_spawn_file_actions_addclose(&acts, worker_fds[i]);
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(&acts, worker_fds[nworker_fds - 1] + 1);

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
    for (int i = 0; i < nworker_fds; i++) words.push_back(std::to_string(mine[i] >= 0 ? worker_fds[i] : -1));
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    /* this process's environment, with the run's tag for the names of
     * its temporary files (image_run_tag) */
    std::string tag = std::string(IMAGE_RUN_TAG_VARIABLE) + "=" + image_run_tag();
    std::vector<char *> envp;
    for (char **v = environ; *v; v++)
        if (strncmp(*v, tag.c_str(), strlen(IMAGE_RUN_TAG_VARIABLE) + 1) != 0) envp.push_back(*v);
    envp.push_back(&tag[0]);
    envp.push_back(nullptr);

    e = posix_spawn(pid, program_file().c_str(), &acts, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&acts);
    return e;
}

bool start_worker(const KeySetup &s, Worker *w, const StreamFds &fds, std::string *err)
{
    int req[2] = {-1, -1}, rep[2] = {-1, -1};
    int e = 0;
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(rep, O_CLOEXEC) != 0) e = errno;
    pid_t pid = -1;
    if (!e) {
        const int mine[nworker_fds] = {req[0], rep[1], fds.frames, fds.in, fds.bg};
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

/* A stream frame's part that a file the worker was given no longer
 * holds whole (it shrank since the run began, errno 0) or that cannot be
 * read: the frame fails, and the run stops. */
static void part_unread(const std::string &what, FrameResult *r)
{
    r->ok = false;
    r->err = "cannot read it from " + what + ": " + (errno ? strerror(errno) : "the file got shorter");
    r->stops_run = true;
}

/* Reads a stream frame's part from a file the worker was given, at its
 * offset; false, with the frame failed, when it cannot (part_unread). */
static bool read_part_at(int fd, long long at, unsigned char *into, size_t n, const std::string &what,
                         FrameResult *r)
{
    errno = 0;
    size_t got = pread_full(fd, into, n, (off_t)at);
    if (got == n) return true;
    part_unread(what, r);
    return false;
}

/* The flags of a reply: the frame went well, its failure stops the run,
 * or the reply only says that the frame is keyed and being written (its
 * answer follows). */
enum { REPLY_OK = 1, REPLY_STOPS_RUN = 2, REPLY_KEYED = 4 };

/* A frame's reply to the process that asked for it; false when it cannot
 * be sent (that process is gone). */
static bool answer(int to, const FrameResult &r, int32_t flags)
{
    int32_t frame = r.frame;
    return write_all(to, &frame, sizeof frame) && write_all(to, &flags, sizeof flags) && write_string(to, r.report) &&
           write_string(to, r.err) && write_string(to, r.note);
}

static int32_t reply_flags(const FrameResult &r) { return (r.ok ? REPLY_OK : 0) | (r.stops_run ? REPLY_STOPS_RUN : 0); }

/* A request in the worker, from its arrival to its reply. */
struct Task {
    Request req;
    FrameResult r;
    bool ready = false; /* its parts are in its buffers: it may be keyed */
    /* parts taken from their files by mapping them, in place of the buffers */
    MappedPart in_map, bg_map;
};

/* What the parts read from files are called in their failures. */
static std::string input_name() { return "the standard input"; }
static std::string background_name(const KeySetup &s) { return "the background stream " + s.background_raw; }

/* What the worker's two stages share: the requests read (and their
 * frames with them) waiting to be keyed, in the order they came. */
struct WorkerQueues {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Task> to_key;
    bool asked = true; /* more requests may come */
};

/* The worker's first stage: reads each request and, where the worker
 * reads the frame itself, the frame's parts into its buffers, so that the
 * next frame is in memory when the current one is keyed. */
static void take_requests(const KeySetup &s, const std::string &err, int from, const StreamFds &fds,
                          const FrameBuffers &bufs, WorkerQueues *q)
{
    size_t n = stream_frame_bytes(s), count = bufs.base ? bufs.bytes / n : 0;
    auto have = [&](int32_t buf) { return buf >= 0 && (size_t)buf < count; };
    /* an offset only where the worker holds the file */
    auto may = [](int fd, int64_t at) { return at < 0 || fd >= 0; };
    bool with_bg = stream_background(s);
    /* a part the key converts in place is read into its buffer, as
     * converting a mapping would copy it page by page */
    bool maps = s.colour_space == COLOUR_SPACE_SRGB;
    auto take = [&](int fd, int64_t at, int32_t buf, const std::string &what, MappedPart *m, FrameResult *r) {
        return at < 0 || (maps && map_part(fd, at, n, m)) || read_part_at(fd, at, bufs.base + buf * n, n, what, r);
    };
    Task t;
    while (read_full(from, &t.req, sizeof t.req) == sizeof t.req) {
        const Request &req = t.req;
        t.r = FrameResult();
        t.r.frame = req.frame;
        t.ready = false;
        /* the frame before's went with it */
        t.in_map = MappedPart(), t.bg_map = MappedPart();
        bool in_range = !keyed_as_stream(s) || (have(req.in) && have(req.out) && (!with_bg || have(req.bg)) &&
                                   may(fds.in, req.in_at) && may(fds.bg, req.bg_at));
        /* a neighbourhood in the buffers, its centre the frame's own */
        bool near_ok = req.near_n >= 0 && req.near_n <= 2 * kTemporalMaxReach + 1 &&
                       (!req.near_n || (req.near_centre >= 0 && req.near_centre < req.near_n &&
                                        req.near[req.near_centre] == req.in && req.in_at < 0));
        for (int i = 0; near_ok && i < req.near_n; i++) near_ok = have(req.near[i]);
        in_range = in_range && (!keyed_as_stream(s) || near_ok);
        if (!err.empty()) {
            /* what keeps this worker from keying keeps the others too */
            t.r.err = err, t.r.stops_run = true;
        } else if (!in_range) {
            t.r.err = "the worker process was sent a frame buffer it does not have";
        } else {
            t.ready = take(fds.in, req.in_at, req.in, input_name(), &t.in_map, &t.r) &&
                      take(fds.bg, req.bg_at, req.bg, background_name(s), &t.bg_map, &t.r);
        }
        std::lock_guard<std::mutex> lock(q->m);
        q->to_key.push_back(std::move(t));
        q->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(q->m);
    q->asked = false;
    q->cv.notify_all();
}

/* A stream's frames in the worker (see key_worker): two stages side by
 * side. One takes the requests and reads the frames the worker reads
 * itself from the input (and background) file into its buffers; this
 * thread keys them and replies, leaving each result in its output buffer
 * for the command to write. So a worker holding two frames reads the next
 * while it keys one. After a reply that cannot be sent (the command is
 * gone) it sends no more. */
static int key_stream_frames(const KeySetup &s, const std::string &err, int from, int to, const StreamFds &fds,
                             const FrameBuffers &bufs)
{
    size_t n = stream_frame_bytes(s);
    WorkerQueues q;
    std::thread taker;
    try {
        taker = std::thread(take_requests, std::cref(s), std::cref(err), from, std::cref(fds), std::cref(bufs), &q);
    } catch (const std::system_error &) {
        /* without its first stage the worker cannot answer: the command
         * sees it end and fails the frames it held */
        return 1;
    }
    FrameStore keep;
    bool heard = true;
    for (;;) {
        Task t;
        {
            std::unique_lock<std::mutex> lock(q.m);
            q.cv.wait(lock, [&] { return !q.to_key.empty() || !q.asked; });
            if (q.to_key.empty()) break;
            t = std::move(q.to_key.front());
            q.to_key.pop_front();
        }
        if (t.ready) {
            const Request &req = t.req;
            unsigned char *bg = !stream_background(s) ? nullptr : bufs.base + req.bg * n;
            watch_parts(&t.in_map, &t.bg_map);
            Neighbourhood near;
            near.n = req.near_n, near.centre = req.near_centre;
            for (int i = 0; i < near.n; i++) near.frames[i] = bufs.base + (size_t)req.near[i] * n;
            key_frame(s, req.frame, t.in_map.map ? part_bytes(t.in_map) : bufs.base + req.in * n,
                      bufs.base + req.out * n, t.bg_map.map ? part_bytes(t.bg_map) : bg, &keep, &t.r, false,
                      near.n ? &near : nullptr);
            int lost = lost_part();
            if (lost >= 0) {
                /* failed as a short read of it fails, with nothing else said */
                FrameResult unread;
                unread.frame = t.r.frame;
                t.r = unread;
                errno = 0;
                part_unread(lost == 0 ? input_name() : background_name(s), &t.r);
            }
        }
        unmap_part(&t.in_map);
        unmap_part(&t.bg_map);
        heard = heard && answer(to, t.r, reply_flags(t.r));
    }
    taker.join();
    return 0;
}

/* The worker's loop (see spawn_worker): each request is a frame number
 * and, for streams, where it is (StreamFrame); each reply the frame's
 * result, in the order the requests came. Stream frames go through
 * key_stream_frames. File frames are keyed while the frame before is
 * written (frame_pipe.h), each said to be keyed first, so that the next
 * frame may be sent then (not sooner: one slow to key would hold up the
 * frame behind it), and answered once its file is written. Ends when the
 * request pipe closes. When the worker could not set itself up, every
 * frame's reply says why. A worker ends with the process that started
 * it: it is sent SIGTERM when that process ends (and removes the file it
 * is writing, as on any stopping signal), and it does not start if that
 * process is already gone (its reply pipe then has no reader). */
int key_worker(const KeySetup &s, const std::string &setup_err, int from, int to, const StreamFds &fds)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    stop_on_signals(false);
    struct pollfd reader = {to, 0, 0};
    if (poll(&reader, 1, 0) == 1 && (reader.revents & POLLERR)) return 1;
    std::string err = setup_err;
    FrameBuffers bufs;
    size_t n = stream_frame_bytes(s);
    if (err.empty() && keyed_as_stream(s)) {
        struct stat st;
        if (fds.frames < 0 || fstat(fds.frames, &st) != 0 || st.st_size <= 0 || (size_t)st.st_size % n != 0 ||
            (bufs.base = (unsigned char *)mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                               fds.frames, 0)) == MAP_FAILED) {
            bufs.base = nullptr;
            err = "the worker process could not map the stream's frames";
        } else {
            bufs.bytes = (size_t)st.st_size;
        }
    }
    if (fds.frames >= 0) close(fds.frames);
    int status = 0;
    if (keyed_as_stream(s)) {
        status = key_stream_frames(s, err, from, to, fds, bufs);
    } else {
        /* replies come from the writer thread and notes from this one */
        std::atomic<bool> lost{false};
        std::mutex replying;
        auto reply = [&](const FrameResult &r, int32_t flags) {
            std::lock_guard<std::mutex> hold(replying);
            if (!lost && !answer(to, r, flags)) lost = true;
        };
        FramePipe line;
        pipe_start(
            &line, s, [&](FrameResult &&r) { reply(r, reply_flags(r)); },
            [&](int frame) {
                FrameResult note;
                note.frame = frame;
                reply(note, REPLY_KEYED);
            });
        Request req;
        while (!lost && read_full(from, &req, sizeof req) == sizeof req) {
            if (err.empty()) {
                pipe_key(&line, req.frame);
                continue;
            }
            /* what keeps this worker from keying keeps the others too */
            FrameResult r;
            r.frame = req.frame, r.err = err, r.stops_run = true;
            pipe_pass(&line, std::move(r));
        }
        pipe_end(&line);
    }
    unmap_frame_buffers(&bufs);
    for (int fd : {fds.in, fds.bg})
        if (fd >= 0) close(fd);
    return status;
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

bool submit(Worker *w, int frame, const StreamFrame &at)
{
    if (w->pid < 0) return true;
    Request req = {frame, at.in, at.out, at.bg, at.in_at, at.bg_at, at.near_n, at.near_centre, {}, 0};
    for (int i = 0; i < at.near_n && i < 2 * kTemporalMaxReach + 1; i++) req.near[i] = at.near[i];
    return write_all(w->to, &req, sizeof req);
}

bool receive(Worker *w, FrameResult *r, bool *keyed)
{
    int32_t f, flags;
    if (read_full(w->from, &f, sizeof f) != sizeof f || read_full(w->from, &flags, sizeof flags) != sizeof flags ||
        !read_string(w->from, &r->report) || !read_string(w->from, &r->err) || !read_string(w->from, &r->note)) {
        w->gone = true;
        return false;
    }
    r->frame = f, r->ok = (flags & REPLY_OK) != 0, r->stops_run = (flags & REPLY_STOPS_RUN) != 0;
    if (keyed) *keyed = (flags & REPLY_KEYED) != 0;
    return true;
}

void collect(Worker *w, int frame, FrameResult *r, bool *keyed)
{
    *keyed = false;
    if (!receive(w, r, keyed)) {
        r->frame = frame, r->ok = false, r->stops_run = false;
        r->report.clear(), r->note.clear();
        r->err = "the worker process rendering it ended unexpectedly";
    }
}
