/* The image-file module: files through OpenImageIO, expanded to RGBA.
 * Built as chromasieve_images.so and loaded by the command on first use
 * (image_module.h). The command has already checked that a file to read
 * is there and not a folder, and that the folder of a file to write is. */
#include "image_module.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

/* The image library's messages can run over several lines; ours are one. */
static std::string one_line(std::string s)
{
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s.empty() ? "unknown error" : s;
}

/* Some format libraries (libpng) print their own complaints on the
 * standard error; the image library hands us the same text as its error,
 * so while it works the standard error is set aside and dropped. */
struct QuietStderr {
    int saved = -1;
    QuietStderr()
    {
        fflush(stderr);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull < 0) return;
        saved = dup(2);
        dup2(devnull, 2);
        close(devnull);
    }
    ~QuietStderr()
    {
        if (saved < 0) return;
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

/* Copies nch channels per pixel into RGBA: grey fills R, G and B, and a
 * missing alpha is `opaque` (255 or 1.0). */
template <class T>
static void expand_rgba(const std::vector<T> &src, int nch, int alpha, size_t npix, T opaque, std::vector<T> *dst)
{
    dst->assign(4 * npix, T(0));
    for (size_t i = 0; i < npix; i++) {
        const T *s = src.data() + i * nch;
        T *d = dst->data() + 4 * i;
        if (nch >= 3) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
        } else {
            d[0] = d[1] = d[2] = s[0];
        }
        d[3] = alpha >= 0 ? s[alpha] : opaque;
    }
}

static bool module_read(const std::string &path, PixelPath want, Picture *pic, std::string *err)
{
    /* colours exactly as stored: the image library would otherwise
     * premultiply them by alpha on reading */
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    QuietStderr quiet;
    auto in = ImageInput::open(path, &config);
    if (!in) {
        *err = "cannot read " + path + ": " + one_line(OIIO::geterror());
        return false;
    }
    /* the header of the file's first image, the one read below */
    ImageSpec header;
    if (!in->seek_subimage(0, 0, header)) {
        *err = "cannot read " + path + ": " + one_line(in->geterror());
        return false;
    }
    int nch = header.nchannels, sx = header.width, sy = header.height;
    if (nch < 1 || sx <= 0 || sy <= 0 || (long long)16 * sx * sy > 2147483647LL) {
        *err = "cannot read " + path + ": unusable size " + std::to_string(sx) + "x" + std::to_string(sy) + "x" +
               std::to_string(nch);
        return false;
    }
    /* alpha: as the file says, else the second of two channels or the fourth */
    int alpha = header.alpha_channel;
    if (alpha < 0 && (nch == 2 || nch >= 4)) alpha = nch == 2 ? 1 : 3;
    bool isfloat = want == PATH_FLOATS || (want == PATH_AUTO && header.format.basetype != TypeDesc::UINT8);
    size_t npix = (size_t)sx * sy;
    pic->sx = sx, pic->sy = sy, pic->isfloat = isfloat;
    /* RGBA as it is (the usual case) goes straight into the picture,
     * whose memory may be left from the frame before */
    bool direct = nch == 4 && alpha == 3;
    bool ok;
    if (isfloat) {
        std::vector<float> raw(direct ? 0 : npix * nch);
        if (direct) pic->floats.resize(4 * npix);
        ok = in->read_image(0, 0, 0, nch, TypeDesc::FLOAT, direct ? pic->floats.data() : raw.data());
        if (ok && !direct) expand_rgba(raw, nch, alpha, npix, 1.0f, &pic->floats);
        pic->bytes.clear();
    } else {
        std::vector<unsigned char> raw(direct ? 0 : npix * nch);
        if (direct) pic->bytes.resize(4 * npix);
        ok = in->read_image(0, 0, 0, nch, TypeDesc::UINT8, direct ? pic->bytes.data() : raw.data());
        if (ok && !direct) expand_rgba(raw, nch, alpha, npix, (unsigned char)255, &pic->bytes);
        pic->floats.clear();
    }
    if (!ok) {
        *err = "cannot read " + path + ": " + one_line(in->geterror());
        return false;
    }
    in->close();
    return true;
}

static bool module_write(const std::string &path, const Picture &pic, bool alpha, std::string *err)
{
    QuietStderr quiet;
    auto out = ImageOutput::create(path);
    if (!out) {
        *err = "cannot write " + path + ": " + one_line(OIIO::geterror());
        return false;
    }
    /* formats without alpha (JPEG) get the composite's colour only */
    int nch = alpha && out->supports("alpha") ? 4 : 3;
    TypeDesc type = pic.isfloat ? TypeDesc::FLOAT : TypeDesc::UINT8;
    ImageSpec header(pic.sx, pic.sy, nch, type);
    if (nch == 4) header.alpha_channel = 3;
    /* the colours are not premultiplied: store them as they are */
    header.attribute("oiio:UnassociatedAlpha", 1);

    /* a temporary name beside the target, keeping its extension */
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + ".chromasieve-" + std::to_string(getpid()) + "-" + base;

    const void *data = pic.isfloat ? (const void *)pic.floats.data() : (const void *)pic.bytes.data();
    OIIO::stride_t xstride = 4 * (OIIO::stride_t)type.size();
    bool ok = out->open(tmp, header) && out->write_image(type, data, xstride);
    ok = out->close() && ok;
    if (!ok) {
        *err = "cannot write " + path + ": " + one_line(out->geterror());
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

extern "C" __attribute__((visibility("default"))) const ImageModule *chromasieve_image_module(void)
{
    static const ImageModule table = {IMAGE_MODULE_VERSION, (unsigned)sizeof(Picture), module_read, module_write};
    return &table;
}
