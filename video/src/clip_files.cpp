/* Clips (clip_files.h): the checks that need no video library, and the
 * loading of the video module (clip_module.h) the first time a clip is
 * opened, so that runs without clips never load FFmpeg. */
#include "clip_files.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "clip_module.h"
#include "images/images.h"

static const ClipModule *module;
static std::string module_err;

static void load_module()
{
    void *handle;
    const ClipModule *m =
        (const ClipModule *)load_module_table(CLIP_MODULE_FILE, CLIP_MODULE_SYMBOL, &handle, &module_err);
    if (!handle) return;
    if (!m || m->version != CLIP_MODULE_VERSION || m->info_size != sizeof(ClipInfo) ||
        m->output_size != sizeof(ClipOutput)) {
        module_err = beside_program(CLIP_MODULE_FILE) + ": not the video module of this build of the command";
        dlclose(handle);
        return;
    }
    module = m;
}

/* The module, or null with *err saying, after `what` ("cannot read
 * clip.mp4"), that clips cannot be handled. */
static const ClipModule *get_module(const std::string &what, std::string *err)
{
    static std::once_flag once;
    std::call_once(once, load_module);
    if (!module) {
        *err = what + ": cannot load the video module: " + module_err;
        errno = ELIBACC;
    }
    return module;
}

bool clip_name(const std::string &path)
{
    static const char *const containers[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".mxf", ".mpg",
                                             ".mpeg", ".ts", ".m2ts", ".wmv", ".flv", ".ogv", ".3gp", ".nut"};
    std::string ext = file_extension(path);
    for (const char *c : containers)
        if (ext == c) return true;
    return false;
}

/* The module for reading a clip that is there and is not a folder. */
static const ClipModule *module_to_read(const std::string &path, std::string *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = "cannot read " + path + ": it is a folder, not a clip";
        return nullptr;
    }
    return get_module("cannot read " + path, err);
}

bool clip_probe(const std::string &path, ClipInfo *info, std::string *err)
{
    const ClipModule *m = module_to_read(path, err);
    return m && m->probe(path, info, err);
}

ClipReader *clip_open(const std::string &path, bool floats, std::string *err)
{
    const ClipModule *m = module_to_read(path, err);
    return m ? m->open(path, floats, err) : nullptr;
}

int clip_read(ClipReader *r, void *rgba, long long *pts, std::string *err) { return module->read(r, rgba, pts, err); }

bool clip_skip(ClipReader *r, long n, std::string *err) { return module->skip(r, n, err); }

void clip_close(ClipReader *r)
{
    if (r) module->close(r);
}

bool clip_picture(const std::string &path, long frame, PixelPath want, Picture *pic, std::string *err)
{
    ClipInfo info;
    if (!clip_probe(path, &info, err)) return false;
    bool floats = want == PATH_FLOATS || (want == PATH_AUTO && info.bits > 8);
    ClipReader *r = clip_open(path, floats, err);
    if (!r) return false;
    size_t n = (size_t)4 * info.sx * info.sy;
    pic->sx = info.sx, pic->sy = info.sy, pic->isfloat = floats;
    pic->depth = !floats ? DEPTH_8 : info.bits > 8 ? DEPTH_16 : DEPTH_FLOAT;
    pic->left_out.clear();
    if (floats) pic->floats.assign(n, 0.0f), pic->bytes.clear();
    else pic->bytes.assign(n, 0), pic->floats.clear();
    long long t;
    int got = clip_skip(r, frame - 1, err) ? clip_read(r, floats ? (void *)pic->floats.data() : pic->bytes.data(), &t, err) : -1;
    clip_close(r);
    if (got == 0)
        *err = "cannot read frame " + std::to_string(frame) + " of " + path + ": it holds " +
               (info.frames ? std::to_string(info.frames) + " frames" : "fewer frames");
    return got > 0;
}

bool clip_plan(const ClipOutput &out, ClipPlan *plan, std::string *err)
{
    const ClipModule *m = get_module("cannot write " + out.path, err);
    return m && m->plan(out, plan, err);
}

/* The temporary file of the clip being written, for
 * clip_discard_temporary: a fixed buffer a signal handler may read, set
 * only while the name is whole. */
static char pending_tmp[PATH_MAX + 64];
static volatile sig_atomic_t pending = 0;

void clip_discard_temporary(void)
{
    if (pending) unlink(pending_tmp);
}

/* A writer and where it writes. */
struct ClipWriter {
    const ClipModule *m = nullptr;
    ClipWriter *inner = nullptr; /* the module's own writer */
    std::string path, tmp;
    int fd = -1;                 /* the temporary file, open for the module's writes */
};

ClipWriter *clip_create(const ClipOutput &out, std::string *notes, std::string *err)
{
    if (!image_folder_ok(out.path, err)) return nullptr;
    const ClipModule *m = get_module("cannot write " + out.path, err);
    if (!m) return nullptr;
    /* beside the clip, keeping its extension (which names the container),
     * with the run's tag and this process's number: no other write uses it */
    size_t slash = out.path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : out.path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
    std::string tmp = dir + ".chromasieve-" + image_run_tag() + "-" + std::to_string(getpid()) + "-clip-" + base;
    if (tmp.size() >= sizeof pending_tmp) {
        *err = "cannot write " + out.path + ": " + strerror(ENAMETOOLONG);
        return nullptr;
    }
    /* the name is set for the signal handler before the file is made, so
     * that a stop that comes as it appears removes it too (the name is
     * this process's own) */
    memcpy(pending_tmp, tmp.c_str(), tmp.size() + 1);
    pending = 1;
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        pending = 0;
        *err = "cannot write " + out.path + ": " + strerror(errno);
        return nullptr;
    }
    /* the module writes the file through this descriptor's own name, not
     * the temporary one: a stop that removes that name while the module
     * is opening its file cannot have it made again */
    ClipWriter *inner = m->create(out, "/proc/self/fd/" + std::to_string(fd), notes, err);
    if (!inner) {
        close(fd);
        unlink(tmp.c_str());
        pending = 0;
        return nullptr;
    }
    ClipWriter *w = new ClipWriter;
    w->m = m, w->inner = inner, w->path = out.path, w->tmp = tmp, w->fd = fd;
    return w;
}

bool clip_write(ClipWriter *w, const void *rgba, long long pts, std::string *err)
{
    return w->m->write(w->inner, rgba, pts, err);
}

bool clip_finish(ClipWriter *w, std::string *err)
{
    bool ok = w->m->finish(w->inner, err);
    /* the clip's bytes are on the disk before its name replaces the old file */
    if (ok && fsync(w->fd) != 0) {
        *err = "cannot write " + w->path + ": " + strerror(errno);
        ok = false;
    }
    close(w->fd);
    if (ok && rename(w->tmp.c_str(), w->path.c_str()) != 0) {
        *err = "cannot write " + w->path + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) unlink(w->tmp.c_str());
    pending = 0;
    delete w;
    return ok;
}

void clip_abandon(ClipWriter *w)
{
    if (!w) return;
    w->m->abandon(w->inner);
    close(w->fd);
    unlink(w->tmp.c_str());
    pending = 0;
    delete w;
}
