/* Ending on a stopping signal (signals.h). */
#include "signals.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "images/images.h"

static volatile sig_atomic_t say_it = 0;

/* the output file to cut back, and to how long (stop_cuts_output) */
static std::atomic<int> cut_fd{-1};
static std::atomic<long long> cut_at{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free,
              "read in a signal handler");

void stop_cuts_output(int fd, long long at)
{
    cut_at = at;
    cut_fd = fd;
}

/* the worker processes writing that file (stop_waits_for_writer); 0: a free slot */
static std::atomic<pid_t> writers[256];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

void stop_waits_for_writer(pid_t pid, bool writing)
{
    for (auto &w : writers) {
        pid_t was = writing ? 0 : pid;
        if (w.compare_exchange_strong(was, writing ? pid : 0)) return;
    }
}

/* Only calls that are safe in a signal handler: unlink, kill, waitpid,
 * ftruncate, write, raise. */
static void on_stop(int sig)
{
    image_discard_temporary();
    int fd = cut_fd;
    if (fd >= 0) {
        /* a worker's write still under way would land after the cut: the
         * writers end first (a write stops at a fatal signal) */
        for (auto &w : writers)
            if (pid_t pid = w) kill(pid, SIGKILL);
        for (auto &w : writers)
            if (pid_t pid = w) waitpid(pid, nullptr, 0);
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
