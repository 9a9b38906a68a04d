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
 * sequences of files through key_frames below, where each keying process
 * writes one frame's file while it keys the next (frame_pipe.h). */
#include "scheduler.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clip_run.h"
#include "finished_frame.h"
#include "frame_log.h"
#include "frame_pipe.h"
#include "images/images.h"
#include "key_frame.h"
#include "memory_budget.h"
#include "pipes.h"
#include "progress.h"
#include "settings/settings.h"
#include "signals.h"
#include "source.h"
#include "stream.h"
#include "stream_end.h"
#include "workers.h"

/* What became of a file run's frames, and what stopped it. */
struct Run {
    bool sequence = false; /* file names carry frame numbers */
    int total = 0;         /* frames asked for */
    int written = 0;       /* frames written */
    std::vector<std::pair<int, int>> failed; /* failed frames, as ranges in frame order */
    int failed_count = 0;
    int said = 0;          /* failure lines said */
    bool stopped = false;  /* a failure that is not one frame's own stopped the hand-out */
    bool noted = false;    /* the one note of the run was said */
};

static void add_failed(Run *run, int frame)
{
    run->failed_count++;
    if (!run->failed.empty() && run->failed.back().second + 1 == frame) run->failed.back().second = frame;
    else run->failed.push_back({frame, frame});
}

/* "3, 5-7, 9": frame ranges for the summary, the first ten of them. */
static std::string ranges_text(const std::vector<std::pair<int, int>> &rs)
{
    std::string out;
    for (size_t i = 0; i < rs.size() && i < 10; i++) {
        out += (i ? ", " : "") + std::to_string(rs[i].first);
        if (rs[i].second > rs[i].first) out += "-" + std::to_string(rs[i].second);
    }
    if (rs.size() > 10) out += ", ...";
    return out;
}

/* A frame's failure, as it is delivered: said on a line of its own, in
 * frame order; a failure that is not the frame's own is said once, and
 * then no further frame is started. */
static void deliver_failure(Run *run, const FrameResult &r, bool *stop)
{
    add_failed(run, r.frame);
    if (r.stops_run && run->stopped) return;
    run->said++;
    if (run->sequence) fprintf(stderr, "chromasieve: frame %d: %s\n", r.frame, r.err.c_str());
    else fprintf(stderr, "chromasieve: %s\n", r.err.c_str());
    if (r.stops_run) run->stopped = true, *stop = true;
}

/* A frame handed out and not yet delivered. */
struct Outcome {
    int worker = 0;
    bool answered = false;
    double start = 0, seconds = 0; /* handed out; from then to its answer */
    FrameResult r;
};

/* The state of key_frames: the workers, the frames out, what is free. */
struct Schedule {
    const KeySetup *s = nullptr;
    Source *src = nullptr;
    Progress *bar = nullptr;
    FrameLog *log = nullptr;
    Run *run = nullptr;
    std::vector<Worker> workers;
    std::deque<int> order;           /* frames handed out and not yet delivered, in frame order */
    std::map<int, Outcome> outcomes; /* those frames */
    /* the frames each worker holds, in the order it was given them: two
     * at most, the file of one written while the next is keyed */
    std::vector<std::deque<int>> held;
    std::vector<int> idle;           /* workers with room for a frame */
    /* frames whose worker died holding them, to be keyed again, each
     * alone in a worker (`solo`) that holds nothing else */
    std::set<int> again;
    std::vector<char> solo;
    /* the frame each worker process last said it had keyed: its next
     * frame is sent once the one before is keyed, not while it is */
    std::vector<int> keyed;
    size_t window = 0;               /* frames out at most */
    bool stop = false;               /* no more frames are handed out */
    bool exhausted = false;          /* the source has no more frames */
    int skipped_seen = 0;            /* src->skipped already counted as done */
    FramePipe line; /* this process's frames (one job) */
    /* the memory budget: what each worker's frames hold (the pictures of
     * its largest frame stay with it), and the source's next frame, taken
     * and waiting for room */
    MemoryBudget budget;
    std::vector<size_t> holds;
    bool has_next = false, next_known = false;
    int next = 0;
    FrameNeed next_need;
    bool fewer_said = false;
};

/* A worker that died is started again, so that the frames after its own
 * still find as many workers; when that fails the run stops. */
