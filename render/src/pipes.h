/* Whole reads and writes on descriptors: the pipes between the command
 * and its workers, and the raw stream. Each retries after a signal. */
#ifndef CHROMASIEVE_RENDER_PIPES_H
#define CHROMASIEVE_RENDER_PIPES_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

/* Writes all n bytes; false on an error. */
bool write_all(int fd, const void *buf, size_t n);

/* Reads n bytes; returns the count read, less than n only at end of file
 * or on an error. */
size_t read_full(int fd, void *buf, size_t n);

/* read_full at an offset of a file, which it leaves where it was. */
size_t pread_full(int fd, void *buf, size_t n, off_t at);

/* read_full that gives up (returning what it has, with *cancelled set)
 * as soon as `cancel` becomes readable, so that a
 * reader waiting on a quiet standard input never holds up the end. */
size_t read_full_or_cancel(int fd, void *buf, size_t n, int cancel, bool *cancelled);

/* Enlarges the pipe at `fd` to the system's largest pipe buffer
 * (/proc/sys/fs/pipe-max-size), or to the largest power-of-two share of
 * it the system allows, so that a frame crosses it in a few large steps
 * instead of many 64 KiB ones. Does nothing when `fd` is not a pipe or
 * the pipe cannot grow. */
void enlarge_pipe(int fd);

/* A string as its length (8 bytes) and its bytes; false on an error or,
 * reading, on a short or oversized string. */
bool write_string(int fd, const std::string &s);
bool read_string(int fd, std::string *s);

#endif
