/* How a raw stream ended (stream_end.h). */
#include "stream_end.h"

#include <stdio.h>

#include <string>

/* "the 3 frames before it were written", or how few there were. */
static std::string written_before(int written)
{
    return written == 0   ? "no frame was written"
           : written == 1 ? "the 1 frame before it was written"
                          : "the " + std::to_string(written) + " frames before it were written";
}

/* --frames as it was given: "A" or "A-B". */
static std::string range_text(const KeySetup &s)
{
    return "--frames " + std::to_string(s.first) + (s.last > s.first ? "-" + std::to_string(s.last) : "");
}

/* A stream that held no frame at all: the decoder before us failed, or
 * the wrong file. */
static void say_empty(const KeySetup &s, const std::string &name)
{
    fprintf(stderr, "chromasieve: %s is empty: no frame of %zu bytes (%dx%d %s) came\n", name.c_str(),
            stream_frame_bytes(s), s.rw, s.rh, s.rawfloat ? "RGBA float" : "RGBA8");
}

/* A stream that ended inside frame `frame`, after `got` of its bytes. */
static void say_cut(const KeySetup &s, const std::string &name, int frame, size_t got, int written)
{
    fprintf(stderr, "chromasieve: %s ended inside frame %d (%zu of %zu bytes); %s\n", name.c_str(), frame, got,
            stream_frame_bytes(s), written_before(written).c_str());
}

bool say_stream_end(const KeySetup &s, const Source &src, int written)
{
    const char *fg = "standard input";
    std::string bg = "the background stream " + s.background_raw;
    bool bounded = s.has_frames && !s.open_end;
    if (src.cut_frame) {
        say_cut(s, fg, src.cut_frame, src.cut_got, written);
        return false;
    }
    /* a background stream shorter than the standard input */
    if (src.bg_end_frame) {
        if (src.bg_got) say_cut(s, bg, src.bg_end_frame, src.bg_got, written);
        else if (src.bg_end_frame == s.first) say_empty(s, bg);
        else
            fprintf(stderr, "chromasieve: %s ended before frame %d; %s\n", bg.c_str(), src.bg_end_frame,
                    written_before(written).c_str());
        return false;
    }
    if (src.count == 0) {
        say_empty(s, fg);
        return false;
    }
    if (bounded && s.first + src.count <= s.last) {
        fprintf(stderr, "chromasieve: %s ended before frame %d of %s; %s\n", fg, s.first + src.count,
                range_text(s).c_str(), written_before(written).c_str());
        return false;
    }
    if (src.goes_on) {
        fprintf(stderr,
                "chromasieve: %s goes on after frame %d, the last of %s; the rest was not read (--frames %d- keys "
                "the stream to its end)\n",
                fg, s.last, range_text(s).c_str(), s.first);
        return false;
    }
    return true;
}
