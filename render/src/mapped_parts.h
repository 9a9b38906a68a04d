/* A stream frame's part taken from a regular file by mapping the file's
 * pages rather than copying them into a frame buffer: the keying reads
 * the page cache itself, and a worker keying a file spends no time on
 * the copy (about a tenth of a 1080p frame's work).
 *
 * A mapped page that the file no longer holds when it is read (the file
 * shrank after the part was mapped) would end the process with SIGBUS.
 * While parts are watched (watch_parts), such a page reads as zeros
 * instead, and lost_part() says afterwards which part lost one, so that
 * the frame fails as a short read of it would. A SIGBUS anywhere else
 * ends the process as before. */
#pragma once

#include <stddef.h>

struct MappedPart {
    unsigned char *map = nullptr; /* from the page boundary at or before the part */
    size_t len = 0;
    size_t skip = 0; /* where the part starts in the mapping */
};

/* Maps the `n` bytes at offset `at` of `fd`, privately (writes to them stay
 * in this process); false, with nothing mapped, when the file does not
 * hold them all or cannot be mapped: the caller reads the part instead,
 * and finds out why. */
bool map_part(int fd, long long at, size_t n, MappedPart *m);
void unmap_part(MappedPart *m);
inline unsigned char *part_bytes(const MappedPart &m) { return m.map + m.skip; }

/* Watches the mapped parts `a` and `b` (either unmapped or null: not
 * watched) until lost_part(), on the one thread that reads them. */
void watch_parts(const MappedPart *a, const MappedPart *b);
/* Ends the watch: 0 when a page of `a` was gone, 1 for `b`, -1 when both
 * were whole. */
int lost_part();
