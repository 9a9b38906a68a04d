/* A raw stream in one process (stream.h). */
#include "stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "key_frame.h"
#include "pipes.h"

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

bool key_stream_pipelined(const KeySetup &s, int stream, Source *src, Progress *bar, std::string *failure,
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