static bool replace_worker(Schedule *k, int wi)
{
    Run *run = k->run;
    stop_worker(&k->workers[wi]);
    k->holds[wi] = 0;
    k->keyed[wi] = INT_MIN;
    std::string why;
    if (start_worker(*k->s, &k->workers[wi], StreamFds(), &why)) return true;
    k->workers[wi].gone = true;
    if (!run->stopped) {
        progress_clear(k->bar);
        fprintf(stderr, "chromasieve: %s\n", why.c_str());
        run->said++;
    }
    run->stopped = k->stop = true;
    return false;
}

/* Takes the source's next frame and what it needs; false at the end. */
static bool take_next(Schedule *k)
{
    Source *src = k->src;
    bool got = next_frame(src, &k->next);
    /* frames passed over (--skip-existing) count as done */
    k->bar->done += src->skipped - k->skipped_seen, k->skipped_seen = src->skipped;
    if (!got) {
        k->exhausted = true;
        return false;
    }
    k->has_next = true;
    /* a header that cannot be read: the frame's own reading says why */
    std::string err;
    k->next_known = frame_need(*k->s, k->next, &k->next_need, &err);
    return true;
}

/* Fails the next frame before it is read when it alone needs more than
 * the budget allows; it is delivered in its place in frame order. */
static bool fail_too_large(Schedule *k)
{
    std::string why = k->next_known ? over_budget(k->budget, k->next_need) : "";
    if (why.empty()) return false;
    k->order.push_back(k->next);
    Outcome &o = k->outcomes[k->next];
    o.worker = -1, o.answered = true, o.start = now_seconds();
    o.r.frame = k->next;
    o.r.err = why;
    k->has_next = false;
    return true;
}

/* The place in k->idle of the worker to give the next frame within the
 * budget: one whose memory holds it already, else the one holding most.
 * When none fits while others are rendering, -1: the frame waits. When
 * none is rendering, the other idle workers are started afresh, which
 * gives back what they held, and then it fits. */
static int worker_for_next(Schedule *k)
{
    size_t own = k->next_known ? k->next_need.own : 0, held = 0;
    for (size_t h : k->holds) held += h;
    /* the last idle worker unless another is better: one that covers the
     * frame where it does not, or one holding more where neither does */
    int pick = (int)k->idle.size() - 1;
    for (int i = pick - 1; i >= 0; i--) {
        size_t a = k->holds[k->idle[i]], b = k->holds[k->idle[pick]];
        if (b < own && (a >= own || a > b)) pick = i;
    }
    size_t h = k->holds[k->idle[pick]];
    if (h >= own || budget_holds(k->budget, held - h + own)) return pick;
    for (int wi = 0; wi < (int)k->workers.size(); wi++)
        if (!k->held[wi].empty()) return -1;
    int keep = k->idle[pick];
    for (int wi : k->idle)
        if (wi != keep && k->holds[wi]) replace_worker(k, wi);
    return k->stop ? -1 : pick;
}

/* Gives worker wi a frame. */
static void send(Schedule *k, int wi, int frame)
{
    Outcome &o = k->outcomes[frame];
    o.worker = wi;
    o.start = now_seconds();
    Worker *w = &k->workers[wi];
    bool had = !k->held[wi].empty();
    k->held[wi].push_back(frame);
    if (w->pid < 0) {
        pipe_key(&k->line, frame);
        return;
    }
    bool sent = submit(w, frame);
    /* a worker holding another frame that cannot be reached has ended:
     * collecting that frame finds so, and both are keyed again */
    if (sent || had) return;
    /* one that ended before taking its first frame is replaced, and the
     * frame goes to the new one */
    if (replace_worker(k, wi) && submit(w, frame)) return;
    k->held[wi].clear();
    o.answered = true;
    o.r.frame = frame;
    o.r.err = "the worker process for it could not be reached";
    o.r.stops_run = true;
    w->gone = true;
    k->stop = true;
}

/* Gives worker wi the next frame. */
static void hand_out(Schedule *k, int wi)
{
    int frame = k->next;
    k->has_next = false;
    if (k->next_known && k->next_need.own > k->holds[wi]) k->holds[wi] = k->next_need.own;
    k->order.push_back(frame);
    send(k, wi, frame);
}

