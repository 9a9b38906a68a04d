/* Keying one frame (key_frame.h). The plug-in keeps its frame number in
 * one global and prints to the standard output, so a process keys one
 * frame at a time; frames run side by side only in separate worker
 * processes (workers.h). */
#include "key_frame.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include <vector>

#include "plate.h"
#include "refine_keyed.h"
#include "settings/settings.h"

const char kNoMemory[] = "out of memory for a frame of this size";

bool render_keyed(const HostPlugin *plug, void *cast, int frame, int sx, int sy, ImBuf *fg, ImBuf *bg, ImBuf *out)
{
    long long refused = alloc_refusals();
    host_render(plug, cast, (float)frame, sx, sy, fg, bg, out);
    return alloc_refusals() == refused;
}

static View view_of(Picture *p)
{
    View v;
    v.sx = p->sx, v.sy = p->sy, v.isfloat = p->isfloat;
    v.px = p->isfloat ? (void *)p->floats.data() : (void *)p->bytes.data();
    return v;
}

void make_opaque(void *px, size_t npix, bool isfloat)
{
    if (isfloat) {
        for (size_t i = 0; i < npix; i++) ((float *)px)[4 * i + 3] = 1.0f;
        return;
    }
    /* a pixel's four bytes as one word, alpha set in it: the compiler
     * does many words at a time, where it does a byte loop byte by byte */
    const uint32_t alpha = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0xff000000u : 0xffu;
    unsigned char *b = (unsigned char *)px;
    for (size_t i = 0; i < npix; i++) {
        uint32_t w;
        memcpy(&w, b + 4 * i, 4);
        w |= alpha;
        memcpy(b + 4 * i, &w, 4);
    }
}

PixelPath foreground_path(const KeySetup &s)
{
    return colour_space_path(s.colour_space, s.force_float ? PATH_FLOATS : PATH_AUTO);
}

Depth result_depth(const KeySetup &s, Depth input)
{
    if (input == DEPTH_NONE) input = DEPTH_8;
    return s.depth ? (Depth)s.depth : s.force_float && input == DEPTH_8 ? DEPTH_FLOAT : input;
}

/* The depth of the output file: result_depth, stored as deep as the
 * format allows, with a note when that is less. */
static bool plan_depth(const KeySetup &s, const std::string &name, FrameStore *keep, FrameResult *r)
{
    Depth wanted = result_depth(s, keep->fg.depth);
    Depth stored;
    bool alpha;
    if (!image_plan(name, wanted, &stored, &alpha, &r->err)) return false;
    keep->out.depth = stored;
    if (!depth_holds(stored, wanted) && r->note.empty())
        r->note = name + ": written " + depth_name(stored) + ", the deepest this format stores; the result is " +
                  depth_name(wanted) + " (" + (wanted == DEPTH_16 ? "PNG and TIFF store 16-bit" : "EXR and TIFF store it") +
                  ")";
    return true;
}

static std::string size_text(const View &v) { return std::to_string(v.sx) + "x" + std::to_string(v.sy); }

/* The note for channels a file holds besides colour and alpha. */
static void note_left_out(const std::string &name, const Picture &p, FrameResult *r)
{
    if (!p.left_out.empty() && r->note.empty())
        r->note = name + ": channels besides colour and alpha are left out: " + p.left_out;
}

/* Failures that every later frame would meet too: no image module or no
 * memory for reading; a full disk, a read-only or missing output folder
 * for writing. A missing or broken input file is the frame's own. */
static bool read_stops_run(int err) { return err == ELIBACC || err == ENOMEM; }
static bool write_stops_run(int err)
{
    return read_stops_run(err) || err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO || err == ENOENT ||
           err == ENOTDIR;
}

/* image_read that marks a failure that stops the run. */
static bool read_picture(const std::string &name, PixelPath want, Picture *p, FrameResult *r)
{
    if (image_read(name, want, p, &r->err)) return true;
    r->stops_run = read_stops_run(errno);
    return false;
}

/* A frame's colour encoded to sRGB for the key (or decoded back after it)
 * when the inputs are in another encoding (colour_space.h); those frames
 * are on the float path. A failure is the image library's, the same for
 * every frame. */
static bool convert_view(const KeySetup &s, bool encode, const View &v, FrameResult *r)
{
    if (encode ? colour_space_encode(s.colour_space, (float *)v.px, v.sx, v.sy, &r->err)
               : colour_space_decode(s.colour_space, (float *)v.px, v.sx, v.sy, &r->err))
        return true;
    r->stops_run = true;
    return false;
}

