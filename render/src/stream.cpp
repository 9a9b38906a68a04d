/* The raw stream (stream.h).
 *
 * Three parts run side by side. A reader thread reads frames from the
 * standard input, in order, into free input buffers; with a background
 * stream a second reader thread reads its frames, one for each, into the
 * background buffer beside each input buffer, and a frame is read when
 * both parts are. The keying takes
 * them in order: on this thread with one job, else by handing each to a
 * worker process, which keys it straight from its input buffer into an
 * output buffer, both in memory it shares with this process; a worker
 * holds two frames, so that when it finishes one the next is already in
 * memory. A writer thread delivers the keyed frames in frame order: each
 * frame's report on the standard error, then its bytes on the stream,
 * then the progress bar. Input and output buffers are kept apart, so an
 * input buffer is read into again as soon as its frame is keyed while the
 * result waits its turn to be written.
 *
 * With --temporal a frame is keyed across its neighbours within the run
 * (key_frame.h): it is handed out once the frames up to `reach` after it
 * are read (or none more will come: the stream ended, or the range does),
 * and an input buffer is held, in `window`, until every frame that takes
 * it as a neighbour is keyed (or will not be). The first frames have
 * fewer before them, the last fewer after.
 *
 * With workers, an input of the stream that is a regular file is read by
 * the workers themselves, each frame at its own offset (stream_files.h):
 * a worker reads its frame (and its background) from the file straight
 * into its input buffer, and this process copies none of it. The reader
 * then only hands out the frames the file holds. (Not with --temporal:
 * a frame's neighbours must be in the buffers, so this process reads
 * them all.) The output is always
 * written by the writer, in frame order, so that an output file is at
 * every moment the stream's first frames and maybe part of the next: a
 * process killed outright leaves nothing worse, and a reader that keeps
 * the whole frames has the first ones right.
 *
 * The stream, the report and the errors are the same for any number of
 * jobs: once a frame fails, or the stream cannot be written, nothing more
 * is read or handed out; the frames before the first failure in frame
 * order are delivered, and none after it. An output file that can be cut
 * is cut back to the frames delivered whole when a write fails
 * (settle_files) or a stopping signal comes (signals.h). After the run a
 * standard input that is a regular file is left where reading it in
 * order leaves it. */
#include "stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "clip_run.h"
#include "key_frame.h"
#include "memory_budget.h"
#include "pipes.h"
#include "signals.h"
#include "stream_files.h"
#include "workers.h"

namespace {

/* Frames a worker holds at once: the one it keys and the next. */
const int frames_per_worker = 2;

/* How the reading of one stream's part of a frame ended. */
const int still_reading = 2; /* not yet */
const int whole = 1;         /* the whole frame came */
const int ended_before = 0;  /* the stream ended before it (or the reading was cancelled) */
const int ended_inside = -1; /* the stream ended inside it */

/* A frame from the moment its buffer is claimed until both streams'
 * parts of it are read (or one of them ends). */
struct Pending {
    int frame = 0;
    int buf = 0;        /* its input buffer (and the background buffer beside it) */
    int fg = still_reading, bg = still_reading; /* how the reading of each part went */
    size_t fg_got = 0, bg_got = 0;
};

/* --temporal: a frame read whole, its input buffer held for the frames
 * that take it as a neighbour. */
struct Held {
    int frame = 0;
    int buf = 0;
    bool done = false; /* keyed, or it never will be */
};

/* A frame from the moment it is handed out until it is delivered. */
struct Job {
    int frame = 0;
    int in = 0, out = 0; /* its buffers */
    bool done = false;   /* keyed (or failed): r holds the result */
    FrameResult r;
};

struct Stream {
    const KeySetup *s = nullptr;
    ClipEnds *clip = nullptr; /* a clip run's ends, or null for the raw stream */
    Source *src = nullptr;
    int stream = -1;
    /* the standard error as it is at the start, for the writer's reports,
     * notes and bar: while a frame reads an image in this process, the
     * image module points the standard error itself elsewhere for a
     * moment (to catch what format libraries print), and what the writer
     * wrote then would be lost */
    int console = 2;
    /* where the plug-in's reports go: the console beside a raw stream, the
     * standard output (as it is at the start) beside a clip */
    int reports = 2;
    Progress *bar = nullptr;
    size_t n = 0;           /* bytes in a frame */
    FrameBuffers bufs;      /* nin input buffers, nout output buffers, then nbg background buffers */
    int nin = 0, nout = 0;
    bool alpha_here = false; /* the writer fills in an opaque frame's alpha (write_frame) */
    int nbg = 0;            /* with a background stream nin, one beside each input buffer; else 0 */
    /* the standard input and the background stream when the workers read
     * them themselves (fd -1: this process does, in order) */
    FileEnd fg_file, bg_file;
    /* the output when it is a regular file that can be cut back to the
     * frames delivered (fd -1: it is not); the writer writes it in order
     * as any other */
    FileEnd out_file;
    /* with workers, the output is /dev/null: there is nothing to write,
     * and a keyed frame's output buffer is done with once its worker
     * answers */
    bool out_null = false;
    int cancel[2] = {-1, -1}; /* readable once the readers must give up */
    int wake[2] = {-1, -1};   /* readable when there is work for the workers' dispatcher */

