/* A run from a clip or into one (clip_run.h). */
#include "clip_run.h"

#include <limits.h>
#include <string.h>

#include "settings/settings.h"
#include "stream.h"

/* The frame's pixels in a picture of the run's size and path. */
static void picture_of(const KeySetup &s, const unsigned char *px, Picture *pic)
{
    // The cast comes first so that the whole product is counted in size_t: 4 x 32768 x 16384 is
    // 2^31, one more than an int holds.
    size_t n = (size_t)4 * s.rw * s.rh;
    pic->sx = s.rw, pic->sy = s.rh, pic->isfloat = s.rawfloat;
    // px is a byte pointer on both paths; on the float path it points at floats, so n counts
    // values, not bytes. The vector not in use is emptied, leaving the picture with one set of
    // pixels.
    if (s.rawfloat) pic->floats.assign((const float *)px, (const float *)px + n), pic->bytes.clear();
    else pic->bytes.assign(px, px + n), pic->floats.clear();
}

/* A frame of a sequence read for an output clip: the size of the first. */
static int read_file_frame(ClipEnds *ends, int frame, unsigned char *into)
{
    // Unlike a clip, a sequence has no end to report: a missing file is a failure (-1), never 0.
    const KeySetup &s = *ends->s;
    std::string name = frame_path(s.foreground, frame);
    Picture pic;
    // The path is asked for outright, whatever depth the file has, so that the copy below finds
    // its values in the vector it reads from.
    if (!image_read(name, s.rawfloat ? PATH_FLOATS : PATH_BYTES, &pic, &ends->bad)) {
        ends->bad_frame = frame;
        return -1;
    }
    // This must come before the copy, which takes s.rw x s.rh pixels from the picture whatever its
    // real size.
    if (pic.sx != s.rw || pic.sy != s.rh) {
        ends->bad_frame = frame;
        ends->bad = name + " is " + std::to_string(pic.sx) + "x" + std::to_string(pic.sy) + ", the clip's frames " +
                    std::to_string(s.rw) + "x" + std::to_string(s.rh);
        return -1;
    }
    size_t n = (size_t)4 * s.rw * s.rh;
    if (s.rawfloat) memcpy(into, pic.floats.data(), n * sizeof(float));
    else memcpy(into, pic.bytes.data(), n);
    // The reader adds to the map while the writer looks up and erases in it.
    std::lock_guard<std::mutex> hold(ends->m);
    // Files carry no time, so a frame's time is its place in the run: with first 101, frame 103
    // gets 2.
    ends->times[frame] = frame - s.first;
    return 1;
}

// A clip gives its next picture whatever `frame` says; the number only labels it. So the reader
// must already stand at s.first, and the calls must count up from there one by one. Without a
// reader, the number picks the file.
int clip_read_frame(ClipEnds *ends, int frame, unsigned char *into)
{
    if (!ends->reader) return read_file_frame(ends, frame, into);
    long long t;
    std::string err;
    int got = clip_read(ends->reader, into, &t, &err);
    if (got < 0) ends->bad = err, ends->bad_frame = frame;
    // A 48-frame clip read from frame 1 gives 0 when asked for frame 49, so ended_after becomes
    // 48.
    if (got == 0) ends->ended = true, ends->ended_after = frame - 1;
    if (got <= 0) return got;
    std::lock_guard<std::mutex> hold(ends->m);
    // start_writer passes this on as the place in the source where the output starts.
    if (frame == ends->s->first) ends->first_time = t;
    ends->times[frame] = t;
    return 1;
}

