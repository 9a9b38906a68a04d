/* `chromasieve info`: the parameter panel, read from the loaded plug-in. */
#include <stdio.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "host.h"
#include "plugin_file.h"
#include "images/images.h"
#include "settings/settings.h"
#include "video/video.h"

/* What a clip holds, as ffprobe would say it, in a few lines. */
static int describe_clip(const std::string &path)
{
    ClipInfo c;
    std::string err;
    if (!clip_probe(path, &c, &err)) {
        fail_line(err);
        return 1;
    }
    // A frame count of 0 prints as "unknown", and a rate_den of 0 gives 0.000 instead of a
    // division by zero; 30000/1001 prints as 29.970. The string made by std::to_string lives until
    // the whole printf expression ends, so its c_str() is still valid while printf reads it.
    printf("%s: clip, %dx%d, %s frames at %d/%d frames per second (%.3f), time base %d/%d, %.2f s\n", path.c_str(),
           c.sx, c.sy, c.frames ? std::to_string(c.frames).c_str() : "unknown", c.rate_num, c.rate_den,
           c.rate_den ? (double)c.rate_num / c.rate_den : 0.0, c.time_num, c.time_den, c.seconds);
    printf("video: %s, %s, %d-bit%s\n", c.codec.c_str(), c.pixels.c_str(), c.bits, c.alpha ? ", with alpha" : "");
    printf("colour: %s (primaries/transfer/matrix/range)\n", c.colour.c_str());
    printf("timecode: %s\n", c.timecode.empty() ? "none" : c.timecode.c_str());
    printf("rotation: %g degrees\n", c.rotation);
    printf("other streams: %d audio, %d subtitle (copied into an output clip)\n", c.audio, c.subtitles);
    // The limit is strict: an 8-bit clip is told it takes the byte path, a 10-bit one the float
    // path.
    printf("keyed on the %s\n", c.bits > 8 ? "float path" : "byte path (the float path with --float)");
    return 0;
}

/* What an image file holds, from its header. */
static int describe_image(const std::string &path)
{
    ImageHeader h;
    std::string err;
    if (!image_header(path, &h, &err)) {
        fail_line(err);
        return 1;
    }
    // Channel 0 is a possible place for alpha, so only a negative index counts as none.
    printf("%s: image, %dx%d, %d channels%s, %s\n", path.c_str(), h.sx, h.sy, h.channels,
           h.alpha >= 0 ? (", alpha in channel " + std::to_string(h.alpha)).c_str() : ", no alpha",
           depth_name(h.depth));
    printf("keyed on the %s\n", h.floats ? "float path" : "byte path (the float path with --float)");
    return 0;
}

static const char *const help_text =
    "usage: chromasieve info [FILE] [--plugin PATH]\n"
    "       chromasieve info --frei0r [--set NAME=VALUE]... [--params FILE]...\n"
    "\n"
    "With FILE (a clip or an image), says what it holds as key reads it: its\n"
    "size, frames, rate, time base, depth, codec, colour tags, timecode,\n"
    "rotation and other streams for a clip; its size, channels and depth for\n"
    "an image; and the path it is keyed on. Without, shows the parameter\n"
    "panel as the editor would, read from the loaded\n"
    "plug-in's table: slot, the field name to use with `key --set`, label,\n"
    "control kind, the default and the values as --set takes them (names for\n"
    "the toggles and displays, ranges for numbers), the table's own stored\n"
    "default and bounds beside them, the tip, and the values --set takes in words.\n"
    "\n"
    "With --frei0r it prints instead, on one line, the 18 positional values\n"
    "ffmpeg's frei0r filter takes (filter_params=...) for the settings given:\n"
    "the frei0r filter's defaults (the table's, with talk 0), then --set and\n"
    "--params as `key` takes them, in the order given; the filter with these\n"
    "values makes the frames `key --keep-alpha` makes with the same settings.\n"
    "\n"
    "options:\n"
    "  --frei0r          print ffmpeg's frei0r filter_params for the settings\n"
    "  --set NAME=VALUE  with --frei0r: a parameter, as key --set takes it\n"
    "  --params FILE     with --frei0r: a preset file, as key --params takes it\n"
    "                    (a refine line is the command's own and is left out)\n"
    "  --plugin PATH     the plug-in to load (default: see chromasieve --help)\n"
    "\n"
    "examples:\n"
    "  chromasieve info\n"
    "  chromasieve info clip.mov\n"
    "  chromasieve info --plugin /usr/lib/editor/plugins/sequence/chromasieve.so\n"
    "  chromasieve info --frei0r --set vclip=0.44 --set bleed=spill --set tgfact=0.6\n"
    "  ffmpeg -i shot.%%04d.png -vf \"frei0r=filter_name=chromasieve:filter_params=$(chromasieve info \\\n"
    "      --frei0r --params take1.preset)\" -c:v ffv1 keyed.mkv\n";

