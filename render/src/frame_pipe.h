/* Keying file frames one after another with the writing of each frame's
 * file on a thread of its own: while frame N's file is encoded and
 * written, frame N+1 is read and keyed. Writing is most of a file frame's
 * time (a 1080p PNG: some 60 %, against 25 % reading it), so one process
 * keys about as fast as it writes. The frames are written and answered
 * in the order they were given, one at a time, into the same files as
 * key_frame writes them. Used by the command keying frames itself and by
 * each worker process (workers.h). */
#ifndef CHROMASIEVE_RENDER_FRAME_PIPE_H
#define CHROMASIEVE_RENDER_FRAME_PIPE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "key_frame.h"
#include "key_setup.h"

struct FramePipe {
    const KeySetup *s = nullptr;
    /* called on the writer thread with each frame's result, in order;
     * without it the results wait for pipe_take */
    std::function<void(FrameResult &&)> done;
    /* called on the keying thread with each frame keyed, before it is
     * handed to the writer, when set */
    std::function<void(int)> keyed;
    FrameStore keep;   /* the frame being keyed, and what carries over */
    std::thread writer;
    std::mutex lock;
    std::condition_variable changed;
    bool handed = false;   /* a frame is with the writer */
    bool ending = false;   /* no more frames come */
    int frame = 0;         /* the frame handed */
    FrameResult result;    /* its result so far */
    Picture writing;       /* its picture: the frame's own result, swapped with keep.out */
    std::deque<FrameResult> finished; /* results not yet taken (without `done`) */
};

/* Starts the writer thread; false (the system's threads used up) when it
 * cannot be started, and the pipe then keys and writes on the caller's
 * thread. */
bool pipe_start(FramePipe *p, const KeySetup &s, std::function<void(FrameResult &&)> done = nullptr,
                std::function<void(int)> keyed = nullptr);

/* Keys a frame on this thread and hands it to the writer, once the frame
 * before it is written. */
void pipe_key(FramePipe *p, int frame);

/* Hands on a frame whose result is known without keying it (a failure),
 * in its place among the others. */
void pipe_pass(FramePipe *p, FrameResult r);

/* The oldest result not yet taken, waiting for it (without `done`);
 * false when no frame is out. */
bool pipe_take(FramePipe *p, FrameResult *r);

/* Waits for the last frame's writing and stops the writer thread. */
void pipe_end(FramePipe *p);

#endif
