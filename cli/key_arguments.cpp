/* Reading the arguments of `key` (key_arguments.h). */
#include "key_arguments.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "colorspace.h"
#include "cpus.h"
#include "frame_names.h"
#include "host.h"
#include "images.h"
#include "key_setup.h"
#include "numbers.h"
#include "output_alpha.h"
#include "params.h"
#include "plugin_file.h"
#include "presets.h"
#include "refine_choice.h"

/* A usage error of `key`, said by *msg. */
static KeyRead usage(std::string *msg, const std::string &text)
{
    *msg = text;
    return KEY_USAGE;
}

KeyRead read_key(Args &a, KeySetup &s, bool in_worker, std::string *msg)
{
    s.args.assign(a.v.begin() + a.i, a.v.end());
    std::string plugin, frames, jobs, raw, rawfloat, save_params, depth, colorspace, memory, err;
    bool memory_given = false;
    bool opaque = false, keep_alpha = false;
    /* --set NAME=VALUE, --params FILE and --refine, applied in the order
     * given */
    enum SettingKind { SET, PARAMS, REFINE };
    struct Setting {
        SettingKind kind;
        std::string text;
    };
    std::vector<Setting> sets;
    std::vector<std::string> positional;
    while (!a.done()) {
        std::string val;
        if (a.flag("--help", "-h")) return KEY_HELP;
        if (a.value("--output", "-o", &s.output) || a.value("--background", nullptr, &s.background) ||
            a.value("--background-raw", nullptr, &s.background_raw) ||
            a.value("--plugin", nullptr, &plugin) || a.value("--frames", nullptr, &frames) ||
            a.value("--jobs", "-j", &jobs) || a.value("--raw", nullptr, &raw) ||
            a.value("--raw-float", nullptr, &rawfloat) || a.value("--save-params", nullptr, &save_params) ||
            a.value("--report", nullptr, &s.report) || a.value("--depth", nullptr, &depth) ||
            a.value("--colorspace", nullptr, &colorspace) ||
            (a.value("--memory", nullptr, &memory) && (memory_given = true))) {
        } else if (a.value("--set", nullptr, &val)) {
            if (a.error.empty() && (val.find('=') == std::string::npos || val[0] == '='))
                return usage(msg, "--set " + val + ": expected NAME=VALUE, for example --set ymin=0.2");
            sets.push_back({SET, val});
        } else if (a.value("--params", nullptr, &val)) {
            sets.push_back({PARAMS, val});
        } else if (a.flag("--float", nullptr)) {
            s.force_float = true;
        } else if (a.flag("--opaque", nullptr)) {
            opaque = true;
        } else if (a.flag("--keep-alpha", nullptr)) {
            keep_alpha = true;
        } else if (a.flag("--quiet", "-q")) {
            s.quiet = true;
        } else if (a.flag("--verbose", "-v")) {
            s.verbose = true;
        } else if (a.flag("--skip-existing", nullptr)) {
            s.skip_existing = true;
        } else if (a.flag("--refine", nullptr)) {
            sets.push_back({REFINE, "on"});
        } else if (a.v[a.i].compare(0, 9, "--refine=") == 0) {
            RefineChoice checked;
            if (!refine_parse(a.v[a.i].substr(9), &checked.with, &err)) return usage(msg, err);
            sets.push_back({REFINE, a.v[a.i++].substr(9)});
        } else if (a.flag("--overwrite-input", nullptr)) {
            s.overwrite_input = true;
        } else if (a.v[a.i].size() > 1 && a.v[a.i][0] == '-') {
            return usage(msg, "unknown option '" + a.v[a.i] + "'");
        } else {
            positional.push_back(a.v[a.i++]);
        }
        if (!a.error.empty()) return usage(msg, a.error);
    }
    if (positional.size() != 1)
        return usage(msg, positional.empty() ? "missing FOREGROUND" : "more than one FOREGROUND");
    s.foreground = positional[0];
    if (s.output.empty()) return usage(msg, "missing -o OUTPUT");
    if (!raw.empty() && !rawfloat.empty()) return usage(msg, "--raw and --raw-float exclude each other");
    if (!raw.empty() || !rawfloat.empty()) {
        s.raw = true;
        s.rawfloat = !rawfloat.empty();
        if (!parse_size(s.rawfloat ? rawfloat : raw, &s.rw, &s.rh))
            return usage(msg, "--raw" + std::string(s.rawfloat ? "-float " : " ") + (s.rawfloat ? rawfloat : raw) +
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
    if (!frames.empty()) {
        if (!parse_frames(frames, &s.first, &s.last, &s.open_end))
            return usage(msg, "--frames " + frames + ": expected A-B with 0 <= A <= B, or one frame number" +
                                  (s.raw ? ", or A- to the stream's end" : ""));
        if (s.open_end && !s.raw)
            return usage(msg, "--frames " + frames + ": a range without an end is for a --raw stream, read to its "
                                                     "end; files need A-B");
        s.has_frames = true;
    }
    s.jobs = usable_cpus();
    if (!jobs.empty()) {
        long j;
        if (!parse_int(jobs, 1, 256, &j)) return usage(msg, "--jobs " + jobs + ": expected a number from 1 to 256");
        s.jobs = (int)j;
    }
    if (memory_given) {
        unsigned long long bytes;
        if (!parse_bytes(memory, &bytes) || bytes > SIZE_MAX)
            return usage(msg, "--memory " + memory + ": expected an amount of memory, for example 512M or 4G");
        s.memory = (size_t)bytes;
    }
    for (const std::string *name : {&s.foreground, &s.background, &s.output}) {
        if (!pattern_ok(*name, &err)) {
            *msg = err;
            return KEY_FAILED;
        }
    }
    /* a stream without --frames is numbered from the first frame of its
     * background pattern that is there, else from 1 (the workers are
     * handed each frame's number, so only the command looks) */
    if (s.raw && !s.has_frames && is_pattern(s.background) && !in_worker &&
        !first_frame_on_disk(s.background, &s.first)) {
        *msg = "no file of the background pattern " + s.background +
               " is there to number the stream from; --frames A- gives its first frame's number";
        return KEY_FAILED;
    }
    if (!s.raw) {
        bool several = s.has_frames && s.last > s.first;
        if ((is_pattern(s.foreground) || is_pattern(s.background)) && !s.has_frames)
            return usage(msg, "a frame pattern needs --frames A-B");
        if (several && !is_pattern(s.output))
            return usage(msg, "several frames need an OUTPUT pattern such as out.%04d.png");
        if (is_pattern(s.output) && !s.has_frames) return usage(msg, "an OUTPUT pattern needs --frames A-B");
    }

    if (!load_plugin(plugin, &s.plug, &err)) {
        *msg = err;
        return KEY_FAILED;
    }
    s.block = host_defaults(&s.plug);
    bool check_set = false;
    RefineChoice refine;
    for (const Setting &set : sets) {
        bool ok = set.kind == PARAMS ? preset_load(&s.plug, set.text, &s.block, &err, &refine)
                  : set.kind == SET  ? param_set(&s.plug, &s.block, set.text, &err)
                                     : refine_choice_parse(set.text, &refine, &err);
        if (!ok) {
            *msg = err;
            return KEY_FAILED;
        }
        /* a background given on the command line is put behind the
         * subject unless check is chosen there too: a preset's check
         * (often the default, saved from a run without a background)
         * does not hide it */
        if (set.kind == SET && set.text.compare(0, 6, "check=") == 0) check_set = true;
    }
    s.refine = refine.on, s.refine_with = refine.with;
    int check = param_slot(&s.plug, "check"), talk = param_slot(&s.plug, "talk");
    bool has_background = !s.background.empty() || !s.background_raw.empty();
    if (has_background && !check_set && check >= 0) param_set(&s.plug, &s.block, "check=2", &err);
    if (check >= 0 && param_get(&s.plug, s.block, check) >= 2 && !has_background) {
        *msg = "check=second needs --background IMAGE (or --background-raw PATH beside --raw)";
        return KEY_FAILED;
    }
    if (s.refine) {
        if (!refine_fits_display(&s.plug, s.block))
            return usage(msg, "--refine refines the key of the composite: it needs showchannel=composite");
        s.refine_over_image = refine_over_image(&s.plug, s.block);
    }
    if (opaque && keep_alpha) return usage(msg, "--opaque and --keep-alpha exclude each other");
    if (s.quiet && s.verbose) return usage(msg, "--quiet and --verbose exclude each other");
    if (!depth.empty()) {
        static const char *const names[] = {"8", "16", "half", "float"};
        for (int d = 0; d < 4; d++)
            if (depth == names[d]) s.depth = DEPTH_8 + d;
        if (!s.depth) return usage(msg, "--depth " + depth + ": expected 8, 16, half or float");
        if (s.raw) return usage(msg, "--depth chooses how deep files are written; a raw stream is --raw or --raw-float");
    }
    if (!colorspace.empty()) {
        if (!colorspace_option(colorspace, &s.colorspace, &err)) return usage(msg, err);
        /* bytes encoded and decoded again in 8 bits would not come back as
         * they were; raw bytes (video through ffmpeg) are gamma-encoded */
        if (s.raw && !s.rawfloat && s.colorspace != COLORSPACE_SRGB)
            return usage(msg, "--colorspace " + colorspace +
                                  " converts float frames: an 8-bit raw stream is keyed as it is; use --raw-float");
        /* the conversion tried once, so that a library without it fails
         * the run before any frame */
        float pixel[4] = {0.5f, 0.5f, 0.5f, 1.0f};
        if (!colorspace_encode(s.colorspace, pixel, 1, 1, &err)) {
            *msg = "--colorspace " + colorspace + ": " + err;
            return KEY_FAILED;
        }
    }
    s.opaque = opaque || (!keep_alpha && !output_backdrop(&s.plug, s.block).empty());
    /* the settings as chosen; --quiet is the console's, not the key's */
    std::vector<unsigned char> chosen = s.block;
    if (s.quiet && talk >= 0) param_set(&s.plug, &s.block, "talk=0", &err);

    /* fail before rendering when the output's folder is not there */
    if (!s.raw && !image_folder_ok(frame_path(s.output, s.first), &err)) {
        *msg = err;
        return KEY_FAILED;
    }
    /* a format without alpha would drop the key: only when asked to (an
     * output no format writes, or no image module, fails on its own
     * first frame, after the reading that comes first) */
    Depth stored;
    bool alpha;
    if (!s.raw && !s.opaque && image_plan(frame_path(s.output, s.first), DEPTH_8, &stored, &alpha, &err)) {
        std::string out = frame_path(s.output, s.first);
        if (!alpha) {
            *msg = "cannot write " + out + ": the format has no alpha channel for the key; --opaque writes the colour "
                   "alone, or use PNG, TIFF or EXR";
            return KEY_FAILED;
        }
    }
    if (!save_params.empty() && !in_worker && !preset_save(&s.plug, chosen, save_params, &err, &refine)) {
        *msg = err;
        return KEY_FAILED;
    }
    return KEY_READY;
}
