/* Image files: the checks that need no image library, and the loading of
 * the image-file module (image_module.h) the first time a file is read
 * or written, so that runs without files never load OpenImageIO. */
#include "image_files.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "image_module.h"
#include "program.h"
#include "quick_png.h"

/* The module, loaded once for the life of the process (never unloaded:
 * the image library's own threads and caches live until exit), or why it
 * could not be. */
static const ImageModule *module;
static std::string module_err;

static void load_module()
{
    void *handle;
    const ImageModule *m =
        (const ImageModule *)load_module_table(IMAGE_MODULE_FILE, IMAGE_MODULE_SYMBOL, &handle, &module_err);
    if (!handle) return;
    if (!m || m->version != IMAGE_MODULE_VERSION || m->picture_size != sizeof(Picture)) {
        module_err = beside_program(IMAGE_MODULE_FILE) + ": not the image module of this build of the command";
        dlclose(handle);
        return;
    }
    module = m;
}

/* The module, or null with *err saying, after `what` ("cannot read
 * shot.png"), that image files cannot be handled. */
static const ImageModule *get_module(const std::string &what, std::string *err)
{
    static std::once_flag once;
    std::call_once(once, load_module);
    if (!module) {
        *err = what + ": cannot load the image module: " + module_err;
        errno = ELIBACC;
    }
    return module;
}

/* The module, for reading a file that is there and is not a folder;
 * else null with *err and errno saying why. */
static const ImageModule *module_to_read(const std::string &path, std::string *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = "cannot read " + path + ": it is a folder, not an image";
        errno = 0;
        return nullptr;
    }
    return get_module("cannot read " + path, err);
}

bool image_read(const std::string &path, PixelPath want, Picture *pic, std::string *err)
{
    const ImageModule *m = module_to_read(path, err);
    if (!m) return false;
    if (m->read(path, want, pic, err)) return true;
    errno = 0;
    return false;
}

bool image_header(const std::string &path, ImageHeader *h, std::string *err)
{
    const ImageModule *m = module_to_read(path, err);
    if (!m) return false;
    if (m->header(path, h, err)) return true;
    errno = 0;
    return false;
}

bool image_is_video(const std::string &path)
{
    static const char *const containers[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".mxf", ".mpg",
                                             ".mpeg", ".ts", ".m2ts", ".wmv", ".flv", ".ogv", ".3gp"};
    std::string ext = file_extension(path);
    for (const char *c : containers)
        if (ext == c) return true;
    ImageHeader h;
    std::string err;
    return image_header(path, &h, &err) && h.movie;
}

bool image_plan(const std::string &path, Depth wanted, Depth *stored, bool *alpha, std::string *err)
{
    const ImageModule *m = get_module("cannot write " + path, err);
    return m && m->plan(path, wanted, stored, alpha, err);
}

bool image_convert(const char *from, const char *to, float *rgba, int sx, int sy, std::string *err)
{
    const ImageModule *m = get_module(std::string("cannot convert colours from ") + from + " to " + to, err);
    if (!m) return false;
    if (m->convert(from, to, rgba, sx, sy, err)) return true;
    errno = 0;
    return false;
}

static std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool image_folder_ok(const std::string &path, std::string *err)
{
    std::string dir = folder_of(path);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        *err = "cannot write " + path + ": folder " + dir + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *err = "cannot write " + path + ": " + dir + " is not a folder";
        return false;
    }
    return true;
}

/* Where a write really goes: an output that is a symbolic link is
 * written through to the file it names (the new file replaces the
 * target, in the target's folder, and the link stays), also when the
 * target does not exist yet. Links of links are followed, up to the
 * system's limit. */
static std::string link_target(const std::string &path)
{
    std::string at = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        char buf[PATH_MAX];
        ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return at;
        std::string to(buf, (size_t)n);
        if (to[0] != '/') {
            size_t slash = at.rfind('/');
            if (slash != std::string::npos) to = at.substr(0, slash + 1) + to;
        }
        at = to;
    }
    return at;
}

/* The temporary file being written, for image_discard_temporary: a fixed
 * buffer that a signal handler may read, set only while the name is whole. */
static char pending_tmp[PATH_MAX + 64];
static volatile sig_atomic_t pending = 0;

void image_discard_temporary(void)
{
    if (pending) unlink(pending_tmp);
}

/* Random bits for names no other process makes: from the system, else
 * from the time and the process's number (never the same twice here). */
static unsigned long long random_bits()
{
    unsigned long long bits;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == (ssize_t)sizeof bits) return bits;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    static unsigned long long drawn;
    return ((unsigned long long)now.tv_sec * 1000000007ull + (unsigned long long)now.tv_nsec) ^
           ((unsigned long long)getpid() << 32) ^ ++drawn * 0x9e3779b97f4a7c15ull;
}

/* Whether `text` is a run's tag as image_run_tag makes it. */
static bool is_tag(const char *text)
{
    size_t n = 0;
    for (; text[n]; n++)
        if (!isxdigit((unsigned char)text[n]) || isupper((unsigned char)text[n])) return false;
    return n == 16;
}

