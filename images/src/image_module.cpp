/* The image-file module: files through OpenImageIO, expanded to RGBA.
 * Built as chromasieve_images.so and loaded by the command on first use
 * (image_module.h). The command has already checked that a file to read
 * is there and not a folder; it creates, syncs and renames the files
 * written, and the module only fills them. */
#include "image_module.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "colour_convert.h"
#include "frame_limit.h"

using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

/* Some format libraries print their own complaints on the standard
 * error: libpng says "libpng error: ..." on every damaged file it reads,
 * libjpeg what made it give up. They print through the C library's
 * stream `stderr`, which this module replaces, once, by one that passes
 * everything on to descriptor 2 unchanged, except on a thread that is
 * capturing: there it goes to that thread's CapturedStderr, so that what
 * was said can become part of the one-line message of the call that made
 * the library say it. A read and a write may so run at once on two
 * threads (the command writes one frame while it keys the next), each
 * taking its own messages and nobody else's, while what the command
 * itself prints meanwhile reaches the terminal as before. The image
 * library's own errors are per thread and per file already. */
struct CapturedStderr;
static thread_local CapturedStderr *capturing = nullptr;

struct CapturedStderr {
    std::string said;      /* what was printed, the first 4 KiB of it */
    CapturedStderr *outer; /* a capture this one is inside of, or null */
    CapturedStderr() : outer(capturing) { capturing = this; }
    /* What was printed so far, on one line (empty when nothing). */
    std::string text() const
    {
        std::string s = said;
        for (char &c : s)
            if (c == '\n' || c == '\r') c = ' ';
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    /* Stops capturing: what this thread prints goes out again. */
    void restore()
    {
        if (capturing == this) capturing = outer;
    }
    ~CapturedStderr() { restore(); }
};

/* The replacement stream's writes: into the thread's capture, else all of
 * it to descriptor 2, as the stream it replaces would have written it. */
static ssize_t stderr_write(void *, const char *buf, size_t n)
{
    if (CapturedStderr *c = capturing) {
        if (c->said.size() < 4096) c->said.append(buf, std::min(n, 4096 - c->said.size()));
        return (ssize_t)n;
    }
    for (size_t done = 0; done < n;) {
        ssize_t w = write(2, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done ? (ssize_t)done : -1;
        done += (size_t)w;
    }
    return (ssize_t)n;
}

/* Puts the replacement in place of `stderr`, unbuffered as it is. When
 * it cannot be made, the libraries' messages simply reach the terminal. */
static void route_stderr()
{
    cookie_io_functions_t io = {nullptr, stderr_write, nullptr, nullptr};
    FILE *f = fopencookie(nullptr, "w", io);
    if (!f) return;
    setvbuf(f, nullptr, _IONBF, 0);
    fflush(stderr);
    stderr = f;
}

/* The image library's message, else what a format library printed. */
static std::string reason(const std::string &library_error, const CapturedStderr &captured)
{
    std::string why = library_error;
    for (char &c : why)
        if (c == '\n' || c == '\r') c = ' ';
    while (!why.empty() && why.back() == ' ') why.pop_back();
    if (why.empty()) why = captured.text();
    return why.empty() ? "unknown error" : why;
}

/* Some format libraries end the process on an error they cannot recover
 * from (libjpeg calls exit). Should that happen while the module works,
 * this handler, run by exit, puts the standard error back, says which
 * file and why, and removes the temporary file, so no run ends without
 * a word or leaves a part-written file behind. */
struct Busy {
    const char *what = nullptr; /* "cannot write out.jpg", while working */
    const char *tmp = nullptr;  /* the temporary file being written, or null */
    CapturedStderr *captured = nullptr;
};
/* per thread: exit runs its handlers on the thread that called it */
static thread_local Busy busy;

static void library_ended_process()
{
    if (!busy.what) return;
    std::string said = busy.captured ? busy.captured->text() : "";
    if (busy.captured) busy.captured->restore();
    if (busy.tmp) unlink(busy.tmp);
    fprintf(stderr, "chromasieve: %s: the image library ended the process%s%s\n", busy.what,
            said.empty() ? "" : ": ", said.c_str());
    /* ended here, with the library's status: the process's other threads
     * may still be working, and must not meet its objects destroyed */
    fflush(stdout);
    _exit(EXIT_FAILURE);
}

/* Marks the module busy for the life of a read or write. */
struct BusyScope {
    std::string what;
    BusyScope(std::string w, const char *tmp, CapturedStderr *captured) : what(std::move(w))
    {
        static bool registered = atexit(library_ended_process) == 0;
        (void)registered;
        busy.what = what.c_str(), busy.tmp = tmp, busy.captured = captured;
    }
    ~BusyScope() { busy = Busy(); }
};

/* Where RGBA comes from in a file's channels: three colour channels, or
 * one grey channel for all three, and alpha only from the channel the
 * file declares as alpha (-1: none, opaque). */
struct ChannelMap {
    int colour[3] = {0, 0, 0};
    int alpha = -1;
};

/* The channel a header declares as alpha, or -1. */
static int declared_alpha(const ImageSpec &h)
{
    return h.alpha_channel >= 0 && h.alpha_channel < h.nchannels ? h.alpha_channel : -1;
}

/* The map for a file's header; the names of the channels it leaves out
 * (depth, object ids, a second layer) go to *left_out. */
static ChannelMap channel_map(const ImageSpec &h, std::string *left_out)
{
    ChannelMap m;
    m.alpha = declared_alpha(h);
    std::vector<int> others;
    for (int c = 0; c < h.nchannels; c++)
        if (c != m.alpha) others.push_back(c);
    size_t ncolour = others.size() >= 3 ? 3 : others.empty() ? 0 : 1;
    for (int i = 0; i < 3; i++) m.colour[i] = ncolour == 3 ? others[i] : ncolour ? others[0] : 0;
    left_out->clear();
    for (size_t i = ncolour; i < others.size(); i++) {
        int c = others[i];
        std::string name = c < (int)h.channelnames.size() && !h.channelnames[c].empty() ? h.channelnames[c]
                                                                                         : "#" + std::to_string(c);
        *left_out += (left_out->empty() ? "" : ", ") + name;
    }
    return m;
}

/* Copies nch channels per pixel into RGBA as the map says; without alpha
 * the picture is `opaque` (255 or 1.0). */
template <class T>
static void expand_rgba(const std::vector<T> &src, int nch, const ChannelMap &m, size_t npix, T opaque,
                        std::vector<T> *dst)
{
    dst->assign(4 * npix, T(0));
    for (size_t i = 0; i < npix; i++) {
        const T *s = src.data() + i * nch;
        T *d = dst->data() + 4 * i;
        d[0] = s[m.colour[0]], d[1] = s[m.colour[1]], d[2] = s[m.colour[2]];
        d[3] = m.alpha >= 0 ? s[m.alpha] : opaque;
    }
}

static Depth depth_of(TypeDesc t)
{
    switch (t.basetype) {
    case TypeDesc::UINT8:
    case TypeDesc::INT8: return DEPTH_8;
    case TypeDesc::UINT16:
    case TypeDesc::INT16: return DEPTH_16;
    case TypeDesc::HALF: return DEPTH_HALF;
    default: return DEPTH_FLOAT;
    }
}

static TypeDesc type_of(Depth d)
{
    switch (d) {
    case DEPTH_8: return TypeDesc::UINT8;
    case DEPTH_16: return TypeDesc::UINT16;
    case DEPTH_HALF: return TypeDesc::HALF;
    default: return TypeDesc::FLOAT;
    }
}

/* Opens a file and reads the header of its first image, which must have
 * a usable size; null, with *err, when it cannot. */
static std::unique_ptr<ImageInput> open_first(const std::string &path, const CapturedStderr &captured,
                                              ImageSpec *header, std::string *err)
{
    /* colours exactly as stored: the image library would otherwise
     * premultiply them by alpha on reading */
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = ImageInput::open(path, &config);
    if (!in) {
        *err = "cannot read " + path + ": " + reason(OIIO::geterror(), captured);
        return nullptr;
    }
    if (!in->seek_subimage(0, 0, *header)) {
        *err = "cannot read " + path + ": " + reason(in->geterror(), captured);
        return nullptr;
    }
    int nch = header->nchannels, sx = header->width, sy = header->height;
    if (nch < 1 || !frame_size_ok(sx, sy)) {
        *err = "cannot read " + path + ": unusable size " + std::to_string(sx) + "x" + std::to_string(sy) + "x" +
               std::to_string(nch);
        return nullptr;
    }
    return in;
}

/* Whether a file of this header is read as floats: PATH_AUTO takes
 * bytes for 8-bit files and floats for everything else. */
static bool takes_floats(PixelPath want, const ImageSpec &h)
{
    return want == PATH_FLOATS || (want == PATH_AUTO && h.format.basetype != TypeDesc::UINT8);
}

static bool module_header(const std::string &path, ImageHeader *h, std::string *err)
{
    CapturedStderr captured;
    BusyScope working("cannot read " + path, nullptr, &captured);
    ImageSpec header;
    auto in = open_first(path, captured, &header, err);
    if (!in) return false;
    h->sx = header.width, h->sy = header.height, h->channels = header.nchannels;
    h->alpha = declared_alpha(header);
    h->depth = depth_of(header.format);
    h->floats = takes_floats(PATH_AUTO, header);
    /* the image library's movie readers (FFmpeg's, an animated GIF's) say so */
    h->movie = header.get_int_attribute("oiio:Movie", 0) != 0 || strncmp(in->format_name(), "FFmpeg", 6) == 0;
    in->close();
    return true;
}

static bool module_read(const std::string &path, PixelPath want, Picture *pic, std::string *err)
{
    CapturedStderr captured;
    BusyScope working("cannot read " + path, nullptr, &captured);
    /* the header of the file's first image, the one read below */
    ImageSpec header;
    auto in = open_first(path, captured, &header, err);
    if (!in) return false;
    int nch = header.nchannels, sx = header.width, sy = header.height;
    /* alpha only where the file says so: a fourth channel may be depth */
    ChannelMap map = channel_map(header, &pic->left_out);
    bool isfloat = takes_floats(want, header);
    size_t npix = (size_t)sx * sy;
    pic->sx = sx, pic->sy = sy, pic->isfloat = isfloat, pic->depth = depth_of(header.format);
    /* RGBA as it is (the usual case) goes straight into the picture,
     * whose memory may be left from the frame before */
    bool direct = nch == 4 && map.alpha == 3 && map.colour[0] == 0 && map.colour[1] == 1 && map.colour[2] == 2;
    bool ok;
    if (isfloat) {
        std::vector<float> raw(direct ? 0 : npix * nch);
        if (direct) pic->floats.resize(4 * npix);
        ok = in->read_image(0, 0, 0, nch, TypeDesc::FLOAT, direct ? pic->floats.data() : raw.data());
        if (ok && !direct) expand_rgba(raw, nch, map, npix, 1.0f, &pic->floats);
        pic->bytes.clear();
    } else {
        std::vector<unsigned char> raw(direct ? 0 : npix * nch);
        if (direct) pic->bytes.resize(4 * npix);
        ok = in->read_image(0, 0, 0, nch, TypeDesc::UINT8, direct ? pic->bytes.data() : raw.data());
        if (ok && !direct) expand_rgba(raw, nch, map, npix, (unsigned char)255, &pic->bytes);
        pic->floats.clear();
    }
    if (!ok) {
        *err = "cannot read " + path + ": " + reason(in->geterror(), captured);
        return false;
    }
    in->close();
    return true;
}

/* The image library's output into the command's temporary file. Every
 * write is checked; after the first failure nothing more is written, but
 * the format library is told all went well, so that it finishes in its
 * own way (some end the process on a failed write) and the failure is
 * reported once, from here, with the system's reason. */
class FdOutput : public OIIO::Filesystem::IOProxy {
public:
    FdOutput(const std::string &name, int fd) : IOProxy(name, Write), fd_(fd) {}
    const char *proxytype() const override { return "chromasieve-file"; }
    size_t write(const void *buf, size_t n) override
    {
        n = pwrite(buf, n, m_pos);
        m_pos += (int64_t)n;
        return n;
    }
    size_t pwrite(const void *buf, size_t n, int64_t at) override
    {
        const char *p = (const char *)buf;
        for (size_t done = 0; done < n && !errno_;) {
            ssize_t w = ::pwrite(fd_, p + done, n - done, (off_t)(at + (int64_t)done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) errno_ = w < 0 ? errno : ENOSPC;
            else done += (size_t)w;
        }
        if ((size_t)at + n > end_) end_ = (size_t)at + n;
        return n;
    }
    size_t read(void *buf, size_t n) override
    {
        n = pread(buf, n, m_pos);
        m_pos += (int64_t)n;
        return n;
    }
    size_t pread(void *buf, size_t n, int64_t at) override
    {
        ssize_t r = ::pread(fd_, buf, n, (off_t)at);
        return r > 0 ? (size_t)r : 0;
    }
    size_t size() const override { return end_; }
    /* 0, or the error number of the first write that failed */
    int failure() const { return errno_; }

private:
    int fd_;
    int errno_ = 0;
    size_t end_ = 0;
};

/* For the few formats whose writers open their file themselves (and do
 * not all check their writes; some seek past what failed and leave holes
 * that read as black): they write into an in-memory file, which is then
 * copied into the temporary file with every write checked. */
static bool copy_checked(int from, FdOutput *to, std::string *why)
{
    char buf[1 << 16];
    int64_t at = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf, sizeof buf, (off_t)at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            return false;
        }
        if (n == 0) break;
        to->pwrite(buf, (size_t)n, at);
        at += n;
    }
    if (to->failure()) *why = strerror(to->failure());
    return !to->failure();
}

static bool module_write(const std::string &path, const std::string &tmp, int fd, const Picture &pic, bool alpha,
                         std::string *err)
{
    CapturedStderr captured;
    BusyScope working("cannot write " + path, tmp.c_str(), &captured);
    auto out = ImageOutput::create(path);
    if (!out) {
        *err = "cannot write " + path + ": " + reason(OIIO::geterror(), captured);
        errno = 0;
        return false;
    }
    /* formats without alpha (JPEG) get the composite's colour only */
    int nch = alpha && out->supports("alpha") ? 4 : 3;
    /* the picture's own type, stored as deep as planned */
    TypeDesc type = pic.isfloat ? TypeDesc::FLOAT : TypeDesc::UINT8;
    ImageSpec header(pic.sx, pic.sy, nch, pic.depth == DEPTH_NONE ? type : type_of(pic.depth));
    if (nch == 4) header.alpha_channel = 3;
    /* the colours stored as they are: straight, or associated where a TIFF
     * declares so (its writer then marks the alpha associated; the other
     * formats' writers would divide colour by alpha, or have one convention) */
    if (!pic.associated || strcmp(out->format_name(), "tiff") != 0) header.attribute("oiio:UnassociatedAlpha", 1);

    /* through our own checked writes where the format allows, else into
     * memory and copied */
    bool proxied = out->supports("ioproxy");
    FdOutput proxy(tmp, fd);
    int memfd = -1;
    std::string name = tmp;
    if (proxied) {
        out->set_ioproxy(&proxy);
    } else {
        memfd = memfd_create("chromasieve-image", MFD_CLOEXEC);
        if (memfd < 0) {
            *err = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        name = "/proc/self/fd/" + std::to_string(memfd);
    }
    const void *data = pic.isfloat ? (const void *)pic.floats.data() : (const void *)pic.bytes.data();
    OIIO::stride_t xstride = 4 * (OIIO::stride_t)type.size();
    bool ok = out->open(name, header) && out->write_image(type, data, xstride);
    ok = out->close() && ok;
    std::string why;
    if (!ok) why = reason(out->geterror(), captured);
    else if (proxied && proxy.failure()) why = strerror(proxy.failure());
    else if (!proxied) copy_checked(memfd, &proxy, &why);
    if (memfd >= 0) close(memfd);
    if (!why.empty()) {
        *err = "cannot write " + path + ": " + why;
        errno = proxy.failure();
        return false;
    }
    return true;
}

/* What a format's writer stores when asked for a depth: it writes a
 * one-pixel image into memory, and the format's reader says what it made
 * of the request (PNG keeps 8 and 16 bits and turns floats into 8;
 * OpenEXR keeps half and float and turns integers into half; JPEG keeps
 * 8 bits only). */
static bool stored_for(const std::string &path, Depth asked, Depth *stored, bool *alpha, std::string *why)
{
    CapturedStderr captured;
    auto out = ImageOutput::create(path);
    if (!out) {
        *why = reason(OIIO::geterror(), captured);
        return false;
    }
    *alpha = out->supports("alpha");
    int memfd = memfd_create("chromasieve-probe", MFD_CLOEXEC);
    if (memfd < 0) {
        *why = strerror(errno);
        return false;
    }
    /* as many channels as a write would give it: a format without alpha
     * (PNM) refuses a fourth */
    int nch = *alpha ? 4 : 3;
    ImageSpec header(1, 1, nch, type_of(asked));
    if (nch == 4) header.alpha_channel = 3;
    std::vector<float> pixel(nch, 0.0f);
    const std::string memory = "/proc/self/fd/" + std::to_string(memfd);
    bool ok = out->open(memory, header) && out->write_image(TypeDesc::FLOAT, pixel.data());
    ok = out->close() && ok;
    if (!ok) {
        *why = reason(out->geterror(), captured);
        close(memfd);
        return false;
    }
    /* the depth of the image as it was written, from its own header, read
     * by the format's reader */
    auto in = ImageInput::create(out->format_name());
    ImageSpec written;
    ok = in && in->open(memory, written);
    if (ok) *stored = depth_of(written.format);
    else *why = reason(in ? in->geterror() : OIIO::geterror(), captured);
    if (in) in->close();
    close(memfd);
    return ok;
}

/* A plan as module_plan makes it, for an extension and a wanted depth. */
struct Plan {
    Depth stored;
    bool alpha;
};

static bool plan_for(const std::string &path, Depth wanted, Depth *stored, bool *alpha, std::string *err)
{
    /* the wanted depth, else the deeper ones, else the deepest there is */
    static const Depth order[] = {DEPTH_8, DEPTH_16, DEPTH_HALF, DEPTH_FLOAT};
    if (wanted == DEPTH_NONE) wanted = DEPTH_8;
    Depth best = DEPTH_NONE;
    std::string why;
    for (int pass = 0; pass < 2; pass++)
        for (Depth d : order) {
            if (pass == 0 && d < wanted) continue;
            Depth got;
            if (!stored_for(path, d, &got, alpha, &why)) {
                *err = "cannot write " + path + ": " + why;
                return false;
            }
            if (pass == 0 && depth_holds(got, wanted)) {
                *stored = got;
                return true;
            }
            if (got > best) best = got;
        }
    *stored = best;
    return true;
}

/* Plans are made once per process for each extension and depth: every
 * frame of a sequence asks again. */
static bool module_plan(const std::string &path, Depth wanted, Depth *stored, bool *alpha, std::string *err)
{
    static std::mutex lock;
    static std::map<std::pair<std::string, int>, Plan> made;
    std::string ext = file_extension(path);
    std::lock_guard<std::mutex> hold(lock);
    auto key = std::make_pair(ext, (int)wanted);
    auto at = made.find(key);
    if (at == made.end()) {
        Plan p;
        if (!plan_for(path, wanted, &p.stored, &p.alpha, err)) return false;
        at = made.emplace(key, p).first;
    }
    *stored = at->second.stored, *alpha = at->second.alpha;
    return true;
}

/* The command keys frames in worker processes, each on its own core,
 * each reading one frame while a thread of its own writes the one before,
 * so every call of the image library works on its caller's thread: its
 * own pool of a thread per core, started for every conversion between
 * the file's type and ours, costs each worker far more in waking and
 * waiting (futex calls, context switches) than it saves; a 16-bit PNG
 * sequence ran four times slower with it (docs/performance.md). */
static void one_thread()
{
    OIIO::attribute("threads", 1);
    /* -1: OpenEXR without a pool at all (1 would still start one thread
     * beside the caller, alive until exit) */
    OIIO::attribute("exr_threads", -1);
}

/* OpenEXR files are read through OpenEXR's core library, which checks
 * each size a header gives against the file: the older reader believes
 * them, so a file of a few hundred bytes whose header says a text
 * attribute is 1.7 GB long made it reserve and fill that much before it
 * found the file's end. */
static void checked_exr_headers() { OIIO::attribute("openexr:core", 1); }

extern "C" __attribute__((visibility("default"))) const ImageModule *chromasieve_image_module(void)
{
    static const bool configured = (one_thread(), checked_exr_headers(), route_stderr(), true);
    (void)configured;
    static const ImageModule table = {IMAGE_MODULE_VERSION, (unsigned)sizeof(Picture), module_read, module_write,
                                        module_header, module_plan, module_convert};
    return &table;
}
