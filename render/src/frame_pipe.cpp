/* Keying file frames while the one before is written (frame_pipe.h). */
#include "frame_pipe.h"

#include <utility>

/* A finished frame's result, to `done` or to the results to take. */
static void finish(FramePipe *p, FrameResult &&r)
{
    if (p->done) p->done(std::move(r));
    else {
        std::lock_guard<std::mutex> hold(p->lock);
        p->finished.push_back(std::move(r));
    }
}

/* The writer thread: each frame handed to it is written (when it was
 * keyed) and finished, in order. */
static void write_frames(FramePipe *p)
{
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->changed.wait(hold, [p] { return p->handed || p->ending; });
        if (!p->handed) return;
        hold.unlock();
        write_frame(*p->s, p->frame, p->writing, &p->result);
        FrameResult r = std::move(p->result);
        finish(p, std::move(r));
        hold.lock();
        p->handed = false;
        p->changed.notify_all();
    }
}

bool pipe_start(FramePipe *p, const KeySetup &s, std::function<void(FrameResult &&)> done,
                std::function<void(int)> keyed)
{
    p->s = &s;
    p->done = std::move(done);
    p->keyed = std::move(keyed);
    try {
        p->writer = std::thread(write_frames, p);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

/* Hands a frame to the writer once it is free; without a writer thread,
 * writes it here. `keyed`: its picture is keep.out, swapped in. */
static void hand(FramePipe *p, int frame, FrameResult &&r, bool keyed)
{
    if (!p->writer.joinable()) {
        if (keyed) write_frame(*p->s, frame, p->keep.out, &r);
        finish(p, std::move(r));
        return;
    }
    std::unique_lock<std::mutex> hold(p->lock);
    p->changed.wait(hold, [p] { return !p->handed; });
    /* the frame before's picture comes back for the next frame to reuse */
    if (keyed) std::swap(p->writing, p->keep.out);
    p->frame = frame;
    p->result = std::move(r);
    p->handed = true;
    p->changed.notify_all();
}

void pipe_key(FramePipe *p, int frame)
{
    FrameResult r;
    key_frame_unwritten(*p->s, frame, &p->keep, &r);
    bool keyed = r.ok;
    if (p->keyed) p->keyed(frame);
    hand(p, frame, std::move(r), keyed);
}

void pipe_pass(FramePipe *p, FrameResult r)
{
    r.ok = false;
    int frame = r.frame;
    hand(p, frame, std::move(r), false);
}

bool pipe_take(FramePipe *p, FrameResult *r)
{
    std::unique_lock<std::mutex> hold(p->lock);
    p->changed.wait(hold, [p] { return !p->finished.empty() || !p->handed; });
    if (p->finished.empty()) return false;
    *r = std::move(p->finished.front());
    p->finished.pop_front();
    return true;
}

void pipe_end(FramePipe *p)
{
    if (!p->writer.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->ending = true;
        p->changed.notify_all();
    }
    p->writer.join();
}
