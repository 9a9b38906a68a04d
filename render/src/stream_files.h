/* A raw stream's end that is a regular file: its frames are read and
 * written at their own offsets (pread, pwrite) rather than in order, so
 * that each worker reads its frames and writes its results itself and
 * the command copies none of them. */
#ifndef CHROMASIEVE_RENDER_STREAM_FILES_H
#define CHROMASIEVE_RENDER_STREAM_FILES_H

#include <stddef.h>
#include <sys/types.h>

struct FileEnd {
    int fd = -1;     /* -1: not read or written at offsets (a pipe, a terminal, /dev/null) */
    off_t start = 0; /* the descriptor's offset at the start: the stream's first byte */
    off_t size = 0;  /* the file's size at the start */
};

/* `fd` as a stream to read, when it is a regular file: from its current
 * offset (a parent may have read a header first) to its size. */
FileEnd input_file(int fd);

/* `fd` as a stream to write, when it is a regular file that writes at
 * offsets land in as they would in order: not opened to append (there
 * every write goes to the end), and holding nothing at or after its
 * offset, so that cutting it back to the frames delivered loses nothing
 * that was there before. */
FileEnd output_file(int fd);

/* Whether `fd` is /dev/null, where writing is doing nothing. */
bool is_null_device(int fd);

/* How many bytes of frame `index` (from 0) of `n` bytes the file holds:
 * n, or fewer at its end. */
size_t file_part(const FileEnd &f, long index, size_t n);

/* Whether the file holds more than `frames` frames of `n` bytes. */
bool file_goes_on(const FileEnd &f, long frames, size_t n);

#endif
