/* Keying one frame (key_frame.h). The plug-in keeps its frame number in
 * one global and prints to the standard output, so a process keys one
 * frame at a time; frames run side by side only in separate worker
 * processes (workers.h). */
#include "key_frame.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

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

/* The window's picture of frame `frame` of a sequence, or null. */
static HeldFrame *held_frame(FrameStore *keep, int frame)
{
    for (HeldFrame &h : keep->window)
        if (h.held && h.frame == frame) return &h;
    return nullptr;
}

/* A free picture of the window to read into. */
static HeldFrame *free_frame(FrameStore *keep)
{
    for (HeldFrame &h : keep->window)
        if (!h.held) return &h;
    keep->window.emplace_back();
    return &keep->window.back();
}

/* The frame's foreground, from the stream's buffer or read from its file,
 * in the encoding the key works in. */
static bool take_foreground(const KeySetup &s, int frame, void *rawin, const std::string &fgname, FrameStore *keep,
                            View *fg, FrameResult *r)
{
    if (rawin && s.temporal && s.colour_space != COLOUR_SPACE_SRGB) {
        /* converted in a copy: the stream's frame is a neighbour of the
         * frames after it too, and must stay as it came */
        size_t n = 4 * (size_t)s.rw * s.rh;
        Picture &p = keep->fg;
        p.sx = s.rw, p.sy = s.rh, p.isfloat = s.rawfloat;
        if (p.isfloat) p.floats.assign((const float *)rawin, (const float *)rawin + n);
        else p.bytes.assign((const unsigned char *)rawin, (const unsigned char *)rawin + n);
        *fg = view_of(&p);
    } else if (rawin) {
        fg->sx = s.rw, fg->sy = s.rh, fg->isfloat = s.rawfloat, fg->px = rawin;
    } else if (HeldFrame *h = s.temporal ? held_frame(keep, frame) : nullptr) {
        /* read already as the neighbour of a frame before, and encoded */
        std::swap(keep->fg, h->pic);
        h->held = false;
        note_left_out(fgname, keep->fg, r);
        *fg = view_of(&keep->fg);
        return true;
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

static const void *pixels_of(const Picture &p)
{
    return p.isfloat ? (const void *)p.floats.data() : (const void *)p.bytes.data();
}

/* Neighbour `frame` of a sequence's frame `fg`: held in the window, or
 * read from its file into it and encoded for the key. Null when its file
 * is not there, cannot be read, or is not of the frame's size and path:
 * the neighbourhood ends before it on that side. */
static const void *neighbour_file(const KeySetup &s, int frame, const View &fg, FrameStore *keep)
{
    if (HeldFrame *h = held_frame(keep, frame)) return pixels_of(h->pic);
    std::string name = frame_path(s.foreground, frame);
    struct stat st;
    if (frame < 0 || stat(name.c_str(), &st) != 0) return nullptr;
    HeldFrame *h = free_frame(keep);
    std::string err;
    if (!image_read(name, foreground_path(s), &h->pic, &err)) return nullptr;
    if (h->pic.sx != fg.sx || h->pic.sy != fg.sy || h->pic.isfloat != fg.isfloat) return nullptr;
    if (h->pic.isfloat && !colour_space_encode(s.colour_space, h->pic.floats.data(), fg.sx, fg.sy, &err))
        return nullptr;
    h->frame = frame, h->held = true;
    return pixels_of(h->pic);
}

/* A stream's neighbour as the key takes it: the stream's own frame, or,
 * where the key's encoding converts, a copy converted. */
static const void *neighbour_raw(const KeySetup &s, const void *px, size_t slot, FrameStore *keep, FrameResult *r)
{
    if (s.colour_space == COLOUR_SPACE_SRGB) return px;
    if (keep->near_copies.size() <= slot) keep->near_copies.resize(slot + 1);
    Picture &p = keep->near_copies[slot];
    size_t n = 4 * (size_t)s.rw * s.rh;
    p.sx = s.rw, p.sy = s.rh, p.isfloat = true;
    p.floats.assign((const float *)px, (const float *)px + n);
    if (!convert_view(s, true, view_of(&p), r)) return nullptr;
    return p.floats.data();
}

/* --temporal: the frame `fg` steadied across its neighbours into
 * keep->steady, which *keyed then shows: a sequence's frames beside it
 * whose files are there, outward from it up to the first that is not on
 * each side (they may lie outside --frames), or a stream's `near`. */
static bool steady_shot(const KeySetup &s, int frame, const View &fg, const Neighbourhood *near, FrameStore *keep,
                        View *keyed, FrameResult *r)
{
    const int most = 2 * kTemporalMaxReach + 1;
    const void *frames[most];
    int n = 0, centre = 0;
    if (near) {
        for (int i = 0; i < near->n && i < most; i++) {
            frames[n] = i == near->centre ? fg.px : neighbour_raw(s, near->frames[i], (size_t)i, keep, r);
            if (!frames[n]) return false;
            n++;
        }
        centre = near->centre;
    } else {
        int reach = s.temporal_with.reach;
        /* the window keeps the frames this one and the next may take */
        for (HeldFrame &h : keep->window)
            if (h.held && (h.frame < frame - reach || h.frame > frame + reach)) h.held = false;
        const void *before[kTemporalMaxReach], *after[kTemporalMaxReach];
        int nb = 0, na = 0;
        while (nb < reach && frame - 1 - nb >= 0 && (before[nb] = neighbour_file(s, frame - 1 - nb, fg, keep))) nb++;
        while (na < reach && frame < INT32_MAX - na && (after[na] = neighbour_file(s, frame + 1 + na, fg, keep))) na++;
        for (int i = nb - 1; i >= 0; i--) frames[n++] = before[i];
        centre = n;
        frames[n++] = fg.px;
        for (int i = 0; i < na; i++) frames[n++] = after[i];
    }
    Picture &p = keep->steady;
    size_t values = 4 * (size_t)fg.sx * fg.sy;
    p.sx = fg.sx, p.sy = fg.sy, p.isfloat = fg.isfloat;
    if (fg.isfloat) {
        p.floats.resize(values);
        steady_frame(s.temporal_with, fg.sx, fg.sy, (const float *const *)frames, n, centre, p.floats.data());
    } else {
        p.bytes.resize(values);
        steady_frame_bytes(s.temporal_with, fg.sx, fg.sy, (const unsigned char *const *)frames, n, centre,
                           p.bytes.data());
    }
    *keyed = view_of(&p);
    return true;
}

bool steadied_frame(const KeySetup &s, int frame, const Neighbourhood *near, Picture *steady, std::string *err)
{
    FrameStore keep;
    FrameResult r;
    View fg, keyed;
    /* the stream's frame is only read: take_foreground converts a copy of it */
    void *rawin = near ? const_cast<void *>(near->frames[near->centre]) : nullptr;
    std::string fgname = rawin ? "standard input" : frame_path(s.foreground, frame);
    if (!take_foreground(s, frame, rawin, fgname, &keep, &fg, &r) ||
        !steady_shot(s, frame, fg, near, &keep, &keyed, &r)) {
        *err = r.err;
        return false;
    }
    *steady = std::move(keep.steady);
    return true;
}

/* The grain the steadying took out laid back on the keyed result. */
static void regrain_view(const View &shot, const View &steady, const View &out)
{
    if (out.isfloat) regrain(out.sx, out.sy, (const float *)shot.px, (const float *)steady.px, (float *)out.px);
    else
        regrain_bytes(out.sx, out.sy, (const unsigned char *)shot.px, (const unsigned char *)steady.px,
                      (unsigned char *)out.px);
}

/* A sequence's frame, once keyed, held in the window for the frames after
 * it, which take it as a neighbour. */
static void hold_keyed_frame(int frame, FrameStore *keep)
{
    HeldFrame *h = free_frame(keep);
    std::swap(h->pic, keep->fg);
    h->frame = frame, h->held = true;
}

static void key_frame_at(const KeySetup &s, int frame, void *rawin, void *rawout, void *rawbg, bool alpha_later,
                         const Neighbourhood *near, FrameStore *keep, FrameResult *r)
{
    View fg, bg;
    std::string fgname = rawin ? "standard input" : frame_path(s.foreground, frame);
    if (!take_foreground(s, frame, rawin, fgname, keep, &fg, r)) return;
    if (!take_background(s, frame, rawbg, fg, fgname, keep, &bg, r)) return;
    const void *plate;
    if (!take_plate(s, fg, fgname, keep, &plate, r)) return;
    /* the picture the key is pulled from: the frame, or it steadied */
    View keyed = fg;
    if (s.temporal && (near || !rawin) && !steady_shot(s, frame, fg, near, keep, &keyed, r)) return;
    View out = output_view(rawout, fg, keep);
    if (!key_through_plugin(s, frame, keyed, bg, out, r)) return;
    if (s.refine)
        refine_keyed(s.refine_with, fg.sx, fg.sy, fg.isfloat, keyed.px, plate, s.refine_over_image ? bg.px : nullptr,
                     out.px);
    /* the subject's own grain back, on the composite alone: a matte or a
     * selection display shows the key itself */
    if (keyed.px != fg.px && s.temporal_regrain) regrain_view(fg, keyed, out);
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
    if (s.temporal && !rawin) hold_keyed_frame(frame, keep);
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
                              const Neighbourhood *near, FrameStore *keep, FrameResult *r)
{
    r->frame = frame;
    r->ok = false;
    r->stops_run = false;
    try {
        key_frame_at(s, frame, rawin, rawout, rawbg, alpha_later, near, keep, r);
    } catch (const std::bad_alloc &) {
        out_of_memory(keep, r);
        return false;
    }
    return true;
}

void key_frame_unwritten(const KeySetup &s, int frame, FrameStore *keep, FrameResult *r)
{
    key_frame_guarded(s, frame, nullptr, nullptr, nullptr, false, nullptr, keep, r);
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
               FrameResult *r, bool alpha_later, const Neighbourhood *near)
{
    if (key_frame_guarded(s, frame, rawin, rawout, rawbg, alpha_later, near, keep, r) && !rawin)
        write_frame(s, frame, keep->out, r);
}
