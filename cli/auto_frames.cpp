/* The steadied first frame (auto_frames.h). */
#include "auto_frames.h"

#include <string.h>

#include <vector>

#include "settings/settings.h"
#include "video/video.h"

/* The frames the run's first frame takes from the stream's start: itself
 * and those after it within reach and within --frames A-B. */
static int head_count(const KeySetup &s)
{
    int reach = s.temporal_with.reach;
    if (s.has_frames && !s.open_end && s.last - s.first < reach) reach = s.last - s.first;
    return 1 + reach;
}

/* The first `count` frames of a clip, or of a sequence keyed into one, as
 * the run reads them (clip_run's reader): *whole of them, one after
 * another in `frames`, each t.rw by t.rh on t.rawfloat's path. */
static void run_frames(const KeySetup &t, int count, std::vector<unsigned char> *frames, int *whole)
{
    size_t n = stream_frame_bytes(t);
    frames->resize(n * (size_t)count);
    *whole = 0;
    std::string err;
    if (t.clip_in) {
        ClipReader *r = clip_open(t.foreground, t.rawfloat, &err);
        if (!r) return;
        long long pts;
        if (t.first <= 1 || clip_skip(r, t.first - 1, &err))
            while (*whole < count && clip_read(r, frames->data() + n * (size_t)*whole, &pts, &err) > 0) ++*whole;
        clip_close(r);
    } else {
        for (; *whole < count; ++*whole) {
            Picture pic;
            if (!image_read(frame_path(t.foreground, t.first + *whole), t.rawfloat ? PATH_FLOATS : PATH_BYTES, &pic,
                            &err) ||
                pic.sx != t.rw || pic.sy != t.rh)
                break;
            memcpy(frames->data() + n * (size_t)*whole, t.rawfloat ? (const void *)pic.floats.data() : pic.bytes.data(),
                   n * (t.rawfloat ? sizeof(float) : 1));
        }
    }
    frames->resize(n * (size_t)*whole);
}

/* A clip run's frame size and path, as clip_setup will set them. */
static bool clip_frames_of(KeySetup &t, std::string *err)
{
    int bits;
    if (t.clip_in) {
        ClipInfo info;
        if (!clip_probe(t.foreground, &info, err)) return false;
        t.rw = info.sx, t.rh = info.sy, bits = info.bits;
    } else {
        ImageHeader h;
        if (!image_header(frame_path(t.foreground, t.first), &h, err)) return false;
        t.rw = h.sx, t.rh = h.sy, bits = h.depth == DEPTH_8 ? 8 : 16;
    }
    t.rawfloat = t.force_float || bits > 8 || t.colour_space != COLOUR_SPACE_SRGB;
    return true;
}

bool steadied_first_frame(KeySetup &s, ColourSpace cs, Picture *pic, std::string *err)
{
    /* the run's setup as the key will have it: steadied, in its encoding */
    KeySetup t = s;
    t.temporal = true, t.colour_space = cs;
    if (!keyed_as_stream(s)) {
        /* a sequence keyed into files: the files beside its first frame */
        return steadied_frame(t, t.first, nullptr, pic, err);
    }
    std::vector<unsigned char> frames;
    const unsigned char *first = frames.data();
    int whole = 0;
    if (s.raw) {
        first = read_stream_frames(s, head_count(s), &frames, &whole, err);
        if (!first) return *err = "--auto: " + *err, false;
        /* an 8-bit stream is keyed as it is (another encoding is refused) */
        if (!s.rawfloat) t.colour_space = COLOUR_SPACE_SRGB;
    } else {
        if (clip_frames_of(t, err)) run_frames(t, head_count(t), &frames, &whole);
        first = frames.data();
        if (whole == 0) {
            /* the reason, as the first frame's own reading gives it */
            Picture shot;
            if (s.clip_in ? !clip_picture(s.foreground, s.first, t.rawfloat ? PATH_FLOATS : PATH_AUTO, &shot, err)
                          : !image_read(frame_path(s.foreground, s.first), PATH_AUTO, &shot, err))
                return false;
            *err = "--auto: cannot read the first frame of the run as its key reads it";
            return false;
        }
    }
    Neighbourhood near;
    size_t n = stream_frame_bytes(t);
    for (int i = 0; i < whole; i++) near.frames[near.n++] = first + n * (size_t)i;
    return steadied_frame(t, t.first, &near, pic, err);
}