/* Whether worker wi may take another frame. */
static bool has_room(const Schedule *k, int wi)
{
    const std::deque<int> &h = k->held[wi];
    if (k->workers[wi].gone || k->solo[wi]) return false;
    return h.empty() || (h.size() == 1 && (k->workers[wi].pid < 0 || k->keyed[wi] == h.back()));
}

/* Marks worker wi free to take a frame, when it has room and is not so
 * marked: first in line when it holds nothing, else after the others, so
 * that frames go round the workers rather than two to each in turn. */
static void mark_idle(Schedule *k, int wi)
{
    if (!has_room(k, wi) || std::find(k->idle.begin(), k->idle.end(), wi) != k->idle.end()) return;
    if (k->held[wi].empty()) k->idle.push_back(wi);
    else k->idle.insert(k->idle.begin(), wi);
}

/* Hands the frames to be keyed again to workers holding nothing, one
 * each; false while some still wait, when no other frame is handed out.
 * When the run has stopped they are not keyed again: they fail. */
static bool hand_out_again(Schedule *k)
{
    while (!k->again.empty()) {
        int frame = *k->again.begin();
        if (k->stop) {
            Outcome &o = k->outcomes[frame];
            o.answered = true;
            o.r.frame = frame;
            o.r.err = "the worker process rendering it ended unexpectedly";
            k->again.erase(k->again.begin());
            continue;
        }
        auto free = std::find_if(k->idle.begin(), k->idle.end(), [k](int wi) { return k->held[wi].empty(); });
        if (free == k->idle.end()) return false;
        int wi = *free;
        k->idle.erase(free);
        k->again.erase(k->again.begin());
        k->solo[wi] = 1;
        send(k, wi, frame);
    }
    return true;
}

/* Hands frames to the free workers while the window has room and the
 * budget allows; when it holds a frame back, says so once. */
static void hand_out_idle(Schedule *k)
{
    if (!hand_out_again(k)) return;
    while (!k->idle.empty() && !k->stop && k->order.size() < k->window) {
        if (!k->has_next && !take_next(k)) break;
        if (fail_too_large(k)) continue;
        int i = worker_for_next(k);
        if (i < 0) {
            int busy = 0;
            for (const std::deque<int> &h : k->held) busy += !h.empty();
            if (!k->fewer_said && busy < (int)k->workers.size()) {
                progress_clear(k->bar);
                fprintf(stderr, "chromasieve: %s\n", fewer_at_once(k->budget, busy, (int)k->workers.size(), k->next_need).c_str());
                k->fewer_said = true;
            }
            break;
        }
        int wi = k->idle[i];
        k->idle.erase(k->idle.begin() + i);
        hand_out(k, wi);
        mark_idle(k, wi);
    }
}

/* Worker wi's next reply, about the oldest frame it holds. A worker that died
 * holding one frame failed it; one that died holding two may have been
 * ended by either (the first one's writing or the next one's keying), so
 * both are keyed again, each alone, and the one that ends its worker
 * again fails. */
static void take_answer(Schedule *k, int wi)
{
    Worker *w = &k->workers[wi];
    std::deque<int> &held = k->held[wi];
    int frame = held.front();
    held.pop_front();
    Outcome &o = k->outcomes[frame];
    bool note = false;
    if (w->pid < 0) pipe_take(&k->line, &o.r);
    else collect(w, frame, &o.r, &note);
    if (note) {
        /* not the answer yet: that the newest frame is keyed */
        held.push_front(frame);
        k->keyed[wi] = o.r.frame;
        o.r = FrameResult();
        mark_idle(k, wi);
        return;
    }
    k->solo[wi] = 0;
    /* a worker ended while writing leaves its temporary file behind */
    if (w->gone)
        for (int f : held.empty() ? std::deque<int>{frame} : std::deque<int>{frame, held.front()})
            image_discard_left(w->pid, frame_path(k->s->output, f));
    if (w->gone && !held.empty()) {
        o.r = FrameResult();
        k->again.insert(frame);
        k->again.insert(held.begin(), held.end());
        held.clear();
    } else {
        o.answered = true;
        o.seconds = now_seconds() - o.start;
        /* nothing after a failure that is not the frame's own is handed out */
        if (!o.r.ok && o.r.stops_run) k->stop = true;
    }
    if (w->gone && !k->stop) replace_worker(k, wi);
    mark_idle(k, wi);
}

