/* Reading the arguments of `key` (key_arguments.h), in phases: the options
 * parsed as given, the rules between them checked, the settings applied
 * onto the plug-in's defaults, the rules on those settings checked, and
 * what the run will read and write probed. Each phase stops at the first
 * wrong thing, and the phases run in this order, so that of several wrong
 * things the same one is always said. */
#include "key_arguments.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "auto_frames.h"
#include "host.h"
#include "images/images.h"
#include "plugin_file.h"
#include "render/render.h"
#include "settings/settings.h"
#include "shots/shots.h"
#include "video/video.h"

namespace {

/* --set NAME=VALUE, --params FILE and --refine, applied in the order
 * given */
enum SettingKind { SET, PARAMS, REFINE };
struct Setting {
    SettingKind kind;
    std::string text;
};

/* The options of `key` as they were given, before any rule between them
 * is checked (those the setup keeps as given go straight into it). */
struct KeyOptions {
    std::string plugin, frames, jobs, raw, rawfloat, save_params, depth, colour_space, memory, alpha;
    std::string quality, rate; /* an output clip's --quality and --rate */
    std::string temporal;      /* --temporal off|reach=R[,grain=G], or empty for the default */
    bool memory_given = false; /* --memory, even with an empty value */
    bool opaque = false, keep_alpha = false;
    bool auto_key = false; /* --auto: the key found from the first frame */
    std::vector<Setting> sets;
    std::vector<std::string> positional;
};

}  // namespace

/* A usage error of `key`, and a failure, said by *msg. */
static KeyRead usage(std::string *msg, const std::string &text)
{
    *msg = text;
    return KEY_USAGE;
}

static KeyRead failed(std::string *msg, const std::string &text)
{
    *msg = text;
    return KEY_FAILED;
}

/* ---- parse: the arguments into the options as given --------------------- */

static KeyRead parse_key(Args &a, KeySetup &s, KeyOptions &o, std::string *msg)
{
    s.args.assign(a.v.begin() + a.i, a.v.end());
    const std::vector<Option> options = {
        value_option("--output", "-o", &s.output),
        value_option("--background", nullptr, &s.background),
        value_option("--background-raw", nullptr, &s.background_raw),
        value_option("--plate", nullptr, &s.plate),
        value_option("--plugin", nullptr, &o.plugin),
        value_option("--frames", nullptr, &o.frames),
        value_option("--jobs", "-j", &o.jobs),
        value_option("--raw", nullptr, &o.raw),
        value_option("--raw-float", nullptr, &o.rawfloat),
        value_option("--save-params", nullptr, &o.save_params),
        value_option("--report", nullptr, &s.report),
        value_option("--depth", nullptr, &o.depth),
        value_option("--colorspace", nullptr, &o.colour_space),
        value_option("--alpha", nullptr, &o.alpha),
        value_option("--codec", nullptr, &s.codec),
        value_option("--quality", nullptr, &o.quality),
        value_option("--pixel-format", nullptr, &s.pixel_format),
        value_option("--rate", nullptr, &o.rate),
        {"--memory", nullptr, Option::VALUE,
         [&o](const std::string &value, std::string *) {
             o.memory = value, o.memory_given = true;
             return true;
         }},
        {"--set", nullptr, Option::VALUE,
         [&o](const std::string &value, std::string *msg) {
             if (value.find('=') == std::string::npos || value[0] == '=') {
                 *msg = "--set " + shown_value(value) + ": expected NAME=VALUE, for example --set ymin=0.2";
                 return false;
             }
             o.sets.push_back({SET, value});
             return true;
         }},
        {"--params", nullptr, Option::VALUE,
         [&o](const std::string &path, std::string *) {
             o.sets.push_back({PARAMS, path});
             return true;
         }},
        flag_option("--float", nullptr, &s.force_float),
        flag_option("--opaque", nullptr, &o.opaque),
        flag_option("--keep-alpha", nullptr, &o.keep_alpha),
        flag_option("--quiet", "-q", &s.quiet),
        flag_option("--verbose", "-v", &s.verbose),
        flag_option("--skip-existing", nullptr, &s.skip_existing),
        /* --refine alone is "on"; its settings are checked as given */
        {"--refine", nullptr, Option::FLAG,
         [&o](const std::string &, std::string *) {
             o.sets.push_back({REFINE, "on"});
             return true;
         }},
        {"--refine", nullptr, Option::ATTACHED,
         [&o](const std::string &text, std::string *msg) {
             RefineSettings checked;
             if (!refine_parse(text, &checked, msg)) return false;
             o.sets.push_back({REFINE, text});
             return true;
         }},
        flag_option("--overwrite-input", nullptr, &s.overwrite_input),
        flag_option("--auto", nullptr, &o.auto_key),
        /* checked as given, as --refine is */
        {"--temporal", nullptr, Option::VALUE,
         [&o](const std::string &text, std::string *msg) {
             TemporalSettings checked;
             if (text != "off" && !temporal_parse(text, &checked, msg)) {
                 *msg = "--temporal: " + *msg + ", or off";
                 return false;
             }
             o.temporal = text;
             return true;
         }},
    };
    switch (read_options(a, options, &o.positional, msg)) {
    case OPTIONS_HELP:
        return KEY_HELP;
    case OPTIONS_WRONG:
        return KEY_USAGE;
    case OPTIONS_READ:
        break;
    }
    return KEY_READY;
}

