/* `chromasieve suggest`: the backing of a shot and the key box that
 * removes it, as --set flags for `key`. */
#include <limits.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "host.h"
#include "images/images.h"
#include "plugin_file.h"
#include "settings/settings.h"
#include "shots/shots.h"
#include "video/video.h"

// Turns one picture, a still or a single clip frame, into the --set flags of a key box. The
// arguments are checked first; then the plug-in is loaded, the picture is read, and the YUV shot
// made from it is what suggest_box searches. `ok` and `err` carry the first failure past the steps
// that follow, down to the exits after the plug-in is unloaded. A run that finds a box writes just
// the flags to standard output, so that a shell can splice them into a `key` command; findings go
// to standard error.
static const char *const help_text =
    "usage: chromasieve suggest SHOT [--frame N] [--region X,Y,W,H]... [--save-params FILE]\n"
    "                           [--colorspace SPACE] [--plugin PATH]\n"
    "\n"
    "Finds the backing of SHOT (an image file, or a frame of a clip) and the key\n"
    "box that removes it:\n"
    "the values of ymin, ymax, uclip and vclip. Without --region it finds the\n"
    "backing itself, from the biggest mass of strong green or blue (low V)\n"
    "pixels, and follows it across the frame with a model of its colour under\n"
    "uneven light and shadow; with regions it starts from the pixels in them.\n"
    "Prints the --set flags for `chromasieve key` on standard output and what\n"
    "it found on standard error: the backing's colour, its share of the frame,\n"
    "how much of it the box removes and how much of the rest it keys away, the\n"
    "pixels that are not backing it takes (along the subject's edges and inside\n"
    "it), with a warning when no box separates the two.\n"
    "\n"
    "options:\n"
    "  --frame N          the frame of a clip (.mp4, .mov, .mkv, ...) to look\n"
    "                     at, from 1 (default: 1)\n"
    "  --region X,Y,W,H   pixels of the backing: a rectangle from its top left\n"
    "                     corner, in pixels; repeatable\n"
    "  --save-params FILE the table's defaults with this box as a preset, for\n"
    "                     chromasieve key --params FILE\n"
    "  --colorspace SPACE the encoding of SHOT: srgb (default), linear or rec709,\n"
    "                     as chromasieve key takes it; the box is found on the\n"
    "                     sRGB-encoded shot, for key with the same --colorspace\n"
    "  --plugin PATH      the plug-in whose colour conversion is used (default:\n"
    "                     see chromasieve --help)\n"
    "\n"
    "A float shot with pixels that are not numbers (NaN or Inf, as a render's\n"
    "stray samples may be) is refused with a line that counts them.\n"
    "\n"
    "Exit status: 0 when a box was found, 1 when the shot cannot be read, holds\n"
    "pixels that are not numbers or has no backing this keyer can remove (not\n"
    "green or blue, or no box that keeps the subject), 2 for wrong arguments.\n"
    "\n"
    "examples:\n"
    "  chromasieve suggest shot.png\n"
    "  chromasieve suggest clip.mov --frame 48\n"
    "  chromasieve key shot.png -o keyed.png $(chromasieve suggest shot.png)\n"
    "  chromasieve suggest shot.png --region 40,40,200,120 --region 1600,60,200,200\n"
    "  chromasieve key shot.exr --colorspace linear -o keyed.exr \\\n"
    "      $(chromasieve suggest shot.exr --colorspace linear)\n";

int help_suggest()
{
    // The text is itself the format string, so a percent sign added to it has to be doubled.
    printf(help_text);
    return 0;
}

