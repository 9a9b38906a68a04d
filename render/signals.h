/* Ending on a stopping signal (SIGINT from a terminal's Ctrl-C, SIGTERM
 * from `timeout` or a service manager, SIGHUP when the terminal goes):
 * the file being written is removed, and the process ends by the same
 * signal, so that whoever started it sees why it ended. Frames already
 * written stay: each is whole, renamed into place only when complete.
 * Worker processes end with the process that started them (workers.h). */
#ifndef CHROMASIEVE_RENDER_SIGNALS_H
#define CHROMASIEVE_RENDER_SIGNALS_H

#include <stddef.h>

/* Installs the handlers. The command (`say` true) also says, on one line,
 * which signal stopped it; its workers end silently. */
void stop_on_signals(bool say);

/* A raw stream's output file (stream_files.h), written in frame order by
 * one thread of this process through write_before_cut: on a stopping
 * signal it is cut back to `at` bytes, the frames delivered so far, so
 * that what stays is the stream's first frames, whole, and no part of the
 * frame being written. `fd` -1: no such file. */
void stop_cuts_output(int fd, long long at);

/* Writes n bytes to that file (write_all), in steps the stop waits for:
 * the handler cuts the file only between two steps, and no step starts
 * after it, so nothing lands beyond the cut. Called only on the thread
 * that writes the file, which has called block_stop_signals first (the
 * handler, running there, would wait for itself). */
bool write_before_cut(int fd, const void *buf, size_t n);

/* The calling thread never takes a stopping signal: another thread's
 * handler does. */
void block_stop_signals();

#endif
