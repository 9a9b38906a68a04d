/* Stream ends that are regular files (stream_files.h). */
#include "stream_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Each maker records offset and size once; file_part and file_goes_on compute from that record
// alone, so later growth or shrinkage of the file does not change their answers.
FileEnd input_file(int fd)
{
    FileEnd f;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return f;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return f;
    f.fd = fd, f.start = at, f.size = st.st_size;
    return f;
}

FileEnd output_file(int fd)
{
    FileEnd f;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return f;
    off_t at = lseek(fd, 0, SEEK_CUR);
    // Size equal to the offset passes: at offset 100, a file of 100 bytes qualifies and one of 101
    // does not.
    if (at < 0 || st.st_size > at) return f;
    f.fd = fd, f.start = at, f.size = st.st_size;
    return f;
}

bool is_null_device(int fd)
{
    struct stat st, null;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

size_t file_part(const FileEnd &f, long index, size_t n)
{
    off_t at = f.start + (off_t)index * (off_t)n;
    if (f.size <= at) return 0;
    // With start 10, size 35 and n 10, frame 2 begins at 30 and has 5 bytes.
    return f.size - at < (off_t)n ? (size_t)(f.size - at) : n;
}

bool file_goes_on(const FileEnd &f, long frames, size_t n)
{
    return f.size - f.start > (off_t)frames * (off_t)n;
}
