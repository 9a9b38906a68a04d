/* Image files as RGBA bytes or RGBA floats. They are read and written
 * through OpenImageIO in a module loaded on first use (image_module.h);
 * when it cannot be loaded, reading and writing fail with one line that
 * says so. */
#ifndef CHROMASIEVE_IMAGES_IMAGES_H
#define CHROMASIEVE_IMAGES_IMAGES_H

#include <sys/types.h>

#include <string>
#include <vector>

/* How deep a file stores each channel. */
enum Depth { DEPTH_NONE = 0, DEPTH_8, DEPTH_16, DEPTH_HALF, DEPTH_FLOAT };

/* "8-bit", "16-bit", "half float", "float". */
inline const char *depth_name(Depth d)
{
    return d == DEPTH_8 ? "8-bit" : d == DEPTH_16 ? "16-bit" : d == DEPTH_HALF ? "half float" : "float";
}

/* Whether a file of depth `stored` holds every value of depth `wanted`:
 * 8-bit values are exact in 16 bits and in half floats, 16-bit ones not
 * all in half floats (11 bits of mantissa); float holds them all. */
inline bool depth_holds(Depth stored, Depth wanted)
{
    return stored == wanted || stored == DEPTH_FLOAT ||
           (wanted == DEPTH_8 && (stored == DEPTH_16 || stored == DEPTH_HALF));
}

/* One RGBA frame: bytes (the byte path) or floats (the float path). */
struct Picture {
    int sx = 0, sy = 0;
    bool isfloat = false;
    /* read: the depth of the file; write: the depth to store (as
     * image_plan chose it; none: 8-bit for bytes, float for floats) */
    Depth depth = DEPTH_NONE;
    std::vector<unsigned char> bytes; /* 4 * sx * sy when !isfloat */
    std::vector<float> floats;        /* 4 * sx * sy when isfloat */
    std::string left_out;             /* read: the file's channels that are neither colour nor alpha */
    bool associated = false;          /* write: the colour is multiplied by alpha; a TIFF says so */
};

enum PixelPath { PATH_AUTO, PATH_BYTES, PATH_FLOATS };

/* What a file's header says of its first image, read without its pixels. */
struct ImageHeader {
    int sx = 0, sy = 0;
    int channels = 0;
    int alpha = -1; /* the channel declared as alpha, or -1 */
    Depth depth = DEPTH_NONE;
    bool floats = false; /* PATH_AUTO reads it as floats */
    bool movie = false;  /* the file's images are a movie's frames (a video, an animated GIF) */
};

/* Reads the header of a file's first image (image_read reads the same
 * image); on failure *err says why, as image_read would. */
bool image_header(const std::string &path, ImageHeader *h, std::string *err);

/* The extension of a file's name in lower case, with its dot (".png"),
 * or "" for a name without one: what picks a file's format. */
inline std::string file_extension(const std::string &path)
{
    size_t dot = path.rfind('.'), slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return ext;
}

/* Whether `path` holds moving pictures: a video container by its
 * extension (mp4, mov, mkv, webm, avi, ...), or a file whose reader says
 * its images are a movie's frames (an animated GIF). False for a file
 * that cannot be read: reading it says why. */
bool image_is_video(const std::string &path);

/* Reads the first image of a file as RGBA. PATH_AUTO takes bytes for
 * 8-bit files and floats for everything else (half, float, 16-bit). Grey
 * is expanded to RGB. Alpha is the channel the file declares as alpha; a
 * file without one is opaque. Channels beyond colour and alpha (depth,
 * say) are left out and named in pic->left_out. On failure errno is
 * the system's error number where the system refused (ENOENT for a
 * missing file), ELIBACC when the image module cannot be loaded, else 0. */
bool image_read(const std::string &path, PixelPath want, Picture *pic, std::string *err);

/* Writes a picture; the format follows the extension. Without `alpha`
 * (or in a format that has none) only R, G, B are written. Written to a
 * temporary file beside the target, every write checked, synced and
 * renamed, so a failure (a full disk) never leaves a half-written file
 * under the target's name, and the temporary file is removed. An output
 * that is a symbolic link is written through to its target. On failure
 * errno is the system's error number (ENOSPC for a full disk, ENOENT for
 * a missing folder), ELIBACC when the image module cannot be loaded, or
 * 0 when the failure was not the system's. */
bool image_write(const std::string &path, const Picture &pic, bool alpha, std::string *err);

/* image_write for pictures that are made rather than kept (the built-in
 * sample): an 8-bit PNG with alpha is written by the command itself,
 * quickly and uncompressed (quick_png.h), without loading the image
 * module: the same pixels as image_write's, in a file about twice the
 * size. Any other picture or format goes through image_write. */
bool image_write_quick(const std::string &path, const Picture &pic, bool alpha, std::string *err);

/* What the format of `path` (by its extension) stores: the depth it
 * keeps for pictures meant to be `wanted` deep (that depth, or a deeper
 * one that holds it, else the deepest the format has) and whether it has
 * an alpha channel. False, with *err, when no format writes `path`. */
bool image_plan(const std::string &path, Depth wanted, Depth *stored, bool *alpha, std::string *err);

/* Converts the colour of an sx by sy frame of RGBA floats in place from the colour
 * space `from` to `to`, as the image library names them ("linear",
 * "sRGB", "Rec709"); alpha is left as it is. False, with *err, when the
 * image module cannot be loaded (errno ELIBACC) or cannot convert. */
bool image_convert(const char *from, const char *to, float *rgba, int sx, int sy, std::string *err);

/* Whether the folder a file would be written into exists as a folder. */
bool image_folder_ok(const std::string &path, std::string *err);

/* Removes the temporary file of a write under way, if any. Safe in a
 * signal handler; the write itself then fails or its rename misses. */
void image_discard_temporary(void);

/* The tag of this run in the temporary names of its writes: 16 random
 * hexadecimal digits, drawn once, or those handed down in the environment
 * variable IMAGE_RUN_TAG_VARIABLE (the command sets it for its workers,
 * so that it can find what one of them left). With the process's number
 * in the name, no two processes write under the same name, also in other
 * PID namespaces. */
#define IMAGE_RUN_TAG_VARIABLE "CHROMASIEVE_RUN_TAG"
const std::string &image_run_tag();

/* Removes what process `pid` of this run (a worker that ended while it
 * wrote) left of writing `path`: its temporary files beside the file. */
void image_discard_left(pid_t pid, const std::string &path);

#endif