/* ---- validate: the rules between the options ----------------------------- */

/* A raw stream's options, and a second raw stream's. */
static KeyRead check_streams(const KeyOptions &o, KeySetup &s, std::string *msg)
{
    if (!o.raw.empty() && !o.rawfloat.empty()) return usage(msg, "--raw and --raw-float exclude each other");
    if (!o.raw.empty() || !o.rawfloat.empty()) {
        s.raw = true;
        s.rawfloat = !o.rawfloat.empty();
        const std::string &size = s.rawfloat ? o.rawfloat : o.raw;
        if (!parse_size(size, &s.rw, &s.rh))
            return usage(msg, "--raw" + std::string(s.rawfloat ? "-float " : " ") + size +
                                  ": expected WxH, for example 1920x1080");
        if (s.foreground != "-" || s.output != "-")
            return usage(msg, "--raw reads standard input and writes standard output: use - as FOREGROUND and -o -");
        /* both account for output files, which a stream has none of */
        if (s.skip_existing)
            return usage(msg, "--skip-existing keeps output files: it needs an OUTPUT file or pattern, not --raw");
        if (!s.report.empty())
            return usage(msg, "--report accounts for output files: it needs an OUTPUT file or pattern, not --raw");
    } else if (s.foreground == "-" || s.output == "-") {
        return usage(msg, "- (standard input or output) needs --raw WxH or --raw-float WxH");
    }
    if (!s.background_raw.empty()) {
        if (!s.raw)
            return usage(msg, "--background-raw is a second raw stream beside the first: it needs --raw WxH or "
                              "--raw-float WxH");
        if (!s.background.empty()) return usage(msg, "--background and --background-raw exclude each other");
        if (s.background_raw == "-")
            return usage(msg, "--background-raw -: standard input is the foreground; give a file or a named pipe");
    }
    return KEY_READY;
}

/* --frames, --jobs and --memory. */
static KeyRead check_numbers(const KeyOptions &o, KeySetup &s, std::string *msg)
{
    if (!o.frames.empty()) {
        if (!parse_frames(o.frames, &s.first, &s.last, &s.open_end))
            return usage(msg, "--frames " + shown_value(o.frames) + ": expected A-B with 0 <= A <= B, or one frame number" +
                                  (s.raw ? ", or A- to the stream's end" : ""));
        if (s.open_end && !s.raw && !s.clip_in)
            return usage(msg, "--frames " + shown_value(o.frames) + ": a range without an end is for a --raw stream, read to its "
                                                       "end; files need A-B");
        s.has_frames = true;
    }
    s.jobs = usable_cpus();
    if (!o.jobs.empty()) {
        long j;
        if (!parse_int(o.jobs, 1, 256, &j)) return usage(msg, "--jobs " + shown_value(o.jobs) + ": expected a number from 1 to 256");
        s.jobs = (int)j;
    }
    if (o.memory_given) {
        unsigned long long bytes;
        if (!parse_bytes(o.memory, &bytes) || bytes > SIZE_MAX)
            return usage(msg, "--memory " + shown_value(o.memory) + ": expected an amount of memory, for example 512M or 4G");
        s.memory = (size_t)bytes;
    }
    return KEY_READY;
}

