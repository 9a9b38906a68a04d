/* chromasieve: the command-line host of the chromasieve plug-in.
 *
 *   chromasieve info      the parameter panel, read from the loaded plug-in
 *   chromasieve key       key an image, a sequence or a raw video stream
 *   chromasieve sample    write the built-in green-screen sample
 *
 * The plug-in is loaded exactly as the editor loads it (host/), so what
 * runs here is what ships. Every failure ends with one line on the
 * standard error and a non-zero exit status. */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "frame_names.h"
#include "cpus.h"
#include "host.h"
#include "images.h"
#include "colorspace.h"
#include "key_setup.h"
#include "numbers.h"
#include "params.h"
#include "plugin_file.h"
#include "output_alpha.h"
#include "presets.h"
#include "refine_choice.h"
#include "program.h"
#include "sample.h"
#include "scheduler.h"
#include "suggest.h"
#include "workers.h"

#ifndef CHROMASIEVE_VERSION
#define CHROMASIEVE_VERSION "unknown"
#endif

/* ---- help ---------------------------------------------------------------- */

static const char *const help_main =
    "usage: chromasieve COMMAND [OPTIONS]\n"
    "\n"
    "Keys green-screen images, sequences and video with the chromasieve plug-in,\n"
    "loading chromasieve.so exactly as the host editor does.\n"
    "\n"
    "commands:\n"
    "  info      show the plug-in's parameters: names, kinds, defaults, bounds\n"
    "  key       key an image, a numbered sequence or a raw video stream\n"
    "  sample    write the built-in green-screen sample frame\n"
    "  suggest   find the backing of a shot and the key box that removes it\n"
    "  tune      a live tuning panel for a shot in the browser\n"
    "\n"
    "  chromasieve COMMAND --help   help and examples for one command\n"
    "  chromasieve --version        the version\n"
    "\n"
    "The plug-in is --plugin PATH if given, else $CHROMASIEVE_PLUGIN, else the\n"
    "chromasieve.so built with this program (%s),\n"
    "else chromasieve.so beside the executable.\n"
    "\n"
    "examples:\n"
    "  chromasieve sample -o shot.png\n"
    "  chromasieve key shot.png -o keyed.png --set check=checker --set bleed=spill --set tgfact=0.6\n"
    "  chromasieve info\n";

static const char *const help_info =
    "usage: chromasieve info [--plugin PATH]\n"
    "\n"
    "Shows the parameter panel as the editor would, read from the loaded\n"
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
    "  chromasieve info --plugin /usr/lib/editor/plugins/sequence/chromasieve.so\n";

