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
    printf("%s: clip, %dx%d, %s frames at %d/%d frames per second (%.3f), time base %d/%d, %.2f s\n", path.c_str(),
           c.sx, c.sy, c.frames ? std::to_string(c.frames).c_str() : "unknown", c.rate_num, c.rate_den,
           c.rate_den ? (double)c.rate_num / c.rate_den : 0.0, c.time_num, c.time_den, c.seconds);
    printf("video: %s, %s, %d-bit%s\n", c.codec.c_str(), c.pixels.c_str(), c.bits, c.alpha ? ", with alpha" : "");
    printf("colour: %s (primaries/transfer/matrix/range)\n", c.colour.c_str());
    printf("timecode: %s\n", c.timecode.empty() ? "none" : c.timecode.c_str());
    printf("rotation: %g degrees\n", c.rotation);
    printf("other streams: %d audio, %d subtitle (copied into an output clip)\n", c.audio, c.subtitles);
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
    printf("%s: image, %dx%d, %d channels%s, %s\n", path.c_str(), h.sx, h.sy, h.channels,
           h.alpha >= 0 ? (", alpha in channel " + std::to_string(h.alpha)).c_str() : ", no alpha",
           depth_name(h.depth));
    printf("keyed on the %s\n", h.floats ? "float path" : "byte path (the float path with --float)");
    return 0;
}

static const char *const help_text =
    "usage: chromasieve info [FILE] [--plugin PATH]\n"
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
    "options:\n"
    "  --plugin PATH   the plug-in to load (default: see chromasieve --help)\n"
    "\n"
    "examples:\n"
    "  chromasieve info\n"
    "  chromasieve info clip.mov\n"
    "  chromasieve info --plugin /usr/lib/editor/plugins/sequence/chromasieve.so\n";

int help_info()
{
    printf(help_text);
    return 0;
}

int cmd_info(Args &a)
{
    std::string plugin;
    int status;
    std::vector<std::string> files;
    if (!command_options(a, "info", help_info, {value_option("--plugin", nullptr, &plugin)}, &files, &status))
        return status;
    if (files.size() > 1) return usage_error("info", "more than one FILE");
    if (files.size() == 1) return clip_name(files[0]) ? describe_clip(files[0]) : describe_image(files[0]);
    HostPlugin plug;
    std::string err;
    if (!load_plugin(plugin, &plug, &err)) {
        fail_line(err);
        return 1;
    }
    param_print_table(&plug, stdout);
    host_unload(&plug);
    return 0;
}
