/* Ending on a stopping signal (signals.h). */
#include "signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "images.h"

static volatile sig_atomic_t say_it = 0;

/* Only calls that are safe in a signal handler: unlink, write, raise. */
static void on_stop(int sig)
{
    image_discard_temporary();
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