static const char *const help_key =
    "usage: chromasieve key FOREGROUND -o OUTPUT [options]\n"
    "\n"
    "Keys FOREGROUND (an image file, a numbered pattern such as shot.%%04d.exr,\n"
    "or - for raw frames on standard input) and writes OUTPUT (a file, a\n"
    "pattern, or - for raw frames on standard output). The key travels in\n"
    "the output's alpha; the format follows the extension.\n"
    "\n"
    "options:\n"
    "  -o, --output OUTPUT    where to write (file, pattern, or - with --raw)\n"
    "  --background IMAGE     second input: a still held for every frame, or a\n"
    "                         pattern; selects check=second unless --set check=\n"
    "                         is given too\n"
    "  --set NAME=VALUE       a parameter by its field name (see chromasieve info),\n"
    "                         starting from the table's defaults; repeatable:\n"
    "                           doit=off|on|invert  check=color|checker|second\n"
    "                           bleed=off|spill|spill+  talk=0|1|2\n"
    "                           showchannel=composite|selection|matte|y|u|v (or 0..5)\n"
    "                           bcol=#RRGGBB[AA] or r,g,b,a   numbers within bounds\n"
    "  --params FILE          settings from a preset file: NAME=VALUE lines as\n"
    "                         --set takes them, refine=on|off|radius=R,... for\n"
    "                         --refine, # comments; --set, --params and --refine\n"
    "                         apply in the order given, the later winning\n"
    "  --save-params FILE     write the settings of this run as a preset file\n"
    "                         (every parameter, and --refine when it is on;\n"
    "                         --quiet is not recorded)\n"
    "  --frames A-B           the frame numbers of a sequence (cfra is each\n"
    "                         frame's number); A alone is one frame; with --raw,\n"
    "                         the stream's first frame is numbered A and holds\n"
    "                         frames A to B, and A- reads it to its end (the\n"
    "                         default: from 1, or from the first frame of a\n"
    "                         --background pattern that is there)\n"
    "  -j, --jobs N           frames rendered at once, each in a worker process\n"
    "                         with its own copy of the plug-in (default: %d,\n"
    "                         the CPUs this process may use, after its affinity\n"
    "                         mask and any cgroup CPU quota); the same result for any N\n"
    "  --memory SIZE          the memory the frames keyed at once may take\n"
    "                         together (512M, 4G, bytes; default: the memory\n"
    "                         available, less an eighth); fewer frames run at\n"
    "                         once when N would take more, and a frame that\n"
    "                         alone needs more fails before it is read\n"
    "  --float                take the float path even for 8-bit files\n"
    "  --colorspace SPACE     the encoding of FOREGROUND and background: srgb\n"
    "                         (the default: values keyed as they are), linear\n"
    "                         (scene-linear, as EXR from a VFX pipeline usually\n"
    "                         is: give it for such files) or rec709; the key\n"
    "                         works on gamma-encoded values, so linear and\n"
    "                         rec709 frames are encoded to sRGB for the key (and\n"
    "                         --refine) and decoded back after it: the output\n"
    "                         keeps the input's encoding and depth; alpha is\n"
    "                         never converted; a raw stream needs --raw-float;\n"
    "                         OpenImageIO's curves, or those of the OpenColorIO\n"
    "                         configuration in $OCIO where one is set\n"
    "  --opaque               write R, G, B only, without the key (the default\n"
    "                         when there is a picture to look at: a background\n"
    "                         behind the subject (--background, check=checker,\n"
    "                         a bcol of your own) or a display other than the\n"
    "                         composite; a raw stream's alpha is then opaque)\n"
    "  --depth 8|16|half|float  how deep the output stores each channel (default:\n"
    "                         as the input; float for --float on 8-bit input);\n"
    "                         a format that cannot (PNG: 8, 16; JPEG: 8; EXR:\n"
    "                         half, float) stores the nearest it has, and a note\n"
    "                         says so when that is less\n"
    "  --keep-alpha           keep the key in the output's alpha even then (over\n"
    "                         a background, the background is under alpha 0)\n"
    "  --refine[=radius=R,eps=E,reach=D]  refine the key's hard matte along\n"
    "                         the edges of the foreground (hair, soft focus)\n"
    "                         with a guided filter of window radius R pixels\n"
    "                         (1..64, default 2) and smoothing E (above 0,\n"
    "                         default 0.001; larger keeps the matte harder), and\n"
    "                         from the colours kept and keyed out within D pixels\n"
    "                         (1..64, default 8); in the pixels made partial the\n"
    "                         backing seen nearby is taken out of the colour and\n"
    "                         the background laid under it; the same bits for\n"
    "                         any --jobs; needs the composite display\n"
    "  --overwrite-input      let OUTPUT replace the FOREGROUND or background it\n"
    "                         was keyed from (refused otherwise)\n"
    "  --raw WxH              raw RGBA8 frames from standard input to standard\n"
    "                         output (FOREGROUND and OUTPUT are -); the plug-in's\n"
    "                         report then goes to standard error\n"
    "  --raw-float WxH        the same with 32-bit float RGBA on the float path\n"
    "  --background-raw PATH  with --raw or --raw-float: the background as a\n"
    "                         second raw stream (a file or a named pipe, such as\n"
    "                         a second ffmpeg writes), of the same WxH and format,\n"
    "                         one frame for each frame of standard input; laid as\n"
    "                         --background is (check=second); read only as far as\n"
    "                         standard input goes; one that ends first ends the\n"
    "                         run after the frames before, with a line, status 1\n"
    "  -q, --quiet            no plug-in report (talk=0), no progress bar, no\n"
    "                         last line\n"
    "  -v, --verbose          the plug-in's report on the console also while the\n"
    "                         progress bar is shown, and the last line also\n"
    "                         without a terminal\n"
    "  --skip-existing        keep the output frames that are there and render the\n"
    "                         rest, for running a chunk again after it was cut\n"
    "                         short (outputs are renamed into place whole, so a\n"
    "                         file that is there is complete); ends with a line\n"
    "                         saying how many frames were written and skipped,\n"
    "                         and which failed\n"
    "  --report FILE          add one JSON line per frame to FILE as it is done:\n"
    "                         frame, status (rendered, skipped or failed), seconds,\n"
    "                         host, worker, output, time, and error when it failed;\n"
    "                         lines of earlier runs stay\n"
    "  --plugin PATH          the plug-in to load (default: see chromasieve --help)\n"
    "\n"
    "8-bit files take the byte path (the float path when --colorspace converts\n"
    "them), half, float and 16-bit files the float path; the output keeps the\n"
    "input's depth (16-bit PNG in, 16-bit PNG out; half EXR in, half EXR out)\n"
    "unless --depth says otherwise. A format without alpha (JPEG) is written\n"
    "only with --opaque or over a background.\n"
    "Grey is expanded to RGB; alpha is the channel a file declares as alpha\n"
    "(other extra channels, such as depth, are left out, said once); images\n"
    "without alpha are opaque. Foreground and background must have the same\n"
    "size. Files are written under a temporary name, synced and renamed, so a\n"
    "failure (a full disk, Ctrl-C) never leaves a half-written file; an OUTPUT\n"
    "that is a symbolic link is written through to its target.\n"
    "\n"
    "When frames of a sequence fail, the others are still keyed: each failure\n"
    "is named on a line of its own, a last line counts the frames written and\n"
    "lists those that failed, and the exit status is 1, so the same files exist\n"
    "for any --jobs N. A failure no frame could escape (a full disk, a\n"
    "read-only or missing folder, no memory) is said once and no further frame\n"
    "is started. A raw stream stops at its first failure, after the frames\n"
    "before it; one that ends before the end of --frames A-B, or goes on after\n"
    "it, says so after the frames within the range are written, and fails.\n"
    "SIGINT, SIGTERM and SIGHUP stop the run, its workers with it,\n"
    "remove the file being written and end the command by that signal.\n"
    "\n"
    "On a terminal a progress bar shows on the standard error, and the plug-in's\n"
    "report (see talk) goes to chromasieve.log in the output's folder (the current\n"
    "folder for a stream), named once at the start; --verbose keeps it on the\n"
    "console. The run ends with one line: frames, time, frames per second and\n"
    "where they went. Without a terminal there is no bar, and the report goes to\n"
    "the standard output (the standard error beside a raw stream).\n"
    "\n"
    "Tuning the key. A pixel is backing, and removed, when ymin < Y < ymax and\n"
    "U < uclip and V < vclip (Y brightness, U blueness, V redness, 0.5 neutral).\n"
    "Raising ymin keeps more dark pixels, lowering ymax more bright ones; raising\n"
    "uclip or vclip removes more, lowering them keeps more. doit=invert removes\n"
    "the outside of the box instead. A green backing has low U and low V (the\n"
    "defaults). A blue backing has high U: raise uclip above it and lower vclip\n"
    "below the subject's V (skin is above 0.5), for example --set uclip=0.85\n"
    "--set vclip=0.45, and lower ymin for its dark shadows; `chromasieve suggest\n"
    "SHOT` finds the box for a shot.\n"
    "showchannel=selection shows per pixel which test kept it: black is removed;\n"
    "red: V above vclip; blue: U above uclip; green: Y above ymax, half green: Y\n"
    "below ymin; mixed colours fail several. Tune until the backing is black and\n"
    "the subject is not, then look at showchannel=matte (white kept): colour left\n"
    "in the backing names the bound to move out, black in the subject the bound\n"
    "to pull in. The sample's backings (chromasieve sample --backing B) key with:\n"
    "green vclip=0.44; bright-green vclip=0.42; dark-green ymin=0.04 vclip=0.46;\n"
    "teal-green uclip=0.8 vclip=0.4; blue ymin=0.02 uclip=0.85 vclip=0.45.\n"
    "\n"
    "The exit status is 0 when every frame is done and 1 when any frame (or the\n"
    "run) failed, so a scheduler knows to run the chunk again; with\n"
    "--skip-existing that run renders only what is missing.\n"
    "\n"
    "examples:\n"
    "  chromasieve key shot.png -o keyed.png --set check=checker \\\n"
    "      --set bleed=spill --set tgfact=0.6 --set edgeblur=1\n"
    "  chromasieve key shot.png -o matte.png --set showchannel=matte --set edgeblur=1\n"
    "  chromasieve key shot.png -o sel.png --set showchannel=selection --set ymin=0.15\n"
    "  chromasieve key blue.png -o keyed.png --set ymin=0.02 --set uclip=0.85 \\\n"
    "      --set vclip=0.45\n"
    "  chromasieve key fg.%%04d.exr --background plate.exr -o comp.%%04d.exr --frames 1-240\n"
    "  chromasieve key plate_lin.exr --colorspace linear -o keyed_lin.exr   # scene-linear\n"
    "  ffmpeg -i shot.mov -f rawvideo -pix_fmt rgba - |\n"
    "    chromasieve key - --raw 1920x1080 -o - --set bleed=spill+ --set tgfact=0.5 |\n"
    "    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 25 -i - \\\n"
    "      -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le keyed.mov\n"    "  mkfifo plate.fifo; ffmpeg -nostdin -i plate.mov -f rawvideo -pix_fmt rgba -y plate.fifo &\n"
    "  ffmpeg -i shot.mov -f rawvideo -pix_fmt rgba - |\n"
    "    chromasieve key - --raw 1920x1080 --background-raw plate.fifo -o - |\n"
    "    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 25 -i - -c:v prores_ks comp.mov\n"
    "  parallel chromasieve key fg.%%04d.png -o out.%%04d.png --jobs 1 --quiet --frames {} \\\n"
    "      ::: 1-60 61-120 121-180 181-240\n"
    "  chromasieve key fg.%%04d.png -o out.%%04d.png --frames 61-120 --skip-existing \\\n"
    "      --report reports/61-120.jsonl\n";