/* The frame's foreground, from the stream's buffer or read from its file,
 * in the encoding the key works in. */
static bool take_foreground(const KeySetup &s, void *rawin, const std::string &fgname, FrameStore *keep, View *fg,
                            FrameResult *r)
{
    if (rawin) {
        fg->sx = s.rw, fg->sy = s.rh, fg->isfloat = s.rawfloat, fg->px = rawin;
    } else {
        PixelPath want = foreground_path(s);
        if (!read_picture(fgname, want, &keep->fg, r)) return false;
        note_left_out(fgname, keep->fg, r);
        *fg = view_of(&keep->fg);
    }
    return convert_view(s, true, *fg, r);
}

/* The background on the foreground's path, so both are bytes or floats
 * (a background stream's frame is so already), in the encoding the key
 * works in; none (bg->px null) when there is no background. A still is
 * read once and kept. */
static bool take_background(const KeySetup &s, int frame, void *rawbg, const View &fg, const std::string &fgname,
                            FrameStore *keep, View *bg, FrameResult *r)
{
    if (rawbg) {
        *bg = fg, bg->px = rawbg;
        return convert_view(s, true, *bg, r);
    }
    if (s.background.empty()) return true;
    std::string bgname = frame_path(s.background, frame);
    PixelPath want = fg.isfloat ? PATH_FLOATS : PATH_BYTES;
    if (is_pattern(s.background)) {
        if (!read_picture(bgname, want, &keep->bg, r)) return false;
        note_left_out(bgname, keep->bg, r);
        *bg = view_of(&keep->bg);
        if (!convert_view(s, true, *bg, r)) return false;
    } else {
        if (keep->path != bgname || keep->isfloat != fg.isfloat) {
            keep->path.clear();
            if (!read_picture(bgname, want, &keep->backdrop, r)) return false;
            /* held encoded, as every frame keys it */
            if (!convert_view(s, true, view_of(&keep->backdrop), r)) return false;
            keep->path = bgname, keep->isfloat = fg.isfloat;
            note_left_out(bgname, keep->backdrop, r);
        }
        *bg = view_of(&keep->backdrop);
    }
    if (bg->sx != fg.sx || bg->sy != fg.sy) {
        r->err = "background " + bgname + " is " + size_text(*bg) + " but foreground " + fgname + " is " +
                 size_text(fg) + "; they must be the same size";
        return false;
    }
    return true;
}

/* The clean plate on the frame's path, or none (null) without --plate:
 * the one read at setup, or, for a frame on the other path, read again
 * on its own and kept. */
static bool take_plate(const KeySetup &s, const View &fg, const std::string &fgname, FrameStore *keep,
                       const void **plate, FrameResult *r)
{
    *plate = nullptr;
    if (s.plate.empty()) return true;
    const Picture *p = &s.plate_picture;
    if (p->isfloat != fg.isfloat) {
        if (keep->plate.sx == 0 || keep->plate.isfloat != fg.isfloat) {
            keep->plate = Picture();
            if (!read_picture(s.plate, fg.isfloat ? PATH_FLOATS : PATH_BYTES, &keep->plate, r) ||
                !convert_view(s, true, view_of(&keep->plate), r)) {
                keep->plate = Picture();
                return false;
            }
        }
        p = &keep->plate;
    }
    if (p->sx != fg.sx || p->sy != fg.sy) {
        r->err = plate_size_error(s, p->sx, p->sy, fgname, fg.sx, fg.sy);
        return false;
    }
    *plate = p->isfloat ? (const void *)p->floats.data() : (const void *)p->bytes.data();
    return true;
}

/* Where the result goes: the stream's buffer, or the frame store's output
 * picture, cleared, of the foreground's size and path. */
static View output_view(void *rawout, const View &fg, FrameStore *keep)
{
    View out;
    if (rawout) {
        out = fg, out.px = rawout;
    } else {
        Picture &outfile = keep->out;
        outfile.sx = fg.sx, outfile.sy = fg.sy, outfile.isfloat = fg.isfloat;
        if (fg.isfloat) outfile.floats.assign((size_t)4 * fg.sx * fg.sy, 0.0f);
        else outfile.bytes.assign((size_t)4 * fg.sx * fg.sy, 0);
        out = view_of(&outfile);
    }
    return out;
}

/* Keys the frame through the plug-in, as the host hands it the images,
 * and its report into r. False when it was not keyed for want of memory:
 * nor would the frames after it be. */