const std::string &image_run_tag()
{
    static const std::string tag = [] {
        const char *given = getenv(IMAGE_RUN_TAG_VARIABLE);
        if (given && is_tag(given)) return std::string(given);
        char buf[17];
        snprintf(buf, sizeof buf, "%016llx", random_bits());
        return std::string(buf);
    }();
    return tag;
}

/* The temporary name a write of `path` by process `pid` of this run
 * starts with and ends with (the serial number goes between), beside the
 * file it replaces. The run's tag keeps apart the processes of the same
 * number in other PID namespaces (containers, Slurm steps) writing into
 * the same folder. */
static void temporary_name(const std::string &target, pid_t pid, std::string *dir, std::string *head,
                           std::string *tail)
{
    size_t slash = target.rfind('/');
    *dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    *head = ".chromasieve-" + image_run_tag() + "-" + std::to_string(pid) + "-";
    *tail = "-" + (slash == std::string::npos ? target : target.substr(slash + 1));
}

void image_discard_left(pid_t pid, const std::string &path)
{
    std::string dir, head, tail;
    temporary_name(link_target(path), pid, &dir, &head, &tail);
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            unlink((dir + name).c_str());
    }
    closedir(d);
}

/* Creates the temporary file of a write to `target` (O_EXCL: nothing
 * there is replaced), under a name no other write uses; one that is
 * there all the same (left by a process long gone) is passed over for
 * the next. Its descriptor, with the name in *tmp and marked for
 * image_discard_temporary, or -1 with errno. */
static int create_temporary(const std::string &target, std::string *tmp)
{
    std::string dir, head, tail;
    temporary_name(target, getpid(), &dir, &head, &tail);
    static unsigned serial;
    for (int tries = 0; tries < 100; tries++) {
        *tmp = dir + head + std::to_string(serial++) + tail;
        if (tmp->size() >= sizeof pending_tmp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(tmp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        /* marked once it is this write's own, so that no signal removes a
         * file another process made */
        memcpy(pending_tmp, tmp->c_str(), tmp->size() + 1);
        pending = 1;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

/* Whether the folder of `target`, where a write of `path` goes, is there
 * (else *err, and errno ENOENT). */
static bool folder_there(const std::string &target, std::string *err)
{
    if (image_folder_ok(target, err)) return true;
    /* a folder that is not there (or not a folder) */
    errno = ENOENT;
    return false;
}

/* Writes `path` into `target` (link_target(path)) through `encode`, which
 * fills the temporary file `tmp` open as `fd` (false with *err naming
 * `path`, errno the system's error number or 0), as image_write says:
 * synced, closed and renamed. */
template <class Encode>
static bool write_replacing(const std::string &path, const std::string &target, std::string *err, Encode encode)
{
    /* a temporary name beside the target, keeping its extension (which
     * names the format), created here so that nothing else is replaced */
    std::string tmp;
    int sys = 0;
    int fd = create_temporary(target, &tmp);
    bool ok = fd >= 0;
    if (!ok) {
        sys = errno;
        *err = "cannot write " + path + ": " + strerror(sys);
    } else {
        try {
            ok = encode(tmp, fd, err);
        } catch (...) {
            /* no memory to encode it: the part written goes, and the
             * command ends as it does when it runs out anywhere */
            close(fd);
            unlink(tmp.c_str());
            pending = 0;
            throw;
        }
        if (!ok) sys = errno;
    }
    /* the file's bytes are on the disk before its name replaces the old
     * file, so that a crash of the machine leaves the old file or the
     * new one, never an empty one; and a failed sync or close (a full
     * disk on a network file system) fails the write */
    if (ok && fsync(fd) != 0) {
        sys = errno;
        *err = "cannot write " + path + ": " + strerror(sys);
        ok = false;
    }
    if (fd >= 0 && close(fd) != 0 && ok) {
        sys = errno;
        *err = "cannot write " + path + ": " + strerror(sys);
        ok = false;
    }
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
        sys = errno;
        *err = "cannot write " + path + ": " + strerror(sys);
        ok = false;
    }
    /* only what this write made is removed */
    if (!ok && fd >= 0) unlink(tmp.c_str());
    pending = 0;
    errno = sys;
    return ok;
}

bool image_write(const std::string &path, const Picture &pic, bool alpha, std::string *err)
{
    std::string target = link_target(path);
    if (!folder_there(target, err)) return false;
    const ImageModule *m = get_module("cannot write " + path, err);
    if (!m) return false;
    return write_replacing(path, target, err, [&](const std::string &tmp, int fd, std::string *why) {
        return m->write(path, tmp, fd, pic, alpha, why);
    });
}

bool image_write_quick(const std::string &path, const Picture &pic, bool alpha, std::string *err)
{
    if (!alpha || !quick_png_takes(path, pic)) return image_write(path, pic, alpha, err);
    std::string target = link_target(path);
    if (!folder_there(target, err)) return false;
    return write_replacing(path, target, err, [&](const std::string &, int fd, std::string *why) {
        std::string reason;
        if (quick_png_write(fd, pic, &reason)) return true;
        int sys = errno;
        *why = "cannot write " + path + ": " + reason;
        errno = sys;
        return false;
    });
}