static const char *const help_sample =
    "usage: chromasieve sample -o FILE [--size WxH] [--frames A-B] [--backing COLOUR]\n"
    "                          [--light LIGHT] [--matte FILE]\n"
    "\n"
    "Writes the built-in sample: a deterministic green-screen shot made in code\n"
    "(a person with soft edges, loose hair strands and spill on the rim, over an\n"
    "unevenly lit, grainy backing). With --frames and a pattern it writes a short\n"
    "sequence in which the subject sways.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   where to write; the format follows the extension\n"
    "  --size WxH          frame size (default 1920x1080)\n"
    "  --frames A-B        write frames A to B of the moving shot to a pattern\n"
    "  --backing COLOUR    the backing: green (default), bright-green, dark-green,\n"
    "                      teal-green or blue\n"
    "  --light LIGHT       the light on it: uneven (default: a hot spot, darker\n"
    "                      corners, creases, a soft shadow of the subject), even,\n"
    "                      or shadow (deep hard-edged shadows across it)\n"
    "  --matte FILE        also write the true share of subject in every pixel\n"
    "                      (0 backing, 1 subject) as a grey image; a pattern with\n"
    "                      --frames; .exr keeps it exact, .png rounds to 8 bits\n"
    "\n"
    "examples:\n"
    "  chromasieve sample -o shot.png\n"
    "  chromasieve sample -o shot.exr --size 1280x720\n"
    "  chromasieve sample -o shot.%%04d.png --frames 1-24 --size 960x540\n"
    "  chromasieve sample -o blue.png --backing blue --light shadow --matte truth.exr\n";