/* The names of the inputs and the output: files, or patterns numbered by
 * --frames. */
static KeyRead check_names(KeySetup &s, bool in_worker, std::string *msg)
{
    std::string err;
    for (const std::string *name : {&s.foreground, &s.background, &s.output})
        if (!pattern_ok(*name, &err)) return usage(msg, err);
    if (is_pattern(s.plate))
        return usage(msg, "--plate " + s.plate + ": a clean plate is one still, held for every frame, not a pattern");
    /* a stream without --frames is numbered from the first frame of its
     * background pattern that is there, else from 1 (the workers are
     * handed each frame's number, so only the command looks) */
    if (s.raw && !s.has_frames && is_pattern(s.background) && !in_worker &&
        !first_frame_on_disk(s.background, &s.first))
        return failed(msg, "no file of the background pattern " + s.background +
                               " is there to number the stream from; --frames A- gives its first frame's number");
    if (s.clip_in) {
        /* a clip's frames are numbered by the clip, from 1 */
        bool one = s.has_frames && !s.open_end && s.last == s.first;
        if (!s.clip_out && !is_pattern(s.output) && !one)
            return usage(msg, "the frames of the clip " + s.foreground +
                                  " need an OUTPUT clip (.mov, .mkv, .webm, ...) or pattern such as out.%04d.png");
        if (is_pattern(s.background) && !s.has_frames) return usage(msg, "a frame pattern needs --frames A-B");
    } else if (!s.raw) {
        /* an input pattern without --frames keys the longest run of its
         * files that are there; the workers are handed it as --frames */
        if ((is_pattern(s.foreground) || is_pattern(s.background)) && !s.has_frames && !in_worker) {
            const std::string &pattern = is_pattern(s.foreground) ? s.foreground : s.background;
            if (!frame_run_on_disk(pattern, &s.first, &s.last))
                return failed(msg,
                              "no file of the pattern " + pattern + " is there; --frames A-B names the frames to key");
            s.has_frames = true, s.frames_found = pattern;
            s.args.insert(s.args.begin(), {"--frames", std::to_string(s.first) + "-" + std::to_string(s.last)});
        }
        bool several = s.has_frames && s.last > s.first;
        if ((is_pattern(s.foreground) || is_pattern(s.background)) && !s.has_frames)
            return usage(msg, "a frame pattern needs --frames A-B");
        if (several && !is_pattern(s.output) && !s.clip_out)
            return usage(msg, "several frames need an OUTPUT pattern such as out.%04d.png");
        if (is_pattern(s.output) && !s.has_frames) return usage(msg, "an OUTPUT pattern needs --frames A-B");
    }
    return KEY_READY;
}

/* A frame rate: N or N/D, both whole and above 0. */
static bool parse_rate(const std::string &text, int *num, int *den)
{
    size_t slash = text.find('/');
    long n, d = 1;
    if (!parse_int(text.substr(0, slash), 1, 1000000, &n)) return false;
    if (slash != std::string::npos && !parse_int(text.substr(slash + 1), 1, 1000000, &d)) return false;
    *num = (int)n, *den = (int)d;
    return true;
}

/* --quality, --pixel-format and --rate: how an output clip is encoded (the
 * encoder checks what it takes when the clip is planned). */
static KeyRead check_clip_encoding(const KeyOptions &o, KeySetup &s, std::string *msg)
{
    if (!o.quality.empty()) {
        if (!s.clip_out)
            return usage(msg, "--quality sets the encoder's quality of an OUTPUT clip (.mov, .webm, .mp4, ...)");
        char *end = nullptr;
        double q = strtod(o.quality.c_str(), &end);
        if (end == o.quality.c_str() || *end || !isfinite(q) || q < 0)
            return usage(msg, "--quality " + shown_value(o.quality) + ": expected a number, for example 18");
        s.quality = q;
    }
    if (!s.pixel_format.empty() && !s.clip_out)
        return usage(msg, "--pixel-format chooses the pixel format of an OUTPUT clip (.mov, .mkv, .webm, .mp4, ...)");
    if (!o.rate.empty()) {
        if (!s.clip_out)
            return usage(msg, "--rate sets the frame rate of an OUTPUT clip (.mov, .mkv, .webm, .mp4, ...)");
        if (s.clip_in)
            return usage(msg, "--rate is for a clip made from stills or a sequence; a clip keyed from the clip " +
                                  s.foreground + " keeps its frame rate");
        if (!parse_rate(o.rate, &s.rate_num, &s.rate_den))
            return usage(msg, "--rate " + shown_value(o.rate) +
                                  ": expected frames per second, for example 24, 25 or 30000/1001");
    }
    return KEY_READY;
}

