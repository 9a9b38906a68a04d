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
 * one process. Raw streams go through key_stream (stream.h), files and
 * sequences of files through key_frames below. */
#include "scheduler.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "frame_log.h"
#include "frame_names.h"
#include "key_frame.h"
#include "pipes.h"
#include "progress.h"
#include "source.h"
#include "stream.h"
#include "workers.h"

/* Keys the frames of files in this process or in worker processes and
 * delivers them in frame order: each frame's report on the standard
 * output, the progress bar. Frames are handed out in frame order to
 * whichever worker is free, which it is as soon as it answers, so one
 * slow frame holds up only the delivery of the frames after it, not the
 * rendering. At most two frames per job wait to be delivered. After the
 * first frame (in frame order) that fails, no more frames are handed out;
 * those already out are collected and delivered. Returns false when the
 * workers cannot be started, with *failure saying why; otherwise the
 * failure, if any, is in *failure and *failed_frame. Each frame delivered
 * goes into the log. */
static bool key_frames(const KeySetup &s, int njobs, Source *src, Progress *bar, FrameLog *log,
                       std::string *failure_out, int *failed_frame_out)
{
    std::vector<Worker> workers(njobs);
    std::string err;
    bool started = true;
    if (njobs > 1)
        for (Worker &w : workers) started = started && start_worker(s, &w, -1, &err);
    if (!started) {
        stop_workers(&workers);
        *failure_out = err;
        return false;
    }

    struct Outcome {
        int worker;
        bool answered = false;
        double start = 0, seconds = 0; /* handed out; from then to its answer */
        FrameResult r;
    };
    std::deque<int> order;            /* frames handed out and not yet delivered, in frame order */
    std::map<int, Outcome> outcomes;  /* those frames */
    std::vector<int> busy(njobs, 0);  /* a worker holds a frame */
    std::vector<int> idle;            /* workers free to take a frame */
    const size_t window = 2 * (size_t)njobs;
    bool stop = false, exhausted = false;
    FrameStore keep;

    auto hand_out = [&](int wi) {
        int frame = 0;
        if (!next_frame(src, &frame)) {
            exhausted = true;
            idle.push_back(wi);
            return;
        }
        order.push_back(frame);
        Outcome &o = outcomes[frame];
        o.worker = wi;
        o.start = now_seconds();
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
    /* A worker's answer: the worker is free again. */
    auto take_answer = [&](int wi) {
        Outcome &o = outcomes[workers[wi].frame];
        collect(s, &workers[wi], &keep, &o.r);
        o.answered = true;
        o.seconds = now_seconds() - o.start;
        /* nothing after a frame that failed is handed out */
        if (!o.r.ok) stop = true;
        busy[wi] = 0;
        if (!workers[wi].gone) idle.push_back(wi);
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
        double seconds = head.seconds;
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
        if (r.ok) {
            bar->done++;
            progress_draw(bar);
        }
        frame_log_add(log, r.frame, r.ok ? FRAME_RENDERED : FRAME_FAILED, seconds, wi + 1,
                      frame_path(s.output, r.frame), r.err);
        hand_out_idle();
    }
    stop_workers(&workers);
    *failure_out = failure, *failed_frame_out = failed_frame;
    return true;
}

/* Whether an output frame is there already. Outputs are written under a
 * temporary name and renamed into place whole, so one that is there is
 * complete. */
static bool output_present(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int key_run(KeySetup &s)
{
    bool sequence = s.raw || s.has_frames || is_pattern(s.foreground);
    FrameLog log;
    std::string log_err;
    if (!frame_log_open(&log, s.report, &log_err)) {
        fprintf(stderr, "chromasieve: %s\n", log_err.c_str());
        return 1;
    }
    Source src;
    src.s = &s;
    if (!s.raw)
        for (int f = s.first; f <= s.last; f++) {
            std::string out = frame_path(s.output, f);
            if (s.skip_existing && output_present(out)) frame_log_add(&log, f, FRAME_SKIPPED, 0, 0, out, "");
            else src.frames.push_back(f);
        }

    /* Raw output: the stream gets a descriptor of its own and the standard
     * output becomes the standard error, so nothing the plug-in (or anyone)
     * prints can get into the stream. */
    int stream = -1;
    if (s.raw) {
        fflush(stdout);
        stream = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(2, 1);
        enlarge_pipe(0);
        enlarge_pipe(stream);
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
    if (njobs > 0 && !(s.raw ? key_stream(s, njobs, stream, &src, &bar, &failure, &failed_frame)
                             : key_frames(s, njobs, &src, &bar, &log, &failure, &failed_frame))) {
        fprintf(stderr, "chromasieve: %s\n", failure.c_str());
        frame_log_close(&log, &log_err);
        return 1;
    }
    progress_clear(&bar);
    if (stream >= 0) close(stream);

    int status = 0;
    if (!failure.empty()) {
        if (sequence && failed_frame)
            fprintf(stderr, "chromasieve: frame %d: %s\n", failed_frame, failure.c_str());
        else
            fprintf(stderr, "chromasieve: %s\n", failure.c_str());
        status = 1;
    } else if (!src.err.empty()) {
        fprintf(stderr, "chromasieve: %s\n", src.err.c_str());
        status = 1;
    }
    /* a run that keeps frames ends by saying what it kept and what it did */
    if (s.skip_existing) fprintf(stderr, "chromasieve: %s\n", frame_log_summary(log).c_str());
    if (!frame_log_close(&log, &log_err)) {
        fprintf(stderr, "chromasieve: %s\n", log_err.c_str());
        status = 1;
    }
    return status;
}