int help_info()
{
    // The text is itself the format, which is why a percent sign in it is doubled: shot.%%04d.png
    // prints as shot.%04d.png. A single one would make printf look for an argument that is not
    // passed.
    printf(help_text);
    return 0;
}

/* A --set (true) or a --params file (false), in the order given. */
struct InfoSetting {
    bool set;
    std::string text;
};

/* Prints the frei0r filter's positional values for the settings; the
 * exit status. */
static int print_frei0r(const HostPlugin *plug, const std::vector<InfoSetting> &settings)
{
    // One block collects all the settings. Each is written over what came before, so with
    // tgfact=0.6 followed by tgfact=0.3 the line printed holds 0.3.
    std::vector<unsigned char> block = frei0r_defaults(plug);
    std::string err;
    for (const InfoSetting &s : settings) {
        // Made afresh on each round, so that a refine line in one preset is not reported again for
        // the settings after it.
        RefineChoice refine;
        // A bad --set is a mistake in the command line and ends with usage_error's 2; a preset
        // that does not load ends with 1.
        if (s.set && !param_set(plug, &block, s.text, &err)) return usage_error("info", err);
        if (!s.set && !preset_load(plug, s.text, &block, &err, &refine)) {
            fail_line(err);
            return 1;
        }
        if (refine.on)
            fprintf(stderr, "chromasieve: %s: refine is the command's own; the frei0r filter has none\n",
                    s.text.c_str());
    }
    // The values are the only thing put on the standard output, the refine note above going to the
    // standard error, so $(chromasieve info --frei0r ...) captures nothing but the filter's
    // parameters.
    printf("%s\n", frei0r_positional(plug, block).c_str());
    return 0;
}

int cmd_info(Args &a)
{
    std::string plugin;
    bool frei0r = false;
    // Settings are only collected while the options are read, because applying them needs the
    // plug-in's table and --plugin may come later on the line. One list for both kinds keeps their
    // order across --set and --params.
    std::vector<InfoSetting> settings;
    const std::vector<Option> options = {
        value_option("--plugin", nullptr, &plugin),
        flag_option("--frei0r", nullptr, &frei0r),
        {"--set", nullptr, Option::VALUE,
         [&settings](const std::string &value, std::string *msg) {
             // The search comes first, so an empty value is refused before value[0] is looked at.
             // "=0.2" is refused for its missing name; "ymin=" passes here and is left to
             // param_set.
             if (value.find('=') == std::string::npos || value[0] == '=') {
                 *msg = "--set " + shown_value(value) + ": expected NAME=VALUE, for example --set ymin=0.2";
                 return false;
             }
             settings.push_back({true, value});
             return true;
         }},
        {"--params", nullptr, Option::VALUE,
         [&settings](const std::string &path, std::string *) {
             settings.push_back({false, path});
             return true;
         }},
    };
    int status;
    std::vector<std::string> files;
    // status is written only when this returns false, so it has no value to use after this line
    // until it is set to 0 below.
    if (!command_options(a, "info", help_info, options, &files, &status)) return status;
    if (!settings.empty() && !frei0r) return usage_error("info", "--set and --params go with --frei0r");
    if (files.size() > 1) return usage_error("info", "more than one FILE");
    if (files.size() == 1 && frei0r) return usage_error("info", "--frei0r prints the settings, not a FILE");
    // A FILE is answered before the plug-in is loaded, so describing a clip or an image works
    // where no plug-in can be found.
    if (files.size() == 1) return clip_name(files[0]) ? describe_clip(files[0]) : describe_image(files[0]);
    HostPlugin plug;
    std::string err;
    if (!load_plugin(plugin, &plug, &err)) {
        fail_line(err);
        return 1;
    }
    status = 0;
    if (frei0r)
        status = print_frei0r(&plug, settings);
    else
        param_print_table(&plug, stdout);
    // Both branches come through here, so the plug-in is unloaded also when print_frei0r fails;
    // its status is kept and returned afterwards.
    host_unload(&plug);
    return status;
}