static bool key_through_plugin(const KeySetup &s, int frame, const View &fg, const View &bg, const View &out,
                               FrameResult *r)
{
    /* the image records the host hands the plug-in */
    ImBuf ib1{}, ib2{}, ob{};
    if (fg.isfloat) {
        ib1.rect_float = (float *)fg.px;
        ib2.rect_float = (float *)bg.px;
        ob.rect_float = (float *)out.px;
    } else {
        ib1.rect = (uint32_t *)fg.px;
        ib2.rect = (uint32_t *)bg.px;
        ob.rect = (uint32_t *)out.px;
    }
    /* every frame starts from the command line's settings, so frames do not
     * depend on each other and may run in any process */
    std::vector<unsigned char> cast = s.block;
    bool keyed = false;
    r->report = host_capture(
        [&] { keyed = render_keyed(&s.plug, cast.data(), frame, fg.sx, fg.sy, &ib1, bg.px ? &ib2 : nullptr, &ob); });
    if (!keyed) {
        r->err = kNoMemory;
        r->stops_run = true;
    }
    return keyed;
}

static void key_frame_at(const KeySetup &s, int frame, void *rawin, void *rawout, void *rawbg, bool alpha_later,
                         FrameStore *keep,
                         FrameResult *r)
{
    View fg, bg;
    std::string fgname = rawin ? "standard input" : frame_path(s.foreground, frame);
    if (!take_foreground(s, rawin, fgname, keep, &fg, r)) return;
    if (!take_background(s, frame, rawbg, fg, fgname, keep, &bg, r)) return;
    const void *plate;
    if (!take_plate(s, fg, fgname, keep, &plate, r)) return;
    View out = output_view(rawout, fg, keep);
    if (!key_through_plugin(s, frame, fg, bg, out, r)) return;
    if (s.refine)
        refine_keyed(s.refine_with, fg.sx, fg.sy, fg.isfloat, fg.px, plate, s.refine_over_image ? bg.px : nullptr,
                     out.px);
    /* straight colour where the output means it, for files and streams
     * alike; divided in the encoding the key worked in, so that decoding
     * gives the subject's own colour */
    if (s.straight) {
        size_t npix = (size_t)out.sx * out.sy;
        if (out.isfloat) straight_floats((float *)out.px, npix);
        else straight_bytes((unsigned char *)out.px, npix);
    }
    /* the result in the inputs' encoding again; alpha, the key, as it is */
    if (!convert_view(s, false, out, r)) return;

    if (!rawout && !plan_depth(s, frame_path(s.output, frame), keep, r)) return;
    if (!rawout) keep->out.associated = s.associated;
    if (rawout && s.opaque && !alpha_later) make_opaque(out.px, (size_t)out.sx * out.sy, out.isfloat);
    r->ok = true;
}

/* The frame's failure when its memory ran out: its pictures go, so that
 * what follows has room. */
static void out_of_memory(FrameStore *keep, FrameResult *r)
{
    if (keep) *keep = FrameStore();
    r->ok = false, r->stops_run = true;
    r->report.clear();
    r->err = kNoMemory;
}

/* Keys the frame (key_frame_at) with *r reset first; false when its
 * memory ran out, which fails it. */
static bool key_frame_guarded(const KeySetup &s, int frame, void *rawin, void *rawout, void *rawbg, bool alpha_later,
                              FrameStore *keep, FrameResult *r)
{
    r->frame = frame;
    r->ok = false;
    r->stops_run = false;
    try {
        key_frame_at(s, frame, rawin, rawout, rawbg, alpha_later, keep, r);
    } catch (const std::bad_alloc &) {
        out_of_memory(keep, r);
        return false;
    }
    return true;
}

void key_frame_unwritten(const KeySetup &s, int frame, FrameStore *keep, FrameResult *r)
{
    key_frame_guarded(s, frame, nullptr, nullptr, nullptr, false, keep, r);
}

void write_frame(const KeySetup &s, int frame, const Picture &out, FrameResult *r)
{
    if (!r->ok) return;
    r->ok = false;
    try {
        if (!image_write(frame_path(s.output, frame), out, !s.opaque, &r->err)) {
            r->stops_run = write_stops_run(errno);
            return;
        }
        r->ok = true;
    } catch (const std::bad_alloc &) {
        out_of_memory(nullptr, r);
    }
}

void key_frame(const KeySetup &s, int frame, void *rawin, void *rawout, void *rawbg, FrameStore *keep,
               FrameResult *r, bool alpha_later)
{
    if (key_frame_guarded(s, frame, rawin, rawout, rawbg, alpha_later, keep, r) && !rawin)
        write_frame(s, frame, keep->out, r);
}
