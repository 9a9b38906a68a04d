/* Worker processes of `key --jobs N`: starting them, the worker's own
 * loop, handing a frame to one and collecting its result, stopping them. */
#ifndef CHROMASIEVE_CLI_WORKERS_H
#define CHROMASIEVE_CLI_WORKERS_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "key_frame.h"
#include "key_setup.h"

/* The first argument that starts the program as a worker of `key --jobs
 * N`, followed by its request, reply and stream-frame descriptors (-1
 * when there are no stream frames) and then the arguments of `key`. Not
 * for people: it is in no help text. */
static const char worker_command[] = "__worker";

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
/* Maps the two stream frames: from the in-memory file `fd` (shared with a
 * worker), or, with fd -1, memory of this process alone. */
bool map_buffers(const KeySetup &s, Worker *w, int fd);

/* Starts one worker; on failure *err says why. */
bool start_worker(const KeySetup &s, Worker *w, std::string *err);

/* A worker's life: renders the frames asked for on `from` and answers on
 * `to` until `from` closes. `setup_err`, when not empty, is why the worker
 * could not set itself up from the arguments; every frame's answer then
 * says so. Returns the exit status. */
int key_worker(const KeySetup &setup, const std::string &setup_err, int from, int to, int frames_fd);

/* Ends the workers (closing their pipes and waiting for them) and
 * releases their frame buffers. */
void stop_workers(std::vector<Worker> *ws);

/* Hands a frame to a worker (or keeps it for this process). */
bool submit(Worker *w, int frame);

/* Waits for a worker's frame (or runs it in this process). A worker
 * that cannot answer has ended. */
void collect(const KeySetup &s, Worker *w, FrameStore *keep, FrameResult *r);

#endif
