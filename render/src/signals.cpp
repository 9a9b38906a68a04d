/* Ending on a stopping signal (signals.h). */
#include "signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "images/images.h"
#include "video/video.h"

static volatile sig_atomic_t say_it = 0;

/* the output file to cut back, and to how long (stop_cuts_output) */
static std::atomic<int> cut_fd{-1};
static std::atomic<long long> cut_at{0};
/* a step of write_before_cut under way, and the stop that lets no more start */
static std::atomic<bool> writing{false}, cutting{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "read in a signal handler");

/* The steps write_before_cut writes in: short for a stop to wait for, long
 * enough that the calls cost nothing beside the copying. */
static const size_t cut_step = (size_t)1 << 20;

void stop_cuts_output(int fd, long long at)
{
    cut_at = at;
    cut_fd = fd;
}

bool write_before_cut(int fd, const void *buf, size_t n)
{
    const char *p = (const char *)buf;
    while (n > 0) {
        /* either the handler sees this step under way and waits for it,
         * or this sees the stop and writes nothing more: each sets its
         * flag before it reads the other's */
        writing = true;
        if (cutting) {
            writing = false;
            /* the stopping signals are blocked here: the process ends by
             * the handler's signal */
            for (;;) pause();
        }
        ssize_t w = write(fd, p, n < cut_step ? n : cut_step);
        writing = false;
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w, n -= (size_t)w;
    }
    return true;
}

void block_stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

/* Only calls that are safe in a signal handler: unlink, nanosleep,
 * ftruncate, write, raise. */
static void on_stop(int sig)
{
    image_discard_temporary();
    clip_discard_temporary();
    int fd = cut_fd;
    if (fd >= 0) {
        /* a step being written ends first (a write to a file goes on
         * through a signal that is caught), and no other starts; waited
         * for ten seconds at most, so that a disk that hangs does not
         * hold up the stop */
        cutting = true;
        struct timespec ms = {0, 1000000};
        for (int i = 0; writing && i < 10000; i++) nanosleep(&ms, nullptr);
        (void)!ftruncate(fd, (off_t)cut_at.load());
    }
    if (say_it) {
        const char *line = sig == SIGINT    ? "chromasieve: stopped by SIGINT\n"
                           : sig == SIGTERM ? "chromasieve: stopped by SIGTERM\n"
                                            : "chromasieve: stopped by SIGHUP\n";
        (void)!write(2, line, strlen(line));
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void stop_on_signals(bool say)
{
    say_it = say;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    /* one handler at a time: the second signal waits for the first's end */
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        /* a signal ignored by whoever started us (nohup) stays ignored */
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}