/* Clips: a FOREGROUND or OUTPUT that is a video file (by its name) is
 * read or written through the video module. */
static KeyRead check_clips(const KeyOptions &o, KeySetup &s, std::string *msg)
{
    s.clip_in = !s.raw && !is_pattern(s.foreground) && clip_name(s.foreground);
    s.clip_out = !s.raw && !is_pattern(s.output) && clip_name(s.output);
    s.clip_background = !s.raw && !s.background.empty() && !is_pattern(s.background) && clip_name(s.background);
    if (!s.codec.empty() && !s.clip_out)
        return usage(msg, "--codec chooses the encoder of an OUTPUT clip (.mov, .mkv, .webm, .mp4, ...)");
    KeyRead r = check_clip_encoding(o, s, msg);
    if (r != KEY_READY) return r;
    /* a clip's frames go through the stream's path, which keeps no account of files */
    bool clips = s.clip_in || s.clip_out || s.clip_background;
    if (clips && s.skip_existing)
        return usage(msg, "--skip-existing keeps finished output files of a sequence; a run from or into a clip "
                          "keys all its frames");
    if (clips && !s.report.empty())
        return usage(msg, "--report accounts for the output files of a sequence, not for a run from or into a clip");
    return KEY_READY;
}

static KeyRead check_options(const KeyOptions &o, KeySetup &s, bool in_worker, std::string *msg)
{
    if (o.positional.size() != 1)
        return usage(msg, o.positional.empty() ? "missing FOREGROUND" : "more than one FOREGROUND");
    s.foreground = o.positional[0];
    if (s.output.empty()) return usage(msg, "missing -o OUTPUT");
    KeyRead r = check_streams(o, s, msg);
    if (r == KEY_READY) r = check_clips(o, s, msg);
    if (r == KEY_READY) r = check_numbers(o, s, msg);
    if (r == KEY_READY) r = check_names(s, in_worker, msg);
    return r;
}

/* ---- --auto: the settings found from the first frame -------------------- */

/* The first frame of the run as the key will see it: read from its file,
 * its clip, or the stream (read_stream_head); with --temporal, steadied
 * across its neighbours in the run (auto_frames.h). */
static KeyRead first_frame(const KeyOptions &o, KeySetup &s, Picture *pic, std::string *msg)
{
    std::string err;
    ColourSpace cs = COLOUR_SPACE_SRGB;
    if (!o.colour_space.empty() && !colour_space_option(o.colour_space, &cs, &err)) return usage(msg, err);
    if (s.temporal)
        /* steadied as the run's key will steady it */
        return steadied_first_frame(s, cs, pic, &err) ? KEY_READY : failed(msg, err);
    /* read on the path the key reads it on: as floats where its encoding
     * is converted */
    PixelPath path = colour_space_path(cs, s.force_float ? PATH_FLOATS : PATH_AUTO);
    if (s.raw) {
        if (!read_stream_head(s, pic, &err)) return failed(msg, "--auto: " + err);
    } else if (s.clip_in) {
        /* the clip's first frame of the run, on the path its frames take */
        if (!clip_picture(s.foreground, s.first, path, pic, &err)) return failed(msg, err);
    } else {
        std::string name = frame_path(s.foreground, s.first);
        if (!image_read(name, path, pic, &err)) return failed(msg, err);
    }
    /* in the encoding the key works in */
    if (pic->isfloat && !colour_space_encode(cs, pic->floats.data(), pic->sx, pic->sy, &err))
        return failed(msg, "--auto: " + err);
    return KEY_READY;
}