    std::mutex m;
    std::condition_variable cv;
    /* free buffers, the one freed last used first: its pages are mapped
     * and maybe still in the cache */
    std::vector<int> free_in, free_out;
    std::deque<Pending> pending;          /* claimed, being read; in frame order */
    int claimed = 0;                      /* frames claimed so far */
    bool fg_reading = true;               /* the standard input's reader may claim more */
    bool ended = false;                   /* a stream ended: nothing more is read */
    std::deque<std::pair<int, int>> read; /* frame number, input buffer: read, not handed out; in order */
    std::deque<Job> jobs;                 /* handed out, not delivered; in frame order */
    int reach = 0;                        /* --temporal: the neighbours on each side; 0 without */
    int last_possible = INT_MAX;          /* the last frame the stream may give (--frames A-B) */
    std::deque<Held> window;              /* --temporal: the frames read whole whose buffers are held; in order */
    bool reading = true;  /* the reader may still give frames */
    bool keying = true;   /* frames may still be keyed */
    bool stopping = false; /* no more frames are wanted */
    std::string failure;   /* the first failure in frame order (set by the writer) */
    int failed_frame = 0;
    int written = 0;       /* frames delivered whole (by the writer) */
    bool noted = false;    /* the run's one note was said (by the writer) */

    unsigned char *in(int i) const { return bufs.base + (size_t)i * n; }
    unsigned char *out(int i) const { return bufs.base + (size_t)(nin + i) * n; }
    unsigned char *bg(int i) const { return bufs.base + (size_t)(nin + nout + i) * n; }
};

/* Tells the workers' dispatcher something changed. Never blocks: a
 * wake-up already waiting is as good as another. */
void poke(Stream *p)
{
    char one = 1;
    (void)!write(p->wake[1], &one, 1);
}

/* No more frames are wanted: the reader gives up, the keying hands out
 * nothing more. With the lock held. */
void stop_locked(Stream *p)
{
    if (!p->stopping) {
        p->stopping = true;
        char one = 1;
        (void)!write(p->cancel[1], &one, 1);
    }
    poke(p);
    p->cv.notify_all();
}

/* The frame claimed for `frame`, while it is being read; null when it is
 * not (any more). With the lock held. */
Pending *pending_at(Stream *p, int frame)
{
    if (p->pending.empty()) return nullptr;
    long i = (long)frame - p->pending.front().frame;
    return i >= 0 && i < (long)p->pending.size() ? &p->pending[(size_t)i] : nullptr;
}

/* --temporal: frees the input buffers at the head of the window that no
 * frame still to be keyed takes as a neighbour: the frame and those up to
 * `reach` after it are done, or will not come. With the lock held. */
void release_locked(Stream *p)
{
    while (!p->window.empty()) {
        const Held &e = p->window.front();
        if (!e.done) break;
        bool needed = false;
        for (int k = 1; k <= p->reach && !needed; k++) {
            long f = (long)e.frame + k;
            long i = f - p->window.front().frame;
            if (i < (long)p->window.size()) needed = !p->window[(size_t)i].done;
            else needed = p->reading && !p->stopping && f <= p->last_possible;
        }
        if (needed) break;
        p->free_in.push_back(e.buf);
        p->window.pop_front();
    }
}

/* A frame's input buffer is done with (the frame keyed, failed or never to
 * be keyed): free again, or, with --temporal, once its neighbours are
 * done too. With the lock held. */
void release_input_locked(Stream *p, int frame, int buf)
{
    if (!p->reach) {
        p->free_in.push_back(buf);
        return;
    }
    long i = p->window.empty() ? -1 : (long)frame - p->window.front().frame;
    if (i >= 0 && i < (long)p->window.size()) p->window[(size_t)i].done = true;
    release_locked(p);
}

/* Whether the next frame read may be keyed: with --temporal, once the
 * frames up to `reach` after it are read, or none more will come. With
 * the lock held. */
bool ready_locked(const Stream *p)
{
    if (!p->reach || p->read.empty() || !p->reading || p->window.empty()) return true;
    long wanted = std::min((long)p->read.front().first + p->reach, (long)p->last_possible);
    return p->window.back().frame >= wanted;
}

/* The neighbourhood of frame `frame` in the window: the numbers of the
 * input buffers of the frames up to `reach` on each side that are held,
 * in time order, and where the frame is among them. With the lock held. */
void neighbourhood_locked(const Stream *p, int frame, int *bufs, int *n, int *centre)
{
    *n = 0, *centre = 0;
    if (!p->reach || p->window.empty()) return;
    long first = p->window.front().frame, last = p->window.back().frame;
    for (long f = std::max((long)frame - p->reach, first); f <= std::min((long)frame + p->reach, last); f++) {
        if (f == frame) *centre = *n;
        bufs[(*n)++] = p->window[(size_t)(f - first)].buf;
    }
}

/* Moves the frames at the head of `pending` that both streams gave whole
 * to `read`, in frame order. At the first frame one of them did not give,
 * the reading ends: the source notes where and why (the standard input's
 * end comes first: a background that ends with it ends nothing early),
 * the buffers of the frames claimed after it are free again, and both
 * readers are told to give up. With the lock held. */
void advance_locked(Stream *p)
{
    Source *src = p->src;
    while (!p->ended && !p->pending.empty()) {
        Pending &e = p->pending.front();
        if (e.fg == still_reading || (e.fg == whole && e.bg == still_reading)) break;
        if (e.fg == whole && e.bg == whole) {
            p->read.emplace_back(e.frame, e.buf);
            if (p->reach) {
                Held h;
                h.frame = e.frame, h.buf = e.buf;
                p->window.push_back(h);
            }
            src->count++;
            p->pending.pop_front();
            continue;
        }
        if (e.fg == ended_inside) src->cut_frame = e.frame, src->cut_got = e.fg_got;
        else if (e.fg == whole) src->bg_end_frame = e.frame, src->bg_got = e.bg_got;
        p->ended = true;
        char one = 1;
        (void)!write(p->cancel[1], &one, 1);
    }
    if (p->ended) {
        for (const Pending &e : p->pending) p->free_in.push_back(e.buf);
        p->pending.clear();
    }
    p->reading = !p->ended && (p->fg_reading || !p->pending.empty());
    release_locked(p);
    p->cv.notify_all();
    poke(p);
}

/* Reads one stream's part of frame `index` (from 0): whole, ended_before
 * or ended_inside. From a file its worker reads, only how much of the
 * frame the file holds is looked at. */
int read_part(Stream *p, int fd, const FileEnd &file, long index, unsigned char *into, size_t *got)
{
    bool cancelled = false;
    const std::vector<unsigned char> &head = p->s->stream_head;
    if (file.fd >= 0) {
        *got = file_part(file, index, p->n);
    } else if (fd == 0 && (size_t)index * p->n < head.size()) {
        /* a frame read already by --auto (the last of them may be a part:
         * the stream ended there, or the rest follows on the stream) */
        size_t at = (size_t)index * p->n;
        *got = head.size() - at < p->n ? head.size() - at : p->n;
        memcpy(into, head.data() + at, *got);
        if (*got < p->n) *got += read_full_or_cancel(fd, into + *got, p->n - *got, p->cancel[0], &cancelled);
    } else {
        *got = read_full_or_cancel(fd, into, p->n, p->cancel[0], &cancelled);
    }
    return *got == p->n ? whole : *got == 0 || cancelled ? ended_before : ended_inside;
}

/* The standard input's reader: claims an input buffer for each frame, in
 * frame order (the background's reader follows it), and reads the frame
 * into it. Past the last frame of --frames A-B it reads one byte more,
 * waiting for it or for the stream's end, to tell whether the stream goes
 * on. */
void reader(Stream *p)
{
    const KeySetup &s = *p->s;
    bool bounded = s.has_frames && !s.open_end, past_range = false;
    for (;;) {
        int buf, frame;
        long index;
        {
            std::unique_lock<std::mutex> lock(p->m);
            /* no frame number beyond the largest there is */
            if ((bounded && s.first + p->claimed > s.last) || (long)s.first + p->claimed > INT_MAX) {
                past_range = bounded;
                break;
            }
            p->cv.wait(lock, [&] { return p->stopping || p->ended || !p->free_in.empty(); });
            if (p->stopping || p->ended) break;
            buf = p->free_in.back();
            p->free_in.pop_back();
            index = p->claimed++;
            frame = s.first + (int)index;
            Pending e;
            e.frame = frame, e.buf = buf;
            e.bg = p->nbg ? still_reading : whole;
            p->pending.push_back(e);
            p->cv.notify_all();
        }
        size_t got = 0;
        int part = p->clip ? (clip_read_frame(p->clip, frame, p->in(buf)) > 0 ? whole : ended_before)
                           : read_part(p, 0, p->fg_file, index, p->in(buf), &got);
        std::lock_guard<std::mutex> lock(p->m);
        if (Pending *e = pending_at(p, frame)) e->fg = part, e->fg_got = got;
        advance_locked(p);
        if (part != whole) break;
    }
    if (p->clip) {
        /* a clip's frames after the range are not the run's */
    } else if (past_range && p->fg_file.fd >= 0) {
        p->src->goes_on = file_goes_on(p->fg_file, p->claimed, p->n);
    } else if (past_range) {
        unsigned char more;
        bool cancelled;
        p->src->goes_on = read_full_or_cancel(0, &more, 1, p->cancel[0], &cancelled) == 1;
    }
    std::lock_guard<std::mutex> lock(p->m);
    p->fg_reading = false;
    advance_locked(p);
}

/* The background stream's reader: reads each frame the standard input's
 * reader claimed, in the same order, into the background buffer beside
 * its input buffer; its frames after the last one claimed are not read. */
void bg_reader(Stream *p)
{
    for (int frame = p->s->first;; frame++) {
        int buf;
        {
            std::unique_lock<std::mutex> lock(p->m);
            p->cv.wait(lock, [&] { return p->stopping || p->ended || !p->fg_reading || pending_at(p, frame); });
            Pending *e = pending_at(p, frame);
            if (p->stopping || p->ended || !e) break;
            buf = e->buf;
        }
        size_t got = 0;
        int part = p->clip ? (clip_read_background(p->clip, frame, p->bg(buf)) > 0 ? whole : ended_before)
                           : read_part(p, p->src->bg_fd, p->bg_file, (long)frame - p->s->first, p->bg(buf), &got);
        std::lock_guard<std::mutex> lock(p->m);
        if (Pending *e = pending_at(p, frame)) e->bg = part, e->bg_got = got;
        advance_locked(p);
        if (part != whole) break;
    }
}

/* Slices of a frame written at a time when the writer fills in the
 * alpha: small enough to stay in the level-2 cache between the alpha
 * being filled in and the slice being copied into the pipe; a whole
 * number of pixels, bytes or floats. */
const size_t opaque_slice = 256 * 1024;

/* Writes n bytes of a frame on the stream: to a file that can be cut, in
 * steps a stopping signal waits for before it cuts the file. */
bool put(Stream *p, const unsigned char *px, size_t n)
{
    return p->out_file.fd >= 0 ? write_before_cut(p->stream, px, n) : write_all(p->stream, px, n);
}

/* Writes frame `px` on the stream. With one job an opaque stream gets
 * its full alpha here, a slice at a time right before the slice is
 * written: this thread has a core of its own beside the one keying the
 * next frame, and the slice is still in the cache when it is copied into
 * the pipe. Workers fill it in themselves, right after the render, while
 * the frame is still in the cache there: with a worker on every core the
 * writer has no core to spare. */
bool write_frame(Stream *p, unsigned char *px)
{
    const KeySetup &s = *p->s;
    if (!s.opaque || !p->alpha_here) return put(p, px, p->n);
    size_t pixel = s.rawfloat ? 4 * sizeof(float) : 4;
    for (size_t at = 0; at < p->n; at += opaque_slice) {
        size_t len = p->n - at < opaque_slice ? p->n - at : opaque_slice;
        make_opaque(px + at, len / pixel, s.rawfloat);
        if (!put(p, px + at, len)) return false;
    }
    return true;
}

void writer(Stream *p)
{
    /* a stop cuts the output file between two of this thread's writes */
    block_stop_signals();
    for (;;) {
        Job j;
        {
            std::unique_lock<std::mutex> lock(p->m);
            p->cv.wait(lock, [&] { return (!p->jobs.empty() && p->jobs.front().done) || (p->jobs.empty() && !p->keying); });
            if (p->jobs.empty()) break;
            j = std::move(p->jobs.front());
            p->jobs.pop_front();
            /* nothing after the first failure is delivered */
            if (!p->failure.empty() || !j.r.ok) {
                if (p->failure.empty()) p->failure = j.r.err, p->failed_frame = j.r.frame;
                stop_locked(p);
                if (j.out >= 0) p->free_out.push_back(j.out);
                continue;
            }
        }
        /* the standard error itself: the standard output is the plug-in's
         * while a frame renders in this process (host_capture) */
        if (!j.r.note.empty() && !p->noted) {
            progress_clear(p->bar);
            std::string line = "chromasieve: " + j.r.note + "\n";
            write_all(p->console, line.data(), line.size());
            p->noted = true;
        }
        progress_report(p->bar, j.r.report, p->reports);
        std::string failure;
        if (p->clip) {
            if (p->s->opaque && p->alpha_here) make_opaque(p->out(j.out), (size_t)p->s->rw * p->s->rh, p->s->rawfloat);
            if (clip_write_frame(p->clip, j.frame, p->out(j.out), &failure)) p->written++;
        } else if (!p->out_null && !write_frame(p, p->out(j.out))) {
            failure = std::string("cannot write to standard output: ") + strerror(errno);
        } else {
            p->written++;
        }
        if (p->out_file.fd >= 0) stop_cuts_output(p->out_file.fd, p->out_file.start + (off_t)p->written * (off_t)p->n);
        p->bar->done++;
        progress_draw(p->bar);
        std::lock_guard<std::mutex> lock(p->m);
        if (!failure.empty()) {
            p->failure = failure, p->failed_frame = 0;
            stop_locked(p);
        }
        if (j.out >= 0) p->free_out.push_back(j.out);
        p->cv.notify_all();
        poke(p);
    }
}

/* One job: the frames keyed here, one after another. */
void key_here(Stream *p)
{
    FrameStore keep;
    Neighbourhood near;
    for (;;) {
        Job *j;
        {
            std::unique_lock<std::mutex> lock(p->m);
            p->cv.wait(lock, [&] {
                return p->stopping || (!p->read.empty() && !p->free_out.empty() && ready_locked(p)) ||
                       (p->read.empty() && !p->reading);
            });
            if (p->stopping || p->read.empty()) break;
            p->jobs.emplace_back();
            j = &p->jobs.back();
            j->frame = p->read.front().first, j->in = p->read.front().second;
            p->read.pop_front();
            j->out = p->free_out.back();
            p->free_out.pop_back();
            int bufs[2 * kTemporalMaxReach + 1];
            neighbourhood_locked(p, j->frame, bufs, &near.n, &near.centre);
            for (int i = 0; i < near.n; i++) near.frames[i] = p->in(bufs[i]);
        }
        /* the writer takes no job before it is done, so j stays put */
        FrameResult r;
        key_frame(*p->s, j->frame, p->in(j->in), p->out(j->out), p->nbg ? p->bg(j->in) : nullptr, &keep, &r, true,
                  near.n ? &near : nullptr);
        std::lock_guard<std::mutex> lock(p->m);
        release_input_locked(p, j->frame, j->in);
        j->r = std::move(r);
        j->done = true;
        if (!j->r.ok) stop_locked(p);
        p->cv.notify_all();
    }
}

/* A job's result, with the lock held: its input buffer is free again, and
 * its output buffer when there is nothing to write. */
void finish_locked(Stream *p, Job *j, FrameResult &&r)
{
    release_input_locked(p, j->frame, j->in);
    if (p->out_null) {
        p->free_out.push_back(j->out);
        j->out = -1;
    }
    j->r = std::move(r);
    j->done = true;
    if (!j->r.ok) stop_locked(p);
    p->cv.notify_all();
}

/* Where the frames of a stream are with its workers: each worker's frames,
 * in the order it answers them, and the worker that last used each
 * buffer. A page of the shared memory costs a fault in every process that
 * touches it for the first time (4K frames: 8,100 per buffer), so frames
 * go, where it costs no waiting, to the worker that already has their
 * buffers mapped. */
struct Holdings {
    std::vector<std::deque<Job *>> held;
    std::vector<int> in_user, out_user;
    bool slots_alike; /* the workers read the inputs themselves: every input buffer is as good */
};

/* The worker to hand the frame in input buffer `in` to: of those not gone
 * and holding fewer than frames_per_worker, the one holding the fewest;
 * of those, the one that used this input buffer last. nw when none is. */
size_t pick_worker(const std::vector<Worker> &workers, const Holdings &h, int in)
{
    size_t nw = workers.size(), best = nw;
    for (size_t w = 0; w < nw; w++)
        if (!workers[w].gone && h.held[w].size() < (size_t)frames_per_worker &&
            (best == nw || h.held[w].size() < h.held[best].size() ||
             (h.held[w].size() == h.held[best].size() && h.in_user[in] == (int)w)))
            best = w;
    return best;
}

/* With the lock held: the next frame read, as a job for worker `best`,
 * with an input buffer and an output buffer it has mapped where there are
 * such. Frames its worker reads itself have nothing in their buffers yet:
 * one this worker has mapped is as good. */
Job *take_job_for(Stream *p, Holdings &h, size_t best)
{
    int in = p->read.front().second;
    if (h.in_user[in] != (int)best && h.slots_alike)
        for (auto &e : p->read)
            if (h.in_user[e.second] == (int)best) {
                std::swap(e.second, p->read.front().second);
                in = p->read.front().second;
                break;
            }
    /* an output buffer it used before, else the one freed last */
    size_t pick = p->free_out.size() - 1;
    for (size_t i = p->free_out.size(); i-- > 0;)
        if (h.out_user[p->free_out[i]] == (int)best) {
            pick = i;
            break;
        }
    p->jobs.emplace_back();
    Job *j = &p->jobs.back();
    j->frame = p->read.front().first, j->in = in;
    p->read.pop_front();
    j->out = p->free_out[pick];
    p->free_out.erase(p->free_out.begin() + (long)pick);
    h.in_user[j->in] = (int)best, h.out_user[j->out] = (int)best;
    return j;
}

/* Where the worker finds a job's frame: the buffers, numbered from the
 * start of the memory, and the offsets in the stream's files it reads
 * itself. */
StreamFrame frame_place(const Stream *p, const Job *j)
{
    StreamFrame at;
    at.in = j->in, at.out = p->nin + j->out, at.bg = p->nbg ? p->nin + p->nout + j->in : -1;
    long long index = (long long)j->frame - p->s->first;
    int bufs[2 * kTemporalMaxReach + 1];
    neighbourhood_locked(p, j->frame, bufs, &at.near_n, &at.near_centre);
    for (int i = 0; i < at.near_n; i++) at.near[i] = bufs[i];
    if (p->fg_file.fd >= 0) at.in_at = p->fg_file.start + index * (long long)p->n;
    if (p->bg_file.fd >= 0) at.bg_at = p->bg_file.start + index * (long long)p->n;
    return at;
}

/* With the lock held: hands out the frames read while there are output
 * buffers and workers with room; a worker that cannot be reached is gone
 * and its frame fails. When the stream stops, the frames read but not
 * handed out free their buffers. False when nothing is held and nothing
 * more will be: the end. */
bool hand_out_locked(Stream *p, std::vector<Worker> &workers, Holdings &h)
{
    while (!p->stopping && !p->read.empty() && !p->free_out.empty() && ready_locked(p)) {
        size_t best = pick_worker(workers, h, p->read.front().second);
        if (best == workers.size()) break;
        Job *j = take_job_for(p, h, best);
        if (submit(&workers[best], j->frame, frame_place(p, j))) {
            h.held[best].push_back(j);
        } else {
            workers[best].gone = true;
            FrameResult r;
            r.frame = j->frame;
            r.err = "the worker process for it could not be reached";
            finish_locked(p, j, std::move(r));
        }
    }
    /* frames read but not to be keyed */
    if (p->stopping)
        for (; !p->read.empty(); p->read.pop_front()) release_input_locked(p, p->read.front().first, p->read.front().second);
    bool any_held = false;
    for (auto &q : h.held) any_held = any_held || !q.empty();
    return any_held || !(p->stopping || (!p->reading && p->read.empty()));
}

/* Waits for a worker's answer or the stream's wake-up (a frame read, a
 * buffer freed), which it drains; pfs[i + 1].revents says worker pfw[i]
 * has answered. False when interrupted by a signal before either. */
bool wait_answers(Stream *p, const std::vector<Worker> &workers, const Holdings &h, std::vector<struct pollfd> &pfs,
                  std::vector<size_t> &pfw)
{
    pfs.clear(), pfw.clear();
    pfs.push_back({p->wake[0], POLLIN, 0});
    for (size_t w = 0; w < workers.size(); w++)
        if (!h.held[w].empty()) {
            pfs.push_back({workers[w].from, POLLIN, 0});
            pfw.push_back(w);
        }
    if (poll(pfs.data(), pfs.size(), -1) < 0) {
        if (errno == EINTR) return false;
        /* cannot wait for several: wait for one worker's answer */
        for (auto &pf : pfs) pf.revents = 0;
        if (!pfw.empty()) pfs[1].revents = POLLIN;
    }
    if (pfs[0].revents) {
        char drain[64];
        while (read(p->wake[0], drain, sizeof drain) > 0) {
        }
    }
    return true;
}

/* Takes worker w's answer to the first frame it holds; a worker that ended
 * (or answers another frame) is gone, and every frame it held fails. */
void take_answer(Stream *p, std::vector<Worker> &workers, Holdings &h, size_t w)
{
    FrameResult r;
    bool answered = receive(&workers[w], &r) && r.frame == h.held[w].front()->frame;
    std::lock_guard<std::mutex> lock(p->m);
    if (answered) {
        finish_locked(p, h.held[w].front(), std::move(r));
        h.held[w].pop_front();
        return;
    }
    /* it ended: every frame it held fails */
    workers[w].gone = true;
    for (Job *j : h.held[w]) {
        FrameResult lost;
        lost.frame = j->frame;
        lost.err = "the worker process rendering it ended unexpectedly";
        finish_locked(p, j, std::move(lost));
    }
    h.held[w].clear();
}

/* Several jobs: each frame handed to the worker holding the fewest, up to
 * frames_per_worker each, and the answers collected as they come. */
void key_in_workers(Stream *p, std::vector<Worker> &workers)
{
    Holdings h;
    h.held.resize(workers.size());
    h.in_user.assign(p->nin, -1), h.out_user.assign(p->nout, -1);
    h.slots_alike = p->fg_file.fd >= 0 && (!p->nbg || p->bg_file.fd >= 0);
    std::vector<struct pollfd> pfs;
    std::vector<size_t> pfw;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(p->m);
            if (!hand_out_locked(p, workers, h)) break;
        }
        if (!wait_answers(p, workers, h, pfs, pfw)) continue;
        for (size_t i = 0; i < pfw.size(); i++)
            if (pfs[i + 1].revents) take_answer(p, workers, h, pfw[i]);
    }
}