// Reads up to `count` frames from s.first through ends of its own, so a run's reader is not moved.
// No reason for a failure is passed on: *whole just comes out smaller than count, and *frames is
// cut to match.
void clip_first_frames(const KeySetup &s, int count, std::vector<unsigned char> *frames, int *whole)
{
    size_t n = stream_frame_bytes(s);
    frames->resize(n * (size_t)count);
    *whole = 0;
    ClipEnds ends;
    ends.s = &s;
    std::string err;
    if (s.clip_in) {
        ends.reader = clip_open(s.foreground, s.rawfloat, &err);
        // A count of 0 also keeps the loop from running without a reader, when clip_read_frame
        // would take the clip's name for a file pattern.
        if (!ends.reader || (s.first > 1 && !clip_skip(ends.reader, s.first - 1, &err))) count = 0;
    }
    while (*whole < count && clip_read_frame(&ends, s.first + *whole, frames->data() + n * (size_t)*whole) > 0)
        ++*whole;
    if (ends.reader) clip_close(ends.reader);
    frames->resize(n * (size_t)*whole);
}

// No time is kept here, as the output follows the foreground's times. bg_ended is the frame that
// was not there, one more than what ended_after would hold for the same length.
int clip_read_background(ClipEnds *ends, int frame, unsigned char *into)
{
    long long t;
    int got = clip_read(ends->bg_reader, into, &t, &ends->bg_bad);
    if (got < 0) ends->bg_bad_frame = frame;
    if (got == 0) ends->bg_ended = frame;
    return got;
}

/* The output clip, made when its first frame comes, with the time of the
 * source's frame it starts at. */
static bool start_writer(ClipEnds *ends, std::string *err)
{
    const KeySetup &s = *ends->s;
    ClipOutput out;
    out.path = s.output, out.codec = s.codec, out.pixels = s.pixel_format, out.quality = s.quality;
    // With no rate set, the defaults of ClipOutput stand.
    if (s.rate_num > 0) out.rate_num = s.rate_num, out.rate_den = s.rate_den;
    out.sx = s.rw, out.sy = s.rh, out.floats = s.rawfloat, out.deep = clip_out_deep(s);
    out.alpha = !s.opaque;
    if (s.clip_in) {
        out.source = s.foreground;
        out.first_pts = ends->first_time, out.first_frame = s.first;
        // False only for a range with a stated end, as 10-20; a run without a range, or with an
        // open one, goes to the source's end.
        out.to_end = !(s.has_frames && !s.open_end);
    }
    ends->writer = clip_create(out, &ends->notes, err);
    return ends->writer != nullptr;
}

/* A frame of a clip written as a file of a pattern. */
static bool write_file_frame(ClipEnds *ends, int frame, const unsigned char *px, std::string *err)
{
    const KeySetup &s = *ends->s;
    std::string name = frame_path(s.output, frame);
    Picture pic;
    picture_of(s, px, &pic);
    // The format is asked once, for the first file, and its depth kept for the files after it.
    if (!ends->planned) {
        // The order matters: a 10-bit clip runs on the float path too, so testing rawfloat first
        // would store it as floats instead of 16 bits. A depth set by the user goes before both.
        Depth wanted = s.depth ? (Depth)s.depth : s.clip_bits > 8 ? DEPTH_16 : s.rawfloat ? DEPTH_FLOAT : DEPTH_8;
        bool alpha;
        if (!image_plan(name, wanted, &ends->stored, &alpha, err)) return false;
        ends->planned = true;
    }
    pic.depth = ends->stored;
    pic.associated = s.associated;
    return image_write(name, pic, !s.opaque, err);
}

bool clip_write_frame(ClipEnds *ends, int frame, const unsigned char *px, std::string *err)
{
    const KeySetup &s = *ends->s;
    if (!s.clip_out) return write_file_frame(ends, frame, px, err);
    long long t;
    {
        // Held for the map alone, so that reading does not wait while a frame is encoded.
        std::lock_guard<std::mutex> hold(ends->m);
        auto at = ends->times.find(frame);
        t = at == ends->times.end() ? frame - s.first : at->second;
        // Erasing keeps the map down to the frames read but not yet written.
        if (at != ends->times.end()) ends->times.erase(at);
    }
    // Made this late, the output clip is not begun by a run that fails before its first keyed
    // frame.
    if (!ends->writer && !start_writer(ends, err)) return false;
    return clip_write(ends->writer, px, t, err);
}