/* Takes the answers of the workers that have one, waiting for at least
 * one of them; the head frame's own worker when it is this process. */
static void take_answers(Schedule *k, int head_worker)
{
    if (k->workers[head_worker].pid < 0) {
        take_answer(k, head_worker);
        return;
    }
    /* wait for any worker holding a frame */
    std::vector<struct pollfd> pfs;
    std::vector<int> pfw;
    for (int wi = 0; wi < (int)k->workers.size(); wi++) {
        if (k->held[wi].empty()) continue;
        pfs.push_back({k->workers[wi].from, POLLIN, 0});
        pfw.push_back(wi);
    }
    /* none: the head waits to be keyed again, which hand_out_idle does */
    if (pfs.empty()) return;
    if (poll(pfs.data(), pfs.size(), -1) < 0 && errno != EINTR) {
        take_answer(k, pfw[0]); /* wait for one alone */
        return;
    }
    for (size_t i = 0; i < pfs.size(); i++)
        if (pfs[i].revents) take_answer(k, pfw[i]);
}

/* Delivers the head frame, answered: its note, report or failure, the
 * progress bar and the log. */
static void deliver_head(Schedule *k)
{
    Run *run = k->run;
    Outcome &head = k->outcomes[k->order.front()];
    FrameResult r = std::move(head.r);
    int wi = head.worker;
    double seconds = head.seconds;
    k->outcomes.erase(k->order.front());
    k->order.pop_front();
    if (!r.note.empty() && !run->noted) {
        progress_clear(k->bar);
        fprintf(stderr, "chromasieve: %s\n", r.note.c_str());
        run->noted = true;
    }
    /* a frame that failed was not delivered: its report is left out */
    if (r.ok) progress_report(k->bar, r.report, 1);
    if (r.ok) {
        run->written++;
        k->bar->done++;
        progress_draw(k->bar);
    } else {
        progress_clear(k->bar);
        deliver_failure(run, r, &k->stop);
    }
    frame_log_add(k->log, r.frame, r.ok ? FRAME_RENDERED : FRAME_FAILED, seconds, wi + 1,
                  frame_path(k->s->output, r.frame), r.err);
}

/* Keys the frames of files in this process or in worker processes and
 * delivers them in frame order: each frame's report on the standard
 * output, its failure if it failed, the progress bar. Frames are handed
 * out in frame order to whichever worker is free, which it is as soon as
 * it answers, so one slow frame holds up only the delivery of the frames
 * after it, not the rendering. At most two frames per job wait to be
 * delivered.
 *
 * Which frames are keyed does not depend on the number of jobs: every
 * frame is keyed, whatever happens to the others, unless a failure that
 * is not one frame's own (a full disk, no memory) stops the hand-out; the
 * frames already out are then collected and delivered. A worker that
 * dies fails its frame and is replaced. Returns false when the workers
 * cannot be started, with *failure saying why. Each frame delivered goes
 * into the log. */
static bool key_frames(const KeySetup &s, int njobs, const MemoryBudget &budget, Source *src, Progress *bar,
                       FrameLog *log, Run *run, std::string *failure_out)
{
    Schedule k;
    k.s = &s, k.src = src, k.bar = bar, k.log = log, k.run = run;
    k.workers.resize(njobs);
    std::string err;
    bool started = true;
    if (njobs > 1)
        for (Worker &w : k.workers) started = started && start_worker(s, &w, StreamFds(), &err);
    if (!started) {
        stop_workers(&k.workers);
        *failure_out = err;
        return false;
    }
    if (njobs == 1) pipe_start(&k.line, s);
    k.held.assign(njobs, {});
    k.solo.assign(njobs, 0);
    k.keyed.assign(njobs, INT_MIN);
    k.holds.assign(njobs, 0);
    k.budget = budget;
    k.window = 2 * (size_t)njobs;
    for (int wi = njobs - 1; wi >= 0; wi--) k.idle.push_back(wi);
    hand_out_idle(&k);

    while (!k.order.empty()) {
        Outcome &head = k.outcomes[k.order.front()];
        if (head.answered) deliver_head(&k);
        else take_answers(&k, head.worker);
        hand_out_idle(&k);
    }
    pipe_end(&k.line);
    stop_workers(&k.workers);
    /* a frame taken from the source and never handed out was not started */
    if (k.has_next) src->next_file = k.next;
    return true;
}

