/* A raw stream's end that is a regular file. An input's frames are read
 * at their own offsets (mapped, or with pread) rather than in order, so
 * that each worker reads its frames itself and the command copies none
 * of them. An output is written in order as any stream is, but can be
 * cut back to the whole frames delivered when a write fails or a
 * stopping signal comes. */
#ifndef CHROMASIEVE_RENDER_STREAM_FILES_H
#define CHROMASIEVE_RENDER_STREAM_FILES_H

#include <stddef.h>
#include <sys/types.h>

struct FileEnd {
    int fd = -1;     /* -1: not such a file (a pipe, a terminal, /dev/null) */
    off_t start = 0; /* the descriptor's offset at the start: the stream's first byte */
    off_t size = 0;  /* the file's size at the start */
};

/* `fd` as a stream to read, when it is a regular file: from its current
 * offset (a parent may have read a header first) to its size. */
FileEnd input_file(int fd);

/* `fd` as a stream to write, when it is a regular file that can be cut
 * back: not opened to append (there others may write at its end too),
 * and holding nothing at or after its offset, so that cutting it back to
 * the frames delivered loses nothing that was there before. */
FileEnd output_file(int fd);

/* Whether `fd` is /dev/null, where writing is doing nothing. */
bool is_null_device(int fd);

/* How many bytes of frame `index` (from 0) of `n` bytes the file holds:
 * n, or fewer at its end. */
size_t file_part(const FileEnd &f, long index, size_t n);

/* Whether the file holds more than `frames` frames of `n` bytes. */
bool file_goes_on(const FileEnd &f, long frames, size_t n);

#endif