// True means that the stream ran, not that all went well: a clip that broke or ended early still
// returns true, with the reason in *failure, so callers must look at both.
bool key_clip(const KeySetup &s, int njobs, Source *src, Progress *bar, std::string *failure, int *failed_frame,
              int *written)
{
    ClipEnds ends;
    ends.s = &s;
    if (s.clip_in) {
        ends.reader = clip_open(s.foreground, s.rawfloat, failure);
        if (!ends.reader) return false;
        if (s.first > 1 && !clip_skip(ends.reader, s.first - 1, failure)) {
            clip_close(ends.reader);
            return false;
        }
    }
    if (s.clip_background) {
        /* frame for frame: a foreground clip's frame A over the background's frame A */
        ends.bg_reader = clip_open(s.background, s.rawfloat, failure);
        // Only a foreground clip moves the background on: with --frames 10-20 both skip 9 frames.
        // Over a sequence of files, the background starts at its own first frame.
        if (!ends.bg_reader || (s.clip_in && s.first > 1 && !clip_skip(ends.bg_reader, s.first - 1, failure))) {
            clip_close(ends.reader);
            clip_close(ends.bg_reader);
            return false;
        }
    }
    if (!s.clip_line.empty() && !s.quiet) fprintf(stderr, "chromasieve: %s\n", s.clip_line.c_str());
    bool ran = key_stream(s, njobs, -1, src, bar, failure, failed_frame, written, &ends);
    clip_close(ends.reader);
    clip_close(ends.bg_reader);
    if (!ran) {
        clip_abandon(ends.writer);
        return false;
    }
    /* the frames keyed before a failure make a whole clip */
    std::string err;
    // clip_finish stands before the test of *failure so that it is called after a failed run too;
    // its own error is kept only when there is no earlier one.
    if (ends.writer && !clip_finish(ends.writer, &err) && failure->empty()) *failure = err, *failed_frame = 0;
    for (size_t at = 0, nl; !s.quiet && (nl = ends.notes.find('\n', at)) != std::string::npos; at = nl + 1)
        fprintf(stderr, "chromasieve: %s\n", ends.notes.substr(at, nl - at).c_str());
    std::string went = s.clip_out ? "are in " + s.output : "are written";
    std::string before = *written ? "; the " + std::to_string(*written) + " frames before it " + went : "";
    /* whichever clip stopped at the earlier frame stopped the run; the
     * foreground's end comes first: a background that ends with it ends
     * nothing early */
    int fg_stop = !ends.bad.empty() ? ends.bad_frame : ends.ended ? ends.ended_after + 1 : INT_MAX;
    // INT_MAX stands for a clip that did not stop. With a foreground of 48 frames fg_stop is 49: a
    // background ending before frame 41 is reported, one ending before 49 is not.
    int bg_stop = !ends.bg_bad.empty() ? ends.bg_bad_frame : ends.bg_ended ? ends.bg_ended : INT_MAX;
    if (failure->empty() && bg_stop < fg_stop && !ends.bg_bad.empty()) {
        *failure = "background: " + ends.bg_bad + before;
        *failed_frame = 0;
    } else if (failure->empty() && bg_stop < fg_stop) {
        *failure = "the background clip " + s.background + " ends before frame " + std::to_string(ends.bg_ended) + before;
        *failed_frame = 0;
    } else if (failure->empty() && !ends.bad.empty()) {
        *failure = ends.bad + before;
        *failed_frame = 0;
    } else if (failure->empty() && ends.ended && s.has_frames && !s.open_end && ends.ended_after < s.last) {
        *failure = s.foreground + " ends after frame " + std::to_string(ends.ended_after) + ", before the end of --frames " +
                   std::to_string(s.first) + "-" + std::to_string(s.last);
        *failed_frame = 0;
    } else if (failure->empty() && s.clip_in && *written == 0) {
        *failure = s.foreground + " holds no frame " + std::to_string(s.first);
    }
    return true;
}
