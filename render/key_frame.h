/* Keying one frame: read the foreground (and background), render it
 * through the plug-in, capture what the plug-in printed, write the result
 * (a file, or bytes for the stream). */
#ifndef CHROMASIEVE_RENDER_KEY_FRAME_H
#define CHROMASIEVE_RENDER_KEY_FRAME_H

#include <stddef.h>

#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "key_setup.h"

/* Pixels somewhere in memory: a picture read from a file, or a raw frame. */
struct View {
    int sx = 0, sy = 0;
    bool isfloat = false;
    void *px = nullptr;
};

/* A stream's frames around the one keyed (--temporal), in time order:
 * frames[centre] is the frame itself, the others its neighbours within
 * the run, all raw frames of the stream's size and format. */
struct Neighbourhood {
    const void *frames[2 * kTemporalMaxReach + 1] = {};
    int n = 0, centre = 0;
};

/* A sequence's neighbour file, decoded and encoded for the key, held for
 * the frames after (`held` false: a free picture to read into). */
struct HeldFrame {
    int frame = 0;
    bool held = false;
    Picture pic;
};

/* What a process keeps from one frame to the next: a background still,
 * read once, the clean plate read again for frames on the other pixel
 * path than the setup's (plate.h), and the memory of the frame's pictures, so that frame after
 * frame reuses pages already mapped instead of faulting in new ones. */
struct FrameStore {
    std::string path; /* the background still held in `backdrop` */
    bool isfloat = false;
    Picture backdrop;
    Picture plate; /* empty (0x0) until a frame needs it */
    Picture fg, bg, out;
    /* --temporal: the steadied frame the plug-in keys, a sequence's
     * neighbours (the window of frames around the one keyed, reused by
     * the frames after it), and a stream's neighbours copied where the
     * key's encoding converts them (the stream's own stay as they came) */
    Picture steady;
    std::vector<HeldFrame> window;
    std::vector<Picture> near_copies;
};

struct FrameResult {
    int frame = 0;
    bool ok = false;
    /* when !ok: the failure is not this frame's own (a full disk, a
     * read-only or vanished output folder, no memory), so the frames
     * after it would fail the same way */
    bool stops_run = false;
    std::string report; /* what the plug-in printed */
    std::string err;    /* one line, when !ok */
    std::string note;   /* one line worth saying once for the run (channels left out), or empty */
};

/* How a frame's foreground file is read: as floats for --float and where
 * its encoding is converted (colour_space_path), else as its depth says. */
PixelPath foreground_path(const KeySetup &s);

/* The depth a frame's result is meant to have: --depth, else the
 * foreground file's (`input`, DEPTH_NONE for a raw frame: 8-bit), else,
 * for --float on an 8-bit input, float. */
Depth result_depth(const KeySetup &s, Depth input);

/* Keys one frame. With --temporal the frame is steadied across its
 * neighbours first (temporal/steady.h): for a sequence the files beside
 * it, read here; for a stream `near`, which holds `rawin` at its centre
 * (null: no neighbours). For streams `rawin` holds the frame and the result goes
 * to `rawout`, and `rawbg`, when not null, holds the background stream's
 * frame (of the same size and format); for files all are null and the
 * frame's files are used. An opaque stream's frame gets its full alpha
 * (make_opaque) here, or, with `alpha_later`, keeps the key in it for the
 * stream's writer to fill in. Never throws: running out of memory fails
 * the frame (and the run). */
void key_frame(const KeySetup &s, int frame, void *rawin, void *rawout, void *rawbg, FrameStore *keep,
               FrameResult *r, bool alpha_later = false, const Neighbourhood *near = nullptr);

/* --temporal: frame `frame` as key_frame pulls its key from it, steadied
 * across its neighbours as key_frame steadies it: a sequence's frame read
 * from its file with the files beside it, or a stream's frame at
 * near->centre with near's others. In the encoding the key works in.
 * False, with *err, when the frame cannot be read. What a choice made
 * before the run from its first frame looks at (key --auto). */
bool steadied_frame(const KeySetup &s, int frame, const Neighbourhood *near, Picture *steady, std::string *err);

/* The one line for a frame that did not fit in memory: the command's own
 * buffers, or one of the plug-in's that the host refused. */
extern const char kNoMemory[];

/* Renders one frame through the plug-in, as host_render does. False when
 * the host refused one of the plug-in's buffers meanwhile: the plug-in then
 * copies the frame through unkeyed, so `out` is not a keyed frame. */
bool render_keyed(const HostPlugin *plug, void *cast, int frame, int sx, int sy, ImBuf *fg, ImBuf *bg, ImBuf *out);

/* key_frame for a file frame, all but the writing of its file: the
 * result, keyed and planned, is in keep->out, and r->ok says it is ready
 * for write_frame, which may then run on another thread while this one
 * goes on to the next frame (into another FrameStore's `out`, or after
 * swapping this one's away). Never throws. */
void key_frame_unwritten(const KeySetup &s, int frame, FrameStore *keep, FrameResult *r);

/* Writes the file of a frame keyed by key_frame_unwritten (when r->ok);
 * a failure fails the frame. Never throws. */
void write_frame(const KeySetup &s, int frame, const Picture &out, FrameResult *r);

/* Full alpha in `npix` RGBA pixels (bytes or floats): what a raw stream
 * carries instead of the key when its output is opaque (output_alpha.h),
 * since a stream has no channels to leave out. */
void make_opaque(void *px, size_t npix, bool isfloat);

#endif