/* The last line of a file sequence in which frames failed: how many were
 * written, which failed, which were not started. */
static void say_summary(const Run &run, const Source &src)
{
    int keyed = run.total - src.skipped;
    std::string line = std::to_string(run.written) + " of " + std::to_string(keyed) + " frames written";
    if (src.s->skip_existing) line += ", " + std::to_string(src.skipped) + " skipped";
    if (!run.failed.empty()) line += "; failed: " + ranges_text(run.failed);
    if (keyed - run.written - run.failed_count > 0) {
        line += "; not started: " + std::to_string(src.next_file);
        if (src.s->last > src.next_file) line += "-" + std::to_string(src.s->last);
    }
    fprintf(stderr, "chromasieve: %s\n", line.c_str());
}

/* Raw output: the stream gets a descriptor of its own and the standard
 * output becomes the standard error, so nothing the plug-in (or anyone)
 * prints can get into the stream. Returns the stream's descriptor, or -1
 * when the output is files. */
static int take_stream_output(const KeySetup &s)
{
    int stream = -1;
    if (s.raw) {
        fflush(stdout);
        stream = fcntl(1, F_DUPFD_CLOEXEC, 3);
        dup2(2, 1);
        enlarge_pipe(0);
        enlarge_pipe(stream);
    }
    return stream;
}

/* The number of jobs: --jobs, no more than there are frames; a stream's
 * frames are all one size, so its workers fit the budget from the start.
 * 0 when a stream's frame does not fit at all, having said why. */
static int choose_jobs(const KeySetup &s, const Run &run, const MemoryBudget &budget)
{
    int njobs = s.jobs < 1 ? 1 : s.jobs;
    if (run.total > 0 && njobs > run.total) njobs = run.total;
    if (keyed_as_stream(s)) {
        std::string note, why;
        njobs = stream_jobs(s, budget, njobs, &note, &why);
        if (!njobs) {
            fprintf(stderr, "chromasieve: %s\n", why.c_str());
            return 0;
        }
        if (!note.empty()) fprintf(stderr, "chromasieve: %s\n", note.c_str());
    }
    return njobs;
}

/* Starts the progress bar, which watches the folder the first frame goes
 * to (`first`, empty for a stream) and knows whether the plug-in talks. */
static bool start_progress(KeySetup &s, const Run &run, const std::string &first, Progress *bar, std::string *err)
{
    int talk = param_slot(&s.plug, "talk");
    bool talks = talk >= 0 && param_get(&s.plug, s.block, talk) > 0;
    std::string folder = ".";
    if (first.find('/') != std::string::npos) folder = first.rfind('/') == 0 ? "/" : first.substr(0, first.rfind('/'));
    if (!progress_start(bar, run.total, s.quiet, s.verbose, talks, folder, err)) return false;
    /* the log begins with what --auto found, as the console said it */
    if (bar->report_fd >= 0 && !s.auto_line.empty())
        progress_report(bar, "chromasieve: --auto found " + s.auto_line + "\n", 2);
    /* and whether the frames are steadied across their neighbours, which a run without --auto turns on too */
    if (bar->report_fd >= 0 && s.temporal)
        progress_report(bar, "chromasieve: frames steadied across their neighbours: --temporal reach=" +
                                 std::to_string(s.temporal_with.reach) + "\n", 2);
    return true;
}

/* Says how the run ended when not all went well (the stream's failure,
 * its end, the frames that failed) or when it kept frames; the status. */
static int say_outcome(const KeySetup &s, const Run &run, const Source &src, const std::string &failure,
                       int failed_frame)
{
    int status = 0;
    if (!failure.empty()) {
        if (failed_frame)
            fprintf(stderr, "chromasieve: frame %d: %s\n", failed_frame, failure.c_str());
        else
            fprintf(stderr, "chromasieve: %s\n", failure.c_str());
        status = 1;
    } else if (s.raw && !say_stream_end(s, src, run.written)) {
        status = 1;
    } else if (run.failed_count || run.stopped) {
        /* one line already says it all when nothing was written */
        if (s.skip_existing || (run.total - src.skipped > 1 && (run.written > 0 || run.said > 1)))
            say_summary(run, src);
        status = 1;
    } else if (s.skip_existing && !s.quiet) {
        /* a run that keeps frames ends by saying what it kept and what it did
         * (with --quiet, only what went wrong is said) */
        say_summary(run, src);
    }
    return status;
}