/* Finds the key from the first frame and puts its flags before the
 * settings given, which may change any of them; the workers are handed
 * the flags in place of --auto. */
static KeyRead find_auto(const KeyOptions &o, KeySetup &s, std::vector<Setting> *sets, std::string *msg)
{
    Picture pic;
    KeyRead r = first_frame(o, s, &pic, msg);
    if (r != KEY_READY) return r;
    AutoKey k;
    std::string err;
    if (!auto_key(&s.plug, pic, &k, &err)) return failed(msg, "--auto: " + err);
    std::vector<Setting> found;
    for (size_t i = 0; i < k.flags.size(); i++) {
        if (k.flags[i] == "--set" && i + 1 < k.flags.size()) found.push_back({SET, k.flags[++i]});
        else if (k.flags[i].compare(0, 9, "--refine=") == 0) found.push_back({REFINE, k.flags[i].substr(9)});
    }
    sets->insert(sets->begin(), found.begin(), found.end());
    std::vector<std::string> args;
    for (const std::string &w : s.args) {
        if (w == "--auto") args.insert(args.end(), k.flags.begin(), k.flags.end());
        else args.push_back(w);
    }
    s.args = args;
    s.auto_line = auto_key_line(k);
    /* said with --quiet too: the flags are what reproduces the run */
    fprintf(stderr, "chromasieve: --auto found %s\n", s.auto_line.c_str());
    return KEY_READY;
}

/* ---- apply: the settings onto the loaded plug-in's defaults ------------- */

static void choose_temporal(const KeyOptions &o, KeySetup &s, bool in_worker);

static KeyRead apply_settings(const KeyOptions &o, KeySetup &s, bool in_worker, std::string *msg)
{
    std::string err;
    if (!load_plugin(o.plugin, &s.plug, &err)) return failed(msg, err);
    s.block = host_defaults(&s.plug);
    bool check_set = false;
    RefineChoice refine;
    std::vector<Setting> sets = o.sets;
    if (o.auto_key) {
        /* --temporal is chosen first, whatever the settings (--auto's key
         * is the soft matte's), and the key found on the first frame as
         * steadied; a clip's length says whether it has frames in time */
        std::string frames_err;
        ClipInfo info;
        if (s.clip_in && o.temporal != "off" && clip_probe(s.foreground, &info, &frames_err))
            s.clip_frames = info.frames;
        choose_temporal(o, s, in_worker);
        KeyRead r = find_auto(o, s, &sets, msg);
        if (r != KEY_READY) return r;
    }
    for (const Setting &set : sets) {
        bool ok = set.kind == PARAMS ? preset_load(&s.plug, set.text, &s.block, &err, &refine)
                  : set.kind == SET  ? param_set(&s.plug, &s.block, set.text, &err)
                                     : refine_choice_parse(set.text, &refine, &err);
        /* a value of --set is the command line's; a preset is a file read */
        if (!ok) return set.kind == PARAMS ? failed(msg, err) : usage(msg, err);
        /* a background given on the command line is put behind the
         * subject unless check is chosen there too: a preset's check
         * (often the default, saved from a run without a background)
         * does not hide it */
        if (set.kind == SET && set.text.compare(0, 6, "check=") == 0) check_set = true;
    }
    /* a clean plate is the soft matte's backing: it turns the soft matte
     * on, and the guided filter has no use for it */
    if (!s.plate.empty() && refine.on && !refine.with.soft)
        return usage(msg, "--plate is the backing of the soft matte (--refine=soft, the default with --plate), not of "
                          "the guided filter (" +
                              refine_choice_option(refine) + ")");
    if (!s.plate.empty() && !refine.on) refine.on = true, refine.with = RefineSettings(), refine.with.soft = true;
    s.refine = refine.on, s.refine_with = refine.with;
    int check = param_slot(&s.plug, "check");
    bool has_background = !s.background.empty() || !s.background_raw.empty();
    if (has_background && !check_set && check >= 0) param_set(&s.plug, &s.block, "check=2", &err);
    if (check >= 0 && param_get(&s.plug, s.block, check) >= 2 && !has_background)
        return usage(msg, "check=second needs --background IMAGE (or --background-raw PATH beside --raw)");
    if (s.refine) s.refine_over_image = refine_over_image(&s.plug, s.block);
    return KEY_READY;
}