int cmd_suggest(Args &a)
{
    std::string plugin, save, err, frame_text;
    ColourSpace cs = COLOUR_SPACE_SRGB;
    std::vector<std::string> positional;
    std::vector<Region> regions;
    // The options hold pointers and references to the locals above, which therefore have to
    // outlive the command_options call that fills them.
    const std::vector<Option> options = {
        value_option("--plugin", nullptr, &plugin),
        value_option("--save-params", nullptr, &save),
        value_option("--frame", nullptr, &frame_text),
        {"--colorspace", nullptr, Option::VALUE,
         [&cs](const std::string &value, std::string *msg) { return colour_space_option(value, &cs, msg); }},
        {"--region", nullptr, Option::VALUE,
         [&regions](const std::string &value, std::string *msg) {
             Region r;
             // Returning false with *msg set rejects the value; a region joins the list only once
             // it has parsed, and repeated flags add up in the order given.
             if (!region_parse(value, &r)) {
                 *msg = "--region " + shown_value(value) + ": expected X,Y,W,H in pixels, W and H above 0";
                 return false;
             }
             regions.push_back(r);
             return true;
         }},
    };
    int status;
    // False means the command is already over, and `status` is then its exit status.
    if (!command_options(a, "suggest", help_suggest, options, &positional, &status)) return status;
    if (positional.size() != 1) return usage_error("suggest", positional.empty() ? "missing SHOT" : "more than one SHOT");
    long frame = 1;
    bool clip = clip_name(positional[0]);
    // The upper bound keeps the number within an int; without the flag, `frame` stays 1.
    if (!frame_text.empty() && !parse_int(frame_text, 1, INT_MAX, &frame))
        return usage_error("suggest", "--frame " + shown_value(frame_text) + ": expected a frame number from 1");
    // Whether SHOT is a clip is told from its name alone, so this is refused before anything is
    // opened.
    if (!frame_text.empty() && !clip)
        return usage_error("suggest", "--frame picks a frame of a clip (.mp4, .mov, .mkv, ...); " + positional[0] +
                                          " is one picture");
    HostPlugin plug;
    Picture pic;
    YuvShot shot;
    Suggestion sg;
    // The && chain fixes the order: each step needs the result of the one before, and the first
    // failure skips the rest. Just float pictures pass through colour_space_encode; 8-bit ones go
    // to yuv_shot as they were read.
    bool ok = load_plugin(plugin, &plug, &err) &&
              (clip ? clip_picture(positional[0], frame, colour_space_path(cs, PATH_AUTO), &pic, &err)
                    : image_read(positional[0], colour_space_path(cs, PATH_AUTO), &pic, &err)) &&
              (!pic.isfloat || colour_space_encode(cs, pic.floats.data(), pic.sx, pic.sy, &err)) &&
              yuv_shot(&plug, pic, &shot, &err);
    /* NaN and Inf, which a float file may hold, are no colour a box is
     * found from: said rather than taken into the backing */
    size_t not_numbers = ok ? shot_not_numbers(shot) : 0;
    // With such pixels present the search is skipped and `ok` turns false although no step has
    // failed.
    ok = ok && !not_numbers && suggest_box(shot, regions, &sg, &err);
    // The preset starts from the plug-in's defaults and takes the box on top, so parameters
    // outside the box keep their default values. The first assignment refused stops the rest and
    // the save. This needs the plug-in, hence its place before the unload.
    if (ok && sg.found && !save.empty()) {
        std::vector<unsigned char> block = host_defaults(&plug);
        for (const std::string &set : box_assignments(sg.box)) ok = ok && param_set(&plug, &block, set, &err);
        ok = ok && preset_save(&plug, block, save, &err);
    }
    // Reached on success and failure alike, since the chain above records errors instead of
    // returning.
    host_unload(&plug);
    // Has to come before the !ok test: `ok` is false here too, but `err` holds no message to
    // print.
    if (not_numbers) {
        fprintf(stderr,
                "chromasieve suggest: %s: %zu %s (NaN or Inf); the key box is found from colours: replace such "
                "pixels first (oiiotool --fixnan black, for one)\n",
                positional[0].c_str(), not_numbers,
                not_numbers == 1 ? "pixel is not a number" : "pixels are not numbers");
        return 1;
    }
    // A preset that could not be saved ends here as well, before any flags are printed, even
    // though a box was found.
    if (!ok) {
        fail_line(err);
        return 1;
    }
    // The search ran but found no box: the reason is in sg.warning, not in `err`.
    if (!sg.found) {
        fail_line(sg.warning);
        return 1;
    }
    // Maps 0..1 to 0..255, rounding to nearest: 0.5 gives 127.5, so 128, printed as 80.
    auto byte = [](float x) { return (int)lroundf(x * 255.0f); };
    fprintf(stderr, "backing: #%02X%02X%02X (Y %.3f, U %.3f, V %.3f), %.1f %% of the frame%s\n", byte(sg.r), byte(sg.g),
            byte(sg.b), sg.y, sg.u, sg.v, 100.0 * sg.share, regions.empty() ? "" : " (grown from the regions)");
    fprintf(stderr, "this box removes %.2f %% of the backing and %.2f %% of the rest of the shot\n", 100.0 * sg.removed,
            100.0 * sg.lost);
    fprintf(stderr, "it takes %zu of the %zu pixels that are not backing: %zu along the subject's edges, %zu inside it\n",
            sg.taken, sg.rest, sg.taken_edge, sg.taken - sg.taken_edge);
    // A poor separation is just a warning: the flags are still printed and the status is 0.
    if (!sg.separable) fprintf(stderr, "chromasieve suggest: warning: %s\n", sg.warning.c_str());
    std::string line;
    // Two assignments a=1 and b=2 become "--set a=1 --set b=2", with no leading space.
    for (const std::string &set : box_assignments(sg.box)) line += (line.empty() ? "--set " : " --set ") + set;
    printf("%s\n", line.c_str());
    return 0;
}