static const char *const help_suggest =
    "usage: chromasieve suggest SHOT [--region X,Y,W,H]... [--save-params FILE]\n"
    "                           [--colorspace SPACE] [--plugin PATH]\n"
    "\n"
    "Finds the backing of SHOT (an image file) and the key box that removes it:\n"
    "the values of ymin, ymax, uclip and vclip. Without --region it finds the\n"
    "backing itself, as the biggest mass of green (low U, low V) pixels of the\n"
    "shot, which copes with uneven light, shadows on the backing and a subject\n"
    "that fills much of the frame; with regions it starts from the pixels in\n"
    "them and takes in the rest of the backing of those colours. Prints the --set flags for `chromasieve key` on standard output and\n"
    "what it found on standard error: the backing's colour, its share of the\n"
    "frame, how much of it the box removes and how much of the rest it keys\n"
    "away, with a warning when no box separates the two.\n"
    "\n"
    "options:\n"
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
    "Exit status: 0 when a box was found, 1 when the shot has no backing this\n"
    "keyer can remove, 2 for wrong arguments.\n"
    "\n"
    "examples:\n"
    "  chromasieve suggest shot.png\n"
    "  chromasieve key shot.png -o keyed.png $(chromasieve suggest shot.png)\n"
    "  chromasieve suggest shot.png --region 40,40,200,120 --region 1600,60,200,200\n"
    "  chromasieve key shot.exr --colorspace linear -o keyed.exr \\\n"
    "      $(chromasieve suggest shot.exr --colorspace linear)\n";

