/* Fuzz target for the command's image module (image_module.h) on fuzzed
 * files: the module's own source with OpenImageIO and the format libraries
 * Debian builds it with.
 *
 * Input: one byte choosing the file's extension (which picks the reader
 * OpenImageIO tries first), the rest the file. Besides what the sanitizers
 * catch, it checks: a refused file says why in one line naming the file;
 * a read picture has a usable size and exactly 4 values a pixel on the
 * path asked for, and what it says it left out is only names; a small
 * picture written back (PNG for bytes, OpenEXR for floats) reads back to
 * the same values.
 *
 * Sizes are bounded here, not by the module: a file whose header asks for
 * more than 4 million pixels or 16 million values, rows of more than
 * 4 MiB, or more than 8192 rows or tiles (see small_enough) is passed
 * over before the module reads it, so that a fuzzed header cannot make a
 * run allocate gigabytes or outlast the fuzzer's timeout. (The command
 * itself reads frames up to its frame limit, frame_limit.h, within its
 * memory budget.)
 *
 * With FUZZ_IMAGE_SEEDS=DIR set, it writes its seed files there (tiny
 * PNG, OpenEXR, TIFF and JPEG files made by the module itself) and exits. */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <vector>

#include "images/images.h"

static const char *const extensions[] = {"png", "exr", "tif", "jpg", "bmp", "tga", "ppm", "hdr"};
static const int nextensions = sizeof extensions / sizeof extensions[0];
static const ImageModule *module;
static std::string folder;

[[noreturn]] static void broken(const char *what, const std::string &detail)
{
    fprintf(stderr, "fuzz property broken: %s (%s)\n", what, detail.c_str());
    abort();
}

/* Writes through the module as the command does: into a file it created. */
static bool write_file(const std::string &path, const Picture &pic, bool alpha, std::string *err)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return *err = path + ": cannot create", false;
    bool ok = module->write(path, path, fd, pic, alpha, err);
    close(fd);
    return ok;
}

