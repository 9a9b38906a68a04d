/* Worker processes of `key --jobs N`: starting them, the worker's own
 * loop, handing a frame to one and collecting its result, stopping them. */
#ifndef CHROMASIEVE_RENDER_WORKERS_H
#define CHROMASIEVE_RENDER_WORKERS_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "key_frame.h"
#include "key_setup.h"

/* The first argument that starts the program as a worker of `key --jobs
 * N`, followed by its request, reply, stream-frame, input and background
 * descriptors (StreamFds; -1 for those it has not) and then the
 * arguments of `key`. Not for people: it is in no help text. */
static const char worker_command[] = "__worker";

/* Renders frames: a worker process, or (pid -1) this process itself.
 * A worker is this program started afresh (never a copy made by fork:
 * the image library runs threads from before main, and a copy of a
 * process with threads may inherit a lock one of them held, and wait on
 * it forever). For streams the frames themselves never go through a
 * pipe: the workers share the stream's frame buffers with this process
 * (FrameBuffers), and each request names the buffer its frame is in and
 * the buffer its result goes to. The pipes carry only those numbers one
 * way and the result (status, report, error) the other. A worker answers
 * its requests in the order they came. */
struct Worker {
    pid_t pid = -1;
    int to = -1, from = -1; /* request and reply pipes */
    bool gone = false;      /* it ended: it takes no more frames */
};

/* Frame buffers of a stream: memory of this process alone, or an
 * in-memory file mapped here whose descriptor (closed on exec) every
 * worker is given at its start. */
struct FrameBuffers {
    int fd = -1; /* the in-memory file, when shared */
    unsigned char *base = nullptr;
    size_t bytes = 0;
};

/* What a stream's worker is given besides its pipes (-1: nothing): the
 * in-memory file of the frame buffers, and the inputs of the stream that
 * are regular files (stream_files.h), which the worker reads its frames
 * from itself, each at the frame's offset. Its results it leaves in the
 * output buffers: the command writes them, in frame order. */
struct StreamFds {
    int frames = -1;
    int in = -1, bg = -1;
};

/* Maps `bytes` of frame buffers, shared with workers or not; false (with
 * errno set) when the memory cannot be had. */
bool map_frame_buffers(size_t bytes, bool shared, FrameBuffers *b);
void unmap_frame_buffers(FrameBuffers *b);

/* Starts one worker, given what it shares of a stream (nothing for
 * files); on failure *err says why. */
bool start_worker(const KeySetup &s, Worker *w, const StreamFds &fds, std::string *err);

/* A worker's life: renders the frames asked for on `from` and answers on
 * `to` until `from` closes. `setup_err`, when not empty, is why the worker
 * could not set itself up from the arguments; every frame's answer then
 * says so. Returns the exit status. */
int key_worker(const KeySetup &setup, const std::string &setup_err, int from, int to, const StreamFds &fds);

/* Ends the workers (closing their pipes and waiting for them). */
void stop_workers(std::vector<Worker> *ws);

/* The same for one worker, which can then be started again. */
void stop_worker(Worker *w);

/* Where a stream's frame is: the numbers of its input and output buffers
 * and of its background buffer (-1 without a background stream); and,
 * where the worker reads the frame itself, the offsets in its input and
 * background files (-1: already in the buffer). */
struct StreamFrame {
    int in = -1, out = -1, bg = -1;
    long long in_at = -1, bg_at = -1;
    /* --temporal: the input buffers of the frame's neighbourhood in time
     * order, `in` at near_centre (near_n 0: none) */
    int near_n = 0, near_centre = 0;
    int near[2 * kTemporalMaxReach + 1] = {};
};

/* Hands a frame to a worker process, a stream's with where it is. */
bool submit(Worker *w, int frame, const StreamFrame &at = StreamFrame());

/* Reads a worker's answer to its oldest request; false, with the worker
 * marked gone, when it cannot answer because it has ended. A worker keying
 * files says first that a frame is keyed (*keyed, when asked for: the
 * answer, for r->frame, comes later). */
bool receive(Worker *w, FrameResult *r, bool *keyed = nullptr);

/* Waits for a worker process's next reply about its oldest file frame,
 * `frame`: that it is keyed (*keyed), or its answer. A worker that cannot
 * answer has ended, and the frame fails. */
void collect(Worker *w, int frame, FrameResult *r, bool *keyed);

#endif