/* ---- messages ----------------------------------------------------------------- */

static void fail_line(const std::string &msg) { fprintf(stderr, "chromasieve: %s\n", msg.c_str()); }

/* ---- commands ------------------------------------------------------------------ */

static int cmd_info(Args &a)
{
    std::string plugin;
    while (!a.done()) {
        if (a.flag("--help", "-h")) {
            printf(help_info);
            return 0;
        }
        if (!a.value("--plugin", nullptr, &plugin)) return usage_error("info", "unknown argument '" + a.v[a.i] + "'");
        if (!a.error.empty()) return usage_error("info", a.error);
    }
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


/* What reading the arguments of `key` came to. */
enum KeyRead {
    KEY_READY,  /* the setup is complete, the plug-in loaded */
    KEY_HELP,   /* --help was asked for */
    KEY_USAGE,  /* the arguments are wrong: *msg says how */
    KEY_FAILED, /* they cannot be carried out: *msg says why */
};

/* A usage error of `key`, said by *msg. */
static KeyRead usage(std::string *msg, const std::string &text)
{
    *msg = text;
    return KEY_USAGE;
}

/* Reads the arguments of `key` into a setup: the command itself does, and
 * each of its workers does again with the same arguments. */
static KeyRead read_key(Args &a, KeySetup &s, bool in_worker, std::string *msg)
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

static int cmd_key(Args &a)
{
    KeySetup s;
    std::string msg;
    switch (read_key(a, s, false, &msg)) {
    case KEY_HELP:
        printf(help_key, usable_cpus());
        return 0;
    case KEY_USAGE:
        return usage_error("key", msg);
    case KEY_FAILED:
        fail_line(msg);
        return 1;
    case KEY_READY:
        break;
    }
    return key_run(s);
}

/* `chromasieve __worker REQUEST REPLY FRAMES KEY-ARGUMENTS...`, started by
 * `key --jobs N` (see workers.h). Typed by hand, without the pipes it
 * needs, it is an unknown command like any other. */
static bool is_pipe(const std::string &word, int *fd)
{
    long n;
    struct stat st;
    if (!parse_int(word, 0, INT_MAX, &n) || fstat((int)n, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    *fd = (int)n;
    return true;
}

static int cmd_worker(Args &a)
{
    int from, to;
    long fd[4];
    if (a.v.size() < 7 || !is_pipe(a.v[1], &from) || !is_pipe(a.v[2], &to))
        return usage_error("", "unknown command '" + a.v[0] + "'");
    for (int i = 0; i < 4; i++)
        if (!parse_int(a.v[3 + i], -1, INT_MAX, &fd[i])) return usage_error("", "unknown command '" + a.v[0] + "'");
    a.i = 7;
    StreamFds fds;
    fds.frames = (int)fd[0], fds.in = (int)fd[1], fds.bg = (int)fd[2], fds.out = (int)fd[3];
    KeySetup s;
    std::string msg;
    /* the command read these same arguments, so this fails only when
     * something changed in between (the plug-in file, say) */
    if (read_key(a, s, true, &msg) != KEY_READY && msg.empty()) msg = "the worker process could not read its arguments";
    return key_worker(s, msg, from, to, fds);
}

static int cmd_sample(Args &a)
{
    std::string out, size = "1920x1080", frames, backing, light, matte;
    while (!a.done()) {
        if (a.flag("--help", "-h")) {
            printf(help_sample);
            return 0;
        }
        if (!a.value("--output", "-o", &out) && !a.value("--size", nullptr, &size) &&
            !a.value("--frames", nullptr, &frames) && !a.value("--backing", nullptr, &backing) &&
            !a.value("--light", nullptr, &light) && !a.value("--matte", nullptr, &matte))
            return usage_error("sample", "unknown argument '" + a.v[a.i] + "'");
        if (!a.error.empty()) return usage_error("sample", a.error);
    }
    if (out.empty()) return usage_error("sample", "missing -o FILE");
    Picture pic;
    if (!parse_size(size, &pic.sx, &pic.sy)) return usage_error("sample", "--size " + size + ": expected WxH, for example 1920x1080");
    SampleLook look;
    if (!backing.empty() && !sample_backing_named(backing, &look.backing))
        return usage_error("sample", "--backing " + backing + ": expected one of " + sample_backing_names());
    if (!light.empty() && !sample_light_named(light, &look.light))
        return usage_error("sample", "--light " + light + ": expected one of " + sample_light_names());
    int first = 0, last = 0;
    bool moving = !frames.empty();
    if (moving && !parse_frames(frames, &first, &last))
        return usage_error("sample", "--frames " + frames + ": expected A-B with 0 <= A <= B, or one frame number");
    std::string err;
    for (const std::string *name : {&out, &matte}) {
        if (!pattern_ok(*name, &err)) {
            fail_line(err);
            return 1;
        }
        if (last > first && !name->empty() && !is_pattern(*name))
            return usage_error("sample", "several frames need a pattern such as shot.%04d.png");
        if (is_pattern(*name) && !moving) return usage_error("sample", "a pattern needs --frames A-B");
    }
    pic.bytes.resize((size_t)4 * pic.sx * pic.sy);
    Picture truth;
    std::vector<float> cover;
    if (!matte.empty()) {
        truth.sx = pic.sx, truth.sy = pic.sy, truth.isfloat = true;
        truth.floats.resize((size_t)4 * pic.sx * pic.sy);
        cover.resize((size_t)pic.sx * pic.sy);
    }
    for (int f = first; f <= last; f++) {
        sample_shot(pic.sx, pic.sy, f, look, pic.bytes.data(), matte.empty() ? nullptr : cover.data());
        if (!image_write(frame_path(out, f), pic, true, &err)) {
            fail_line(err);
            return 1;
        }
        if (matte.empty()) continue;
        for (size_t i = 0; i < cover.size(); i++) {
            float *p = &truth.floats[4 * i];
            p[0] = p[1] = p[2] = cover[i];
            p[3] = 1.0f;
        }
        if (!image_write(frame_path(matte, f), truth, false, &err)) {
            fail_line(err);
            return 1;
        }
    }
    return 0;
}

static int cmd_suggest(Args &a)
{
    std::string plugin, val, save, colorspace, err;
    Colorspace cs = COLORSPACE_SRGB;
    std::vector<std::string> positional;
    std::vector<Region> regions;
    while (!a.done()) {
        if (a.flag("--help", "-h")) {
            printf(help_suggest);
            return 0;
        }
        if (a.value("--plugin", nullptr, &plugin) || a.value("--save-params", nullptr, &save)) {
        } else if (a.value("--colorspace", nullptr, &colorspace)) {
            if (a.error.empty() && !colorspace_option(colorspace, &cs, &err)) return usage_error("suggest", err);
        } else if (a.value("--region", nullptr, &val)) {
            Region r;
            if (a.error.empty() && !region_parse(val, &r))
                return usage_error("suggest", "--region " + val + ": expected X,Y,W,H in pixels, W and H above 0");
            regions.push_back(r);
        } else if (a.v[a.i].size() > 1 && a.v[a.i][0] == '-') {
            return usage_error("suggest", "unknown option '" + a.v[a.i] + "'");
        } else {
            positional.push_back(a.v[a.i++]);
        }
        if (!a.error.empty()) return usage_error("suggest", a.error);
    }
    if (positional.size() != 1) return usage_error("suggest", positional.empty() ? "missing SHOT" : "more than one SHOT");
    HostPlugin plug;
    Picture pic;
    YuvShot shot;
    Suggestion sg;
    bool ok = load_plugin(plugin, &plug, &err) &&
              image_read(positional[0], colorspace_path(cs, PATH_AUTO), &pic, &err) &&
              (!pic.isfloat || colorspace_encode(cs, pic.floats.data(), pic.sx, pic.sy, &err)) &&
              yuv_shot(&plug, pic, &shot, &err) && suggest_box(shot, regions, &sg, &err);
    if (ok && sg.found && !save.empty()) {
        std::vector<unsigned char> block = host_defaults(&plug);
        for (const std::string &set : box_assignments(sg.box)) ok = ok && param_set(&plug, &block, set, &err);
        ok = ok && preset_save(&plug, block, save, &err);
    }
    host_unload(&plug);
    if (!ok) {
        fail_line(err);
        return 1;
    }
    if (!sg.found) {
        fail_line(sg.warning);
        return 1;
    }
    auto byte = [](float x) { return (int)lroundf(x * 255.0f); };
    fprintf(stderr, "backing: #%02X%02X%02X (Y %.3f, U %.3f, V %.3f), %.1f %% of the frame%s\n", byte(sg.r), byte(sg.g),
            byte(sg.b), sg.y, sg.u, sg.v, 100.0 * sg.share, regions.empty() ? "" : " (grown from the regions)");
    fprintf(stderr, "this box removes %.2f %% of the backing and %.2f %% of the rest of the shot\n", 100.0 * sg.removed,
            100.0 * sg.lost);
    if (!sg.separable) fprintf(stderr, "chromasieve suggest: warning: %s\n", sg.warning.c_str());
    std::string line;
    for (const std::string &set : box_assignments(sg.box)) line += (line.empty() ? "--set " : " --set ") + set;
    printf("%s\n", line.c_str());
    return 0;
}

/* `tune` is a program of its own beside this one (chromasieve-tune), so
 * that the web server's libraries load only for it; it is started with
 * the plug-in found here, the same one `key` would load. */
static int cmd_tune(Args &a)
{
    std::string plugin, err;
    std::vector<std::string> rest;
    bool help = false;
    while (!a.done()) {
        if (a.value("--plugin", nullptr, &plugin)) {
            if (!a.error.empty()) return usage_error("tune", a.error);
            continue;
        }
        help = help || a.v[a.i] == "--help" || a.v[a.i] == "-h";
        rest.push_back(a.v[a.i++]);
    }
    std::string program = beside_program("chromasieve-tune");
    std::vector<std::string> args = {program};
    if (!help) {
        std::string path;
        struct stat st;
        if (!find_plugin(plugin, &path, &st, &err)) {
            fail_line(err);
            return 1;
        }
        args.push_back("--plugin");
        args.push_back(path);
    }
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char *> argv;
    for (std::string &s : args) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    fail_line("cannot start " + program + ": " + strerror(errno));
    return 1;
}

static int run_command(int argc, char **argv)
{
    Args a;
    a.v.assign(argv + 1, argv + argc);
    if (a.v.empty()) {
        fprintf(stderr, help_main, built_plugin());
        return 2;
    }
    std::string cmd = a.v[0];
    a.i = 1;
    if (cmd == "--version" || cmd == "-V") {
        printf("chromasieve %s\n", CHROMASIEVE_VERSION);
        return 0;
    }
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::string topic = a.v.size() > 1 ? a.v[1] : "";
        if (topic == "info") printf(help_info);
        else if (topic == "key") printf(help_key, usable_cpus());
        else if (topic == "sample") printf(help_sample);
        else if (topic == "suggest") printf(help_suggest);
        else if (topic == "tune") {
            Args t;
            t.v = {"--help"};
            return cmd_tune(t);
        }
        else printf(help_main, built_plugin());
        return 0;
    }
    if (cmd == "info") return cmd_info(a);
    if (cmd == "key") return cmd_key(a);
    if (cmd == worker_command) return cmd_worker(a);
    if (cmd == "sample") return cmd_sample(a);
    if (cmd == "suggest") return cmd_suggest(a);
    if (cmd == "tune") return cmd_tune(a);
    return usage_error("", "unknown command '" + cmd + "'");
}

/* Whatever the command, what it printed must have reached the standard
 * output (a full disk, a closed pipe fail the command), and running out
 * of memory anywhere ends it with one line rather than an abort. */
int main(int argc, char **argv)
{
    int status;
    try {
        status = run_command(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "chromasieve: out of memory\n");
        return 1;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "chromasieve: cannot write to standard output: %s\n", strerror(errno));
        return status ? status : 1;
    }
    return status;
}