static void make_seeds(const std::string &dir)
{
    struct Seed {
        int ext;
        Depth depth;
        bool isfloat, alpha;
        int sx, sy;
    } seeds[] = {
        {0, DEPTH_8, false, true, 3, 2},   {0, DEPTH_16, true, false, 2, 3}, {1, DEPTH_HALF, true, true, 2, 2},
        {1, DEPTH_FLOAT, true, false, 3, 1}, {2, DEPTH_8, false, true, 2, 2},  {2, DEPTH_16, true, true, 1, 3},
        {2, DEPTH_FLOAT, true, false, 2, 2}, {3, DEPTH_8, false, false, 8, 8},
    };
    int n = 0;
    for (const Seed &s : seeds) {
        Picture pic;
        pic.sx = s.sx, pic.sy = s.sy, pic.isfloat = s.isfloat, pic.depth = s.depth;
        for (int i = 0; i < 4 * s.sx * s.sy; i++) {
            if (s.isfloat) pic.floats.push_back((float)((i * 37) % 101) / 100.0f);
            else pic.bytes.push_back((unsigned char)(i * 53));
        }
        std::string file = dir + "/made." + extensions[s.ext], err;
        if (!write_file(file, pic, s.alpha, &err)) fprintf(stderr, "fuzz_image: %s\n", err.c_str()), exit(2);
        FILE *in = fopen(file.c_str(), "rb");
        std::vector<char> bytes(1, (char)s.ext);
        int c;
        while ((c = fgetc(in)) != EOF) bytes.push_back((char)c);
        fclose(in);
        unlink(file.c_str());
        char name[64];
        snprintf(name, sizeof name, "/%s-%s-%s%s", extensions[s.ext], depth_name(s.depth), s.alpha ? "rgba" : "rgb",
                 s.isfloat ? "-floats" : "");
        for (char *p = name; *p; p++) if (*p == ' ') *p = '-';
        FILE *out = fopen((dir + name).c_str(), "wb");
        if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || fclose(out))
            fprintf(stderr, "fuzz_image: cannot write a seed in %s\n", dir.c_str()), exit(2);
        n++;
    }
    fprintf(stderr, "fuzz_image: %d seeds in %s\n", n, dir.c_str());
    exit(0);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    module = chromasieve_image_module();
    /* the module sends the standard error into memory while it works:
     * the sanitizers report on a descriptor of their own */
    int report = fcntl(2, F_DUPFD_CLOEXEC, 100);
    if (report >= 0) __sanitizer_set_report_fd((void *)(intptr_t)report);
    /* readers that check it refuse what a header asks beyond this */
    OIIO::attribute("limits:imagesize_MB", 256);
    OIIO::attribute("limits:channels", 64);
    if (const char *seeds = getenv("FUZZ_IMAGE_SEEDS")) make_seeds(seeds);
    const char *tmp = getenv("TMPDIR");
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-image-" + std::to_string(getpid());
    if (mkdir(folder.c_str(), 0700) && errno != EEXIST) perror(folder.c_str()), exit(2);
    atexit([] {
        for (int i = 0; i < nextensions; i++) unlink((folder + "/in." + extensions[i]).c_str());
        unlink((folder + "/back.png").c_str());
        unlink((folder + "/back.exr").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

/* Whether the file's header asks for a picture within the fuzzer's bound. */
static bool small_enough(const std::string &path)
{
    auto in = OIIO::ImageInput::open(path);
    if (!in) return true; /* the module's read fails on it as well */
    OIIO::ImageSpec h;
    in->seek_subimage(0, 0, h);
    long long pixels = (long long)h.width * h.height * h.depth;
    /* OpenImageIO converts a picture read into another type in pieces of
     * 256 rows (or 64 MiB) whatever the picture's height, so a row of a
     * million pixels asks for gigabytes however few rows there are */
    long long piece = 256 * (long long)h.scanline_bytes(true);
    /* a file is read in chunks, at worst a row or a tile each; one whose
     * header claims tens of thousands of chunks that are not there is
     * refused in under a second, but with the sanitizers in half a minute,
     * their cost growing faster than the count */
    long long across = h.tile_width > 0 ? (h.width + h.tile_width - 1) / h.tile_width : 1;
    long long down = h.tile_height > 0 ? (h.height + h.tile_height - 1) / h.tile_height : h.height;
    return h.width >= 0 && h.height >= 0 && pixels <= (4 << 20) && pixels * h.nchannels <= (16 << 20) &&
           piece <= (1 << 30) && across * down <= 8192;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    std::string path = folder + "/in." + extensions[data[0] % nextensions];
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data + 1, 1, size - 1, f) != size - 1 || fclose(f)) perror(path.c_str()), abort();
    OIIO::geterror(); /* nothing left from the run before */
    if (!small_enough(path)) return -1;

    PixelPath want = (PixelPath)((size > 1 ? data[1] : 0) % 3);
    Picture pic;
    std::string err;
    if (!module->read(path, want, &pic, &err)) {
        if (err.compare(0, 13 + path.size(), "cannot read " + path + ":"))
            broken("a refused file without its message", err);
        if (err.find('\n') != std::string::npos) broken("a refusal of more than one line", err);
        return 0;
    }
    size_t values = (size_t)4 * pic.sx * pic.sy;
    if (pic.sx < 1 || pic.sy < 1) broken("a picture of no size", std::to_string(pic.sx) + "x" + std::to_string(pic.sy));
    if (want == PATH_BYTES && pic.isfloat) broken("floats read on the byte path", path);
    if (want == PATH_FLOATS && !pic.isfloat) broken("bytes read on the float path", path);
    size_t held = pic.isfloat ? pic.floats.size() : pic.bytes.size();
    size_t other = pic.isfloat ? pic.bytes.size() : pic.floats.size();
    if (held != values || other)
        broken("a picture without 4 values a pixel on its path", path);
    if (pic.left_out.find('\n') != std::string::npos) broken("left-out channel names over lines", pic.left_out);

    /* small pictures written as the command writes them, and read again */
    if (pic.sx * pic.sy <= 4096) {
        std::string back = folder + (pic.isfloat ? "/back.exr" : "/back.png");
        pic.depth = pic.isfloat ? DEPTH_FLOAT : DEPTH_8;
        if (!write_file(back, pic, true, &err)) broken("a picture read cannot be written", err);
        Picture again;
        if (!module->read(back, pic.isfloat ? PATH_FLOATS : PATH_BYTES, &again, &err))
            broken("a picture written cannot be read", err);
        bool same = again.sx == pic.sx && again.sy == pic.sy &&
                    (pic.isfloat ? !memcmp(again.floats.data(), pic.floats.data(), values * 4)
                                 : again.bytes == pic.bytes);
        if (!same) broken("a picture written and read again differs", path);
    }
    return 0;
}