/* ---- validate: the rules on the settings, and those between the options
 * that have always been checked after them --------------------------------- */

static KeyRead check_settings(const KeyOptions &o, KeySetup &s, std::string *msg)
{
    if (s.refine && !refine_fits_display(&s.plug, s.block))
        return usage(msg, std::string(s.plate.empty() ? "--refine" : "--plate") +
                              " refines the key of the composite: it needs showchannel=composite");
    if (o.opaque && o.keep_alpha) return usage(msg, "--opaque and --keep-alpha exclude each other");
    if (s.quiet && s.verbose) return usage(msg, "--quiet and --verbose exclude each other");
    if (!o.alpha.empty() && o.alpha != "straight" && o.alpha != "premultiplied")
        return usage(msg, "--alpha " + shown_value(o.alpha) + ": expected straight or premultiplied");
    if (!o.depth.empty()) {
        static const char *const names[] = {"8", "16", "half", "float"};
        for (int d = 0; d < 4; d++)
            if (o.depth == names[d]) s.depth = DEPTH_8 + d;
        if (!s.depth) return usage(msg, "--depth " + shown_value(o.depth) + ": expected 8, 16, half or float");
        if (s.raw)
            return usage(msg, "--depth chooses how deep files are written; a raw stream is --raw or --raw-float");
    }
    if (!o.colour_space.empty()) {
        std::string err;
        if (!colour_space_option(o.colour_space, &s.colour_space, &err)) return usage(msg, err);
        /* bytes encoded and decoded again in 8 bits would not come back as
         * they were; raw bytes (video through ffmpeg) are gamma-encoded */
        if (s.raw && !s.rawfloat && s.colour_space != COLOUR_SPACE_SRGB)
            return usage(msg, "--colorspace " + shown_value(o.colour_space) +
                                  " converts float frames: an 8-bit raw stream is keyed as it is; use --raw-float");
    }
    return KEY_READY;
}

/* ---- probe: what the run needs of the libraries and the disk ------------- */

/* Whether the run keys frames that have neighbours in time: a sequence
 * (its neighbours are the files beside each frame, whatever the range, so
 * a frame keyed alone is keyed as in the whole run), or more than one
 * frame of a raw stream, a clip, or a sequence keyed through the stream's
 * path (into a clip, or over a background clip): their neighbours are the
 * run's frames. */
static bool keys_in_time(const KeySetup &s)
{
    /* with --overwrite-input a neighbour's file may hold its output already */
    if (!keyed_as_stream(s)) return is_pattern(s.foreground) && !s.overwrite_input;
    /* a still into a clip, or over a background clip, is the same picture in every frame */
    if (!s.raw && !s.clip_in && !is_pattern(s.foreground)) return false;
    bool one = s.has_frames && !s.open_end && s.last == s.first;
    return !one && !(s.clip_in && s.clip_frames == 1);
}

/* The settings as --temporal takes them. */
static std::string temporal_text(const TemporalSettings &t)
{
    std::string text = "reach=" + std::to_string(t.reach);
    if (t.grain > 0.0f) {
        char g[32];
        snprintf(g, sizeof g, "%.9g", t.grain);
        text += std::string(",grain=") + g;
    }
    return text;
}

/* --temporal: as given, else on where the run keys frames in time and the
 * key is the one --auto, --refine or --plate make (the plain key keeps its
 * bits). A still has no neighbours: the option has no effect there. Once
 * chosen by default, the workers are handed it, so that they need not
 * choose again. */
static void choose_temporal(const KeyOptions &o, KeySetup &s, bool in_worker)
{
    bool in_time = keys_in_time(s);
    std::string err;
    if (o.temporal.empty()) s.temporal = in_time && (o.auto_key || s.refine);
    else s.temporal = in_time && o.temporal != "off" && temporal_parse(o.temporal, &s.temporal_with, &err);
    /* the workers key as this process chose (the last --temporal wins) */
    if (!in_worker) s.args.insert(s.args.end(), {"--temporal", s.temporal ? temporal_text(s.temporal_with) : "off"});
}

