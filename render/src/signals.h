/* Ending on a stopping signal (SIGINT from a terminal's Ctrl-C, SIGTERM
 * from `timeout` or a service manager, SIGHUP when the terminal goes):
 * the file being written is removed, and the process ends by the same
 * signal, so that whoever started it sees why it ended. Frames already
 * written stay: each is whole, renamed into place only when complete.
 * Worker processes end with the process that started them (workers.h). */
#ifndef CHROMASIEVE_RENDER_SIGNALS_H
#define CHROMASIEVE_RENDER_SIGNALS_H

#include <sys/types.h>

/* Installs the handlers. The command (`say` true) also says, on one line,
 * which signal stopped it; its workers end silently. */
void stop_on_signals(bool say);

/* A raw stream's output file that workers write at each frame's offset
 * (stream_files.h), so that a later frame may land before an earlier one:
 * on a stopping signal it is cut back to `at` bytes, the frames delivered
 * so far, and what stays is the stream's first frames, whole, as if it
 * had been written in order. `fd` -1: no such file. */
void stop_cuts_output(int fd, long long at);

/* A worker process that writes that file (`writing` true from its start,
 * false once it has been waited for): on a stopping signal it is ended,
 * and waited for, before the file is cut, so that no frame it was still
 * writing lands after the cut. */
void stop_waits_for_writer(pid_t pid, bool writing);

#endif
