/* Keying one frame (key_frame.h). The plug-in keeps its frame number in
 * one global and prints to the standard output, so a process keys one
 * frame at a time; frames run side by side only in separate worker
 * processes (workers.h). */
#include "key_frame.h"

#include <stdint.h>

#include <vector>

#include "frame_names.h"

static View view_of(Picture *p)
{
    View v;
    v.sx = p->sx, v.sy = p->sy, v.isfloat = p->isfloat;
    v.px = p->isfloat ? (void *)p->floats.data() : (void *)p->bytes.data();
    return v;
}

static std::string size_text(const View &v) { return std::to_string(v.sx) + "x" + std::to_string(v.sy); }

void key_frame(const KeySetup &s, int frame, void *rawin, void *rawout, FrameStore *keep, FrameResult *r)
{
    r->frame = frame;
    r->ok = false;
    View fg;
    std::string fgname = rawin ? "standard input" : frame_path(s.foreground, frame);
    if (rawin) {
        fg.sx = s.rw, fg.sy = s.rh, fg.isfloat = s.rawfloat, fg.px = rawin;
    } else {
        if (!image_read(fgname, s.force_float ? PATH_FLOATS : PATH_AUTO, &keep->fg, &r->err)) return;
        fg = view_of(&keep->fg);
    }

    /* the background on the foreground's path, so both are bytes or floats */
    View bg;
    if (!s.background.empty()) {
        std::string bgname = frame_path(s.background, frame);
        PixelPath want = fg.isfloat ? PATH_FLOATS : PATH_BYTES;
        if (is_pattern(s.background)) {
            if (!image_read(bgname, want, &keep->bg, &r->err)) return;
            bg = view_of(&keep->bg);
        } else {
            if (keep->path != bgname || keep->isfloat != fg.isfloat) {
                keep->path.clear();
                if (!image_read(bgname, want, &keep->backdrop, &r->err)) return;
                keep->path = bgname, keep->isfloat = fg.isfloat;
            }
            bg = view_of(&keep->backdrop);
        }
        if (bg.sx != fg.sx || bg.sy != fg.sy) {
            r->err = "background " + bgname + " is " + size_text(bg) + " but foreground " + fgname + " is " +
                     size_text(fg) + "; they must be the same size";
            return;
        }
    }

    Picture &outfile = keep->out;
    View out;
    if (rawout) {
        out = fg, out.px = rawout;
    } else {
        outfile.sx = fg.sx, outfile.sy = fg.sy, outfile.isfloat = fg.isfloat;
        if (fg.isfloat) outfile.floats.assign((size_t)4 * fg.sx * fg.sy, 0.0f);
        else outfile.bytes.assign((size_t)4 * fg.sx * fg.sy, 0);
        out = view_of(&outfile);
    }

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
    r->report = host_capture([&] {
        host_render(&s.plug, cast.data(), (float)frame, fg.sx, fg.sy, &ib1, bg.px ? &ib2 : nullptr, &ob);
    });

    if (!rawout && !image_write(frame_path(s.output, frame), outfile, !s.opaque, &r->err)) return;
    r->ok = true;
}