static KeyRead probe_key(const KeyOptions &o, KeySetup &s, bool in_worker, std::string *msg)
{
    std::string err;
    /* the conversion tried once, so that a library without it fails the
     * run before any frame */
    float pixel[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    if (!o.colour_space.empty() && !colour_space_encode(s.colour_space, pixel, 1, 1, &err))
        return failed(msg, "--colorspace " + shown_value(o.colour_space) + ": " + err);
    s.opaque = o.opaque || (!o.keep_alpha && !output_backdrop(&s.plug, s.block).empty());
    if (s.clip_in || s.clip_out || s.clip_background) {
        bool mistake = false;
        if (!clip_setup(s, !in_worker, &err, &mistake)) return mistake ? usage(msg, err) : failed(msg, err);
    }
    /* --auto's was chosen before its key was found */
    if (!o.auto_key) choose_temporal(o, s, in_worker);
    s.temporal_regrain = s.temporal && refine_fits_display(&s.plug, s.block);
    /* the key over black is associated colour: made straight unless the
     * output means associated colour (EXR) or --alpha says otherwise */
    bool straight_format = s.raw || !format_associates_alpha(frame_path(s.output, s.first));
    bool over_black = !s.opaque && keyed_over_black(&s.plug, s.block);
    s.straight = over_black && (o.alpha.empty() ? straight_format : o.alpha == "straight");
    s.associated = over_black && !s.straight;
    /* the settings as chosen; --quiet is the console's, not the key's */
    std::vector<unsigned char> chosen = s.block;
    if (s.quiet && param_slot(&s.plug, "talk") >= 0) param_set(&s.plug, &s.block, "talk=0", &err);

    /* no output may be another frame's input (checked before anything
     * is written, --save-params too) */
    if (!in_worker) {
        switch (check_output_names(s, &err)) {
        case NAMES_APART: break;
        case NAMES_OWN_INPUT: return failed(msg, err);
        case NAMES_OTHER_INPUT: return usage(msg, err);
        }
    }
    /* a video would give its first picture for every frame */
    if (!s.raw && !in_worker)
        for (const std::string *in : {&s.foreground, &s.background, &s.plate})
            if (!in->empty() &&
                !(in == &s.foreground ? s.clip_in : in == &s.background ? s.clip_background : false) &&
                image_is_video(frame_path(*in, s.first)))
                return failed(msg, "cannot key " + frame_path(*in, s.first) +
                                       ": it is a video, and key reads still images; make frames of it "
                                       "(ffmpeg -i " + frame_path(*in, s.first) +
                                       " frame.%04d.png) or pipe it through --raw WxH (docs/video.md)");
    /* fail before rendering when the output's folder is not there */
    if (!s.raw && !image_folder_ok(frame_path(s.output, s.first), &err)) return failed(msg, err);
    /* a format without alpha would drop the key: only when asked to (an
     * output no format writes, or no image module, fails on its own
     * first frame, after the reading that comes first) */
    Depth stored;
    bool alpha;
    if (!s.raw && !s.clip_out && !s.opaque && image_plan(frame_path(s.output, s.first), DEPTH_8, &stored, &alpha, &err) && !alpha)
        return usage(msg, "cannot write " + frame_path(s.output, s.first) +
                              ": the format has no alpha channel for the key; --opaque writes the colour alone, or "
                              "use PNG, TIFF or EXR");
    /* the clean plate, read once the cheaper checks have passed */
    if (!read_plate(s, &err)) return failed(msg, err);
    /* --refine as the settings left it, recorded beside them */
    RefineChoice refine;
    refine.on = s.refine, refine.with = s.refine_with;
    if (!o.save_params.empty() && !in_worker && !preset_save(&s.plug, chosen, o.save_params, &err, &refine))
        return failed(msg, err);
    return KEY_READY;
}

KeyRead read_key(Args &a, KeySetup &s, bool in_worker, std::string *msg)
{
    KeyOptions o;
    KeyRead r = parse_key(a, s, o, msg);
    if (r == KEY_READY) r = check_options(o, s, in_worker, msg);
    if (r == KEY_READY) r = apply_settings(o, s, in_worker, msg);
    if (r == KEY_READY) r = check_settings(o, s, msg);
    if (r == KEY_READY) r = probe_key(o, s, in_worker, msg);
    return r;
}
