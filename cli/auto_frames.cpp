/* The steadied first frame (auto_frames.h). */
#include "auto_frames.h"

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
        if (clip_frame_shape(t, err)) clip_first_frames(t, head_count(t), &frames, &whole);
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
