/* What `chromasieve key` was asked to do: the setup the command reads
 * from its arguments (cli/key_arguments.cpp) and every part of the run works from. */
#ifndef CHROMASIEVE_RENDER_KEY_SETUP_H
#define CHROMASIEVE_RENDER_KEY_SETUP_H

#include <stddef.h>

#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "refine.h"
#include "temporal/steady.h"

/* Everything `chromasieve key` was asked to do. */
struct KeySetup {
    HostPlugin plug;                  /* loaded, its table read */
    std::vector<unsigned char> block; /* the table's defaults with --set applied */
    std::string foreground;           /* file, pattern, or "-" for a raw stream */
    std::string background;           /* file, pattern, or empty */
    std::string background_raw;       /* --background-raw: a second raw stream (file or named pipe), or empty */
    std::string plate;                /* --plate: the clean plate, a still, or empty */
    Picture plate_picture;            /* it, read at setup on the frames' path, encoded as they are (plate.h) */
    std::string output;               /* file, pattern, or "-" for a raw stream */
    bool has_frames = false;          /* --frames was given */
    int first = 1, last = 1;          /* --frames A-B (a stream's first frame is numbered A) */
    bool open_end = false;            /* --frames A-: a stream read to its end (last unused) */
    std::string frames_found;         /* the input pattern whose files gave first..last, without --frames */
    bool force_float = false;         /* --float */
    ColourSpace colour_space = COLOUR_SPACE_SRGB; /* --colorspace: the inputs' encoding */
    bool raw = false, rawfloat = false; /* --raw / --raw-float */
    int rw = 0, rh = 0;               /* raw frame size */
    int jobs = 1;                     /* worker processes; 1 renders in this process */
    size_t memory = 0;                /* --memory: bytes the frames in flight may take, 0 for what is available */
    bool quiet = false;               /* no progress bar (the caller sets talk 0) */
    bool verbose = false;             /* the report on the console also beside the bar, and the last line */
    bool opaque = false;              /* --opaque: write R, G, B without the key */
    bool straight = false;            /* the key's colour divided by alpha before it is written (straight_colour.h) */
    bool associated = false;          /* the key's colour left associated (--alpha premultiplied, EXR) */
    int depth = 0;                    /* --depth: a Depth (images.h), 0 for the input's */
    bool skip_existing = false;       /* --skip-existing: output frames already there are kept */
    bool overwrite_input = false;     /* --overwrite-input: OUTPUT may be an input file */
    std::string report;               /* --report FILE: one JSON line per frame, or empty */
    bool refine = false;              /* --refine: the matte refined after the key */
    RefineSettings refine_with;       /* its radius and eps */
    bool refine_over_image = false;   /* the key lays the background image (check=second) */
    bool temporal = false;            /* --temporal: each frame steadied across its neighbours before the key */
    TemporalSettings temporal_with;   /* its reach and grain */
    bool temporal_regrain = false;    /* the grain laid back on the result: the display is the composite */
    std::vector<std::string> args;    /* the arguments after `key`, read again by each worker */
    std::string auto_line;            /* --auto: the flags it found, as typed */
    std::vector<unsigned char> stream_head; /* --auto: the stream's first bytes, read from a pipe to find them */
    /* clips (video/): the foreground or the output is a video file, keyed
     * as a stream of frames of the clip's size (rw, rh; rawfloat for the
     * float path) */
    bool clip_in = false;             /* FOREGROUND is a clip */
    bool clip_out = false;            /* OUTPUT is a clip */
    bool clip_background = false;     /* --background is a clip, laid frame for frame */
    std::string codec;                /* --codec: the output clip's encoder, or empty for the extension's */
    std::string pixel_format;         /* --pixel-format: the output clip's, or empty for the codec's */
    double quality = -1;              /* --quality: the output clip's encoder's, or -1 for its own */
    int rate_num = 0, rate_den = 1;   /* --rate: a clip made from stills or a sequence, or 0 for 25 */
    int clip_bits = 8;                /* bits per channel of the foreground */
    long clip_frames = 0;             /* the frames the foreground clip holds, 0 unknown */
    std::string clip_line;            /* the line saying how the output clip is encoded */
};

/* Whether the run's frames go through the stream path: a raw stream, or
 * a clip in or out. */
inline bool keyed_as_stream(const KeySetup &s) { return s.raw || s.clip_in || s.clip_out || s.clip_background; }

/* Whether an output clip is stored deeper than 8 bits where its codec can:
 * as --depth says, else for a clip (or files) deeper than 8 bits keyed on
 * the float path. */
inline bool clip_out_deep(const KeySetup &s) { return s.depth ? s.depth != DEPTH_8 : s.rawfloat && s.clip_bits > 8; }

/* Whether a stream's frames have a background frame beside each: a
 * second raw stream, or a background clip. */
inline bool stream_background(const KeySetup &s) { return !s.background_raw.empty() || s.clip_background; }

/* Bytes in one raw frame of the stream. */
inline size_t stream_frame_bytes(const KeySetup &s)
{
    return (size_t)4 * s.rw * s.rh * (s.rawfloat ? sizeof(float) : 1);
}

#endif