/* After the run, the files at the stream's ends as reading and writing
 * them in order leaves them. A standard input that is a regular file
 * (`fg`, whoever read it) has its offset after the frames the run took:
 * those read whole, but none after one that failed or could not be
 * written; at its end when it ended inside a frame. An output file that
 * can be cut is cut back to the frames delivered whole (a write that
 * failed, on a full disk say, may have left part of a frame), its offset
 * after them. */
void settle_files(Stream *p, const FileEnd &fg)
{
    const Source &src = *p->src;
    if (fg.fd >= 0) {
        long long taken = src.count, past = 0;
        if (!p->failure.empty()) {
            long long upto = p->failed_frame ? (long long)p->failed_frame - p->s->first + 1 : p->written + 1LL;
            taken = upto < taken ? upto : taken;
        } else if (src.cut_frame) {
            past = (long long)src.cut_got;
        }
        lseek(fg.fd, fg.start + (off_t)(taken * (long long)p->n + past), SEEK_SET);
    }
    const FileEnd &out = p->out_file;
    if (out.fd >= 0) {
        off_t end = out.start + (off_t)p->written * (off_t)p->n;
        if (!p->failure.empty()) (void)!ftruncate(out.fd, end > out.size ? end : out.size);
        lseek(out.fd, end, SEEK_SET);
    }
}

}  // namespace

