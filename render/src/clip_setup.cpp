/* The setup of a clip run (clip_setup.h). */
#include "clip_setup.h"

#include <errno.h>

#include "settings/settings.h"
#include "video/video.h"

static std::string size_text(int sx, int sy) { return std::to_string(sx) + "x" + std::to_string(sy); }

// Sets the size, bit depth and path that the rest of the setup and the run rely on. A sequence is
// judged by the header of its first frame alone; read_file_frame checks the size of each later one
// as it is read.
bool clip_frame_shape(KeySetup &s, std::string *err)
{
    if (s.clip_in) {
        ClipInfo info;
        if (!clip_probe(s.foreground, &info, err)) return false;
        s.rw = info.sx, s.rh = info.sy, s.clip_bits = info.bits, s.clip_frames = info.frames;
        // The end stays open because the frame count may be unknown (last is then 1); key_clip
        // does not hold an open run to `last`.
        if (!s.has_frames) s.first = 1, s.open_end = true, s.last = info.frames > 0 ? (int)info.frames : 1;
    } else {
        ImageHeader h;
        if (!image_header(frame_path(s.foreground, s.first), &h, err)) return false;
        // Anything but 8-bit counts as 16 here, float files included, which is enough to choose
        // the float path below.
        s.rw = h.sx, s.rh = h.sy, s.clip_bits = h.depth == DEPTH_8 ? 8 : 16;
    }
    /* 10- and 12-bit clips (and deep files) on the float path, as a deep still */
    s.rawfloat = s.force_float || s.clip_bits > 8 || s.colour_space != COLOUR_SPACE_SRGB;
    return true;
}

/* The frames' size and path, and a background clip of their size. */
static bool frames_of(KeySetup &s, std::string *err)
{
    // Must come first: the background is compared with the size set here.
    if (!clip_frame_shape(s, err)) return false;
    if (s.clip_background) {
        ClipInfo bg;
        if (!clip_probe(s.background, &bg, err)) return false;
        if (bg.sx != s.rw || bg.sy != s.rh) {
            *err = "background " + s.background + " is " + size_text(bg.sx, bg.sy) + " but foreground " +
                   frame_path(s.foreground, s.first) + " is " + size_text(s.rw, s.rh) + "; they must be the same size";
            return false;
        }
    }
    return true;
}

/* How the output clip is encoded: the line that says so. */
static bool plan_output(KeySetup &s, std::string *err, bool *mistake)
{
    // These fields match those start_writer fills in; if the two drift apart, the line shown no
    // longer describes the clip written.
    ClipOutput out;
    out.path = s.output, out.codec = s.codec, out.pixels = s.pixel_format, out.quality = s.quality;
    out.sx = s.rw, out.sy = s.rh, out.floats = s.rawfloat, out.deep = clip_out_deep(s);
    out.alpha = !s.opaque;
    ClipPlan plan;
    // errno is read straight after the failed call, before anything can change it. ELIBACC means a
    // library could not be used, which is not a mistake in the command.
    if (!clip_plan(out, &plan, err)) {
        *mistake = errno != ELIBACC;
        return false;
    }
    if (!s.opaque && !plan.alpha) {
        *err = "cannot write " + s.output + ": " + plan.encoder + " (" + plan.pixels +
               ") has no alpha channel for the key; --opaque writes the colour alone, or use .mov (ProRes 4444), .mkv "
               "(FFV1) or .webm (VP9)";
        *mistake = true;
        return false;
    }
    s.clip_line = plan.line;
    return true;
}

// The output is planned last since it needs the size and path from frames_of, and only when asked
// for and when the output is a clip. Failures of frames_of leave *mistake false.
bool clip_setup(KeySetup &s, bool plan, std::string *err, bool *mistake)
{
    *mistake = false;
    if (!frames_of(s, err)) return false;
    return !plan || !s.clip_out || plan_output(s, err, mistake);
}