/* The end of the run: the progress bar's last line (a run in which all
 * went well says what it did where), and the report and the log closed;
 * either failing fails the run. Returns the status. */
static int finish_run(const KeySetup &s, const Run &run, const std::string &first, Progress *bar, FrameLog *log,
                      int status)
{
    std::string log_err;
    /* a clip is one file; frames out of a clip, as many as were written */
    int last = s.clip_out ? s.first : s.clip_in ? s.first + run.written - 1 : s.last;
    std::string went = s.raw ? "standard output"
                       : last > s.first ? first + " .. " + frame_path(s.output, last)
                                        : first;
    if (!s.frames_found.empty())
        went += " (frames " + std::to_string(s.first) + (s.last > s.first ? "-" + std::to_string(s.last) : "") +
                ": the longest run of files of " + s.frames_found + " there, as no --frames was given)";
    /* a report that did not reach its place fails the run */
    if (!bar->report_err.empty()) {
        fprintf(stderr, "chromasieve: %s\n", bar->report_err.c_str());
        status = 1;
    }
    progress_finish(bar, s.verbose && !s.quiet, status == 0 && !s.skip_existing, run.written, went);
    if (!frame_log_close(log, &log_err)) {
        fprintf(stderr, "chromasieve: %s\n", log_err.c_str());
        status = 1;
    }
    return status;
}

int key_run(KeySetup &s)
{
    FrameLog log;
    std::string log_err;
    if (!frame_log_open(&log, s.report, &log_err)) {
        fprintf(stderr, "chromasieve: %s\n", log_err.c_str());
        return 1;
    }
    Run run;
    run.sequence = s.has_frames || is_pattern(s.foreground);
    /* a stream's length is known when --frames gives its end */
    run.total = !keyed_as_stream(s) || s.clip_out ? s.last - s.first + 1 : s.has_frames && !s.open_end ? s.last - s.first + 1 : 0;
    /* a clip's frames from the first asked for, as its header counts them */
    if (s.clip_in && !(s.has_frames && !s.open_end)) run.total = s.clip_frames >= s.first ? (int)(s.clip_frames - s.first + 1) : 0;
    Source src;
    src.s = &s;
    src.log = &log;
    src.next_file = s.first;
    src.finished = frames_finished;

    int stream = take_stream_output(s);
    signal(SIGPIPE, SIG_IGN);
    stop_on_signals(true);
    if (!s.background_raw.empty() && !open_background_stream(&src, &log_err)) {
        fprintf(stderr, "chromasieve: %s\n", log_err.c_str());
        frame_log_close(&log, &log_err);
        return 1;
    }

    MemoryBudget budget = memory_budget(s.memory);
    int njobs = choose_jobs(s, run, budget);
    if (!njobs) {
        frame_log_close(&log, &log_err);
        return 1;
    }

    Progress bar;
    std::string first = s.raw ? "" : frame_path(s.output, s.first);
    if (!start_progress(s, run, first, &bar, &log_err)) {
        fprintf(stderr, "chromasieve: %s\n", log_err.c_str());
        return 1;
    }

    /* the stream: its first failure, said at the end */
    int failed_frame = 0;
    std::string failure;
    bool ran = s.raw             ? key_stream(s, njobs, stream, &src, &bar, &failure, &failed_frame, &run.written)
               : keyed_as_stream(s) ? key_clip(s, njobs, &src, &bar, &failure, &failed_frame, &run.written)
                                    : key_frames(s, njobs, budget, &src, &bar, &log, &run, &failure);
    if (!ran) {
        fprintf(stderr, "chromasieve: %s\n", failure.c_str());
        frame_log_close(&log, &log_err);
        return 1;
    }
    progress_clear(&bar);
    if (stream >= 0) close(stream);
    if (src.bg_fd >= 0) close(src.bg_fd);

    int status = say_outcome(s, run, src, failure, failed_frame);
    return finish_run(s, run, first, &bar, &log, status);
}