bool key_stream(const KeySetup &s, int njobs, int stream, Source *src, Progress *bar, std::string *failure,
                int *failed_frame, int *written, ClipEnds *clip)
{
    Stream p;
    p.s = &s, p.src = src, p.stream = stream, p.bar = bar, p.clip = clip;
    p.n = stream_frame_bytes(s);
    p.alpha_here = njobs <= 1;
    p.nin = p.nout = njobs > 1 ? frames_per_worker * njobs : 2;
    if (s.temporal) {
        /* the neighbours on each side of the frames in flight */
        p.reach = s.temporal_with.reach;
        p.nin = stream_input_buffers(s, njobs);
        if (s.has_frames && !s.open_end) p.last_possible = s.last;
    }
    p.nbg = src->bg_fd >= 0 || (clip && clip->bg_reader) ? p.nin : 0;
    FileEnd fg = clip ? FileEnd() : input_file(0);
    if (!clip) p.out_file = output_file(stream);
    if (njobs > 1 && !clip) {
        /* with --temporal this process reads the frames: their neighbours are in its buffers */
        if (!p.reach) p.fg_file = fg;
        p.out_null = is_null_device(stream);
        if (p.nbg && !p.reach) p.bg_file = input_file(src->bg_fd);
    }
    if (!map_frame_buffers((size_t)(p.nin + p.nout + p.nbg) * p.n, njobs > 1, &p.bufs)) {
        *failure = std::string("cannot hold the stream's frames: ") + strerror(errno);
        return false;
    }
    if (pipe2(p.cancel, O_CLOEXEC) != 0 || pipe2(p.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *failure = std::string("cannot set up the stream: ") + strerror(errno);
        for (int fd : {p.cancel[0], p.cancel[1], p.wake[0], p.wake[1]})
            if (fd >= 0) close(fd);
        unmap_frame_buffers(&p.bufs);
        return false;
    }
    int console = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (console >= 0) p.console = console, bar->fd = console;
    int reports = clip ? fcntl(1, F_DUPFD_CLOEXEC, 3) : -1;
    p.reports = reports >= 0 ? reports : p.console;
    auto release = [&] {
        stop_cuts_output(-1, 0);
        for (int fd : {p.cancel[0], p.cancel[1], p.wake[0], p.wake[1]}) close(fd);
        bar->fd = 2;
        if (console >= 0) close(console);
        if (reports >= 0) close(reports);
        unmap_frame_buffers(&p.bufs);
    };
    for (int i = p.nin - 1; i >= 0; i--) p.free_in.push_back(i);
    for (int i = p.nout - 1; i >= 0; i--) p.free_out.push_back(i);

    /* nothing delivered yet: a stop before the first frame leaves the file as it was */
    if (p.out_file.fd >= 0) stop_cuts_output(p.out_file.fd, p.out_file.size);
    std::vector<Worker> workers;
    if (njobs > 1) {
        workers.resize(njobs);
        StreamFds fds;
        fds.frames = p.bufs.fd, fds.in = p.fg_file.fd, fds.bg = p.bg_file.fd;
        for (Worker &w : workers)
            if (!start_worker(s, &w, fds, failure)) {
                stop_workers(&workers);
                release();
                return false;
            }
    }

    std::thread read_thread, bg_thread, write_thread;
    try {
        read_thread = std::thread(reader, &p);
        if (p.nbg) bg_thread = std::thread(bg_reader, &p);
        write_thread = std::thread(writer, &p);
    } catch (const std::system_error &e) {
        {
            std::lock_guard<std::mutex> lock(p.m);
            p.keying = false;
            stop_locked(&p);
        }
        if (read_thread.joinable()) read_thread.join();
        if (bg_thread.joinable()) bg_thread.join();
        stop_workers(&workers);
        release();
        *failure = std::string("cannot start the stream's threads: ") + e.what();
        return false;
    }

    if (njobs > 1) key_in_workers(&p, workers);
    else key_here(&p);
    {
        std::lock_guard<std::mutex> lock(p.m);
        p.keying = false;
        p.cv.notify_all();
    }
    /* every frame keyed before a failure is delivered before the run ends */
    write_thread.join();
    {
        std::lock_guard<std::mutex> lock(p.m);
        stop_locked(&p);
    }
    read_thread.join();
    if (bg_thread.joinable()) bg_thread.join();
    stop_workers(&workers);
    settle_files(&p, fg);
    release();
    *failure = p.failure, *failed_frame = p.failed_frame, *written = p.written;
    return true;
}
