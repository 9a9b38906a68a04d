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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame_names.h"
#include "host.h"
#include "images.h"
#include "key_setup.h"
#include "params.h"
#include "presets.h"
#include "sample.h"
#include "scheduler.h"
#include "workers.h"

#ifndef CHROMASIEVE_VERSION
#define CHROMASIEVE_VERSION "unknown"
#endif
#ifndef CHROMASIEVE_BUILT_PLUGIN
#define CHROMASIEVE_BUILT_PLUGIN ""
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
    "control kind, default, bounds, tip, and the values --set takes.\n"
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
    "                         --set takes them, # comments; --set and --params\n"
    "                         apply in the order given, the later winning\n"
    "  --save-params FILE     write the settings of this run as a preset file\n"
    "                         (every parameter; --quiet is not recorded)\n"
    "  --frames A-B           the frame numbers of a sequence (cfra is each\n"
    "                         frame's number); A alone is one frame; with --raw,\n"
    "                         the first frame's number and the last frame to read\n"
    "  -j, --jobs N           frames rendered at once, each in a worker process\n"
    "                         with its own copy of the plug-in (default: %d,\n"
    "                         the number of cores); the result is the same for any N\n"
    "  --float                take the float path even for 8-bit files\n"
    "  --opaque               write R, G, B only: the picture as the plug-in drew\n"
    "                         it (checkerboard, matte) to look at, without the key\n"
    "  --raw WxH              raw RGBA8 frames from standard input to standard\n"
    "                         output (FOREGROUND and OUTPUT are -); the plug-in's\n"
    "                         report then goes to standard error\n"
    "  --raw-float WxH        the same with 32-bit float RGBA on the float path\n"
    "  -q, --quiet            no plug-in report (talk=0) and no progress bar\n"
    "  --skip-existing        keep the output frames that are there and render the\n"
    "                         rest, for running a chunk again after it was cut\n"
    "                         short (outputs are renamed into place whole, so a\n"
    "                         file that is there is complete); ends with a line\n"
    "                         saying how many frames were skipped, rendered, failed\n"
    "  --report FILE          add one JSON line per frame to FILE as it is done:\n"
    "                         frame, status (rendered, skipped or failed), seconds,\n"
    "                         host, worker, output, time, and error when it failed;\n"
    "                         lines of earlier runs stay\n"
    "  --plugin PATH          the plug-in to load (default: see chromasieve --help)\n"
    "\n"
    "8-bit files take the byte path, half, float and 16-bit files the float path.\n"
    "Grey is expanded to RGB; images without alpha are opaque. Foreground and\n"
    "background must have the same size. Files are written under a temporary\n"
    "name and renamed, so a failure never leaves a half-written file.\n"
    "\n"
    "The exit status is 0 when every frame is done and 1 when any frame (or the\n"
    "run) failed, so a scheduler knows to run the chunk again; with\n"
    "--skip-existing that run renders only what is missing.\n"
    "\n"
    "examples:\n"
    "  chromasieve key shot.png -o keyed.png --set check=checker \\\n"
    "      --set bleed=spill --set tgfact=0.6 --set edgeblur=1\n"
    "  chromasieve key shot.png -o matte.png --opaque --set showchannel=matte --set edgeblur=1\n"
    "  chromasieve key fg.%%04d.exr --background plate.exr -o comp.%%04d.exr --frames 1-240\n"
    "  ffmpeg -i shot.mov -f rawvideo -pix_fmt rgba - |\n"
    "    chromasieve key - --raw 1920x1080 -o - --set bleed=spill+ --set tgfact=0.5 |\n"
    "    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -i - keyed.mov\n"
    "  parallel chromasieve key fg.%%04d.png -o out.%%04d.png --jobs 1 --quiet --frames {} \\\n"
    "      ::: 1-60 61-120 121-180 181-240\n"
    "  chromasieve key fg.%%04d.png -o out.%%04d.png --frames 61-120 --skip-existing \\\n"
    "      --report reports/61-120.jsonl\n";

static const char *const help_sample =
    "usage: chromasieve sample -o FILE [--size WxH] [--frames A-B]\n"
    "\n"
    "Writes the built-in sample: a deterministic green-screen shot made in code\n"
    "(a person with soft edges, loose hair strands and green spill on the rim,\n"
    "over an unevenly lit, grainy green backing). With --frames and a pattern\n"
    "it writes a short sequence in which the subject sways.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   where to write; the format follows the extension\n"
    "  --size WxH          frame size (default 1920x1080)\n"
    "  --frames A-B        write frames A to B of the moving shot to a pattern\n"
    "\n"
    "examples:\n"
    "  chromasieve sample -o shot.png\n"
    "  chromasieve sample -o shot.exr --size 1280x720\n"
    "  chromasieve sample -o shot.%%04d.png --frames 1-24 --size 960x540\n";

/* ---- small parsers ------------------------------------------------------------ */

static void fail_line(const std::string &msg) { fprintf(stderr, "chromasieve: %s\n", msg.c_str()); }

static bool parse_int(const std::string &s, long lo, long hi, long *out)
{
    if (s.empty() || !(isdigit((unsigned char)s[0]) || s[0] == '-')) return false;
    errno = 0;
    char *end;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* "WxH", each side 1..65535 and fewer than 2^27 pixels in all. */
static bool parse_size(const std::string &s, int *w, int *h)
{
    size_t x = s.find('x');
    long a, b;
    if (x == std::string::npos || !parse_int(s.substr(0, x), 1, 65535, &a) || !parse_int(s.substr(x + 1), 1, 65535, &b))
        return false;
    if (16LL * a * b > INT_MAX) return false;
    *w = (int)a, *h = (int)b;
    return true;
}

/* "A-B" or "A", 0 <= A <= B. */
static bool parse_frames(const std::string &s, int *a, int *b)
{
    size_t dash = s.find('-', 1);
    long x, y;
    if (dash == std::string::npos) {
        if (!parse_int(s, 0, INT_MAX / 2, &x)) return false;
        *a = *b = (int)x;
        return true;
    }
    if (!parse_int(s.substr(0, dash), 0, INT_MAX / 2, &x) || !parse_int(s.substr(dash + 1), 0, INT_MAX / 2, &y) || y < x)
        return false;
    *a = (int)x, *b = (int)y;
    return true;
}

/* Command-line arguments of one command: options with values, flags, and
 * positional arguments, in the order given. */
struct Args {
    std::vector<std::string> v;
    size_t i = 0;
    std::string error;

    bool done() const { return i >= v.size(); }
    /* Matches "--name VALUE" and "--name=VALUE" (and a short alias). */
    bool value(const char *name, const char *alias, std::string *out)
    {
        const std::string &a = v[i];
        std::string n = name;
        if (a == n || (alias && a == alias)) {
            if (i + 1 >= v.size()) {
                error = a + " needs a value";
                return true;
            }
            *out = v[i + 1];
            i += 2;
            return true;
        }
        if (a.compare(0, n.size() + 1, n + "=") == 0) {
            *out = a.substr(n.size() + 1);
            i++;
            return true;
        }
        return false;
    }
    bool flag(const char *name, const char *alias)
    {
        if (v[i] == name || (alias && v[i] == alias)) {
            i++;
            return true;
        }
        return false;
    }
};

static int usage_error(const std::string &cmd, const std::string &msg)
{
    fprintf(stderr, "chromasieve%s%s: %s (see chromasieve%s%s --help)\n", cmd.empty() ? "" : " ", cmd.c_str(),
            msg.c_str(), cmd.empty() ? "" : " ", cmd.c_str());
    return 2;
}

/* ---- the plug-in ------------------------------------------------------------ */

static std::string exe_folder()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    char *slash = strrchr(buf, '/');
    if (slash) *slash = 0;
    return buf;
}

static bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

static std::string default_plugin()
{
    const char *env = getenv("CHROMASIEVE_PLUGIN");
    if (env && *env) return env;
    if (*CHROMASIEVE_BUILT_PLUGIN && exists(CHROMASIEVE_BUILT_PLUGIN)) return CHROMASIEVE_BUILT_PLUGIN;
    return exe_folder() + "/chromasieve.so";
}

static bool load_plugin(std::string path, HostPlugin *plug, std::string *err)
{
    if (path.empty()) path = default_plugin();
    /* a bare name would make the loader search the library path */
    if (path.find('/') == std::string::npos) path = "./" + path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "plug-in " + path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *err = "plug-in " + path + ": is a folder, not a plug-in";
        return false;
    }
    return host_load(path.c_str(), plug, err);
}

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

static int cores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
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
    std::string plugin, frames, jobs, raw, rawfloat, save_params, err;
    /* --set NAME=VALUE and --params FILE, applied in the order given */
    struct Setting {
        bool file;
        std::string text;
    };
    std::vector<Setting> sets;
    std::vector<std::string> positional;
    while (!a.done()) {
        std::string val;
        if (a.flag("--help", "-h")) return KEY_HELP;
        if (a.value("--output", "-o", &s.output) || a.value("--background", nullptr, &s.background) ||
            a.value("--plugin", nullptr, &plugin) || a.value("--frames", nullptr, &frames) ||
            a.value("--jobs", "-j", &jobs) || a.value("--raw", nullptr, &raw) ||
            a.value("--raw-float", nullptr, &rawfloat) || a.value("--save-params", nullptr, &save_params) ||
            a.value("--report", nullptr, &s.report)) {
        } else if (a.value("--set", nullptr, &val)) {
            if (a.error.empty() && (val.find('=') == std::string::npos || val[0] == '='))
                return usage(msg, "--set " + val + ": expected NAME=VALUE, for example --set ymin=0.2");
            sets.push_back({false, val});
        } else if (a.value("--params", nullptr, &val)) {
            sets.push_back({true, val});
        } else if (a.flag("--float", nullptr)) {
            s.force_float = true;
        } else if (a.flag("--opaque", nullptr)) {
            s.opaque = true;
        } else if (a.flag("--quiet", "-q")) {
            s.quiet = true;
        } else if (a.flag("--skip-existing", nullptr)) {
            s.skip_existing = true;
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
    if (!frames.empty()) {
        if (!parse_frames(frames, &s.first, &s.last))
            return usage(msg, "--frames " + frames + ": expected A-B with 0 <= A <= B, or one frame number");
        s.has_frames = true;
    }
    s.jobs = cores();
    if (!jobs.empty()) {
        long j;
        if (!parse_int(jobs, 1, 256, &j)) return usage(msg, "--jobs " + jobs + ": expected a number from 1 to 256");
        s.jobs = (int)j;
    }
    for (const std::string *name : {&s.foreground, &s.background, &s.output}) {
        if (!pattern_ok(*name, &err)) {
            *msg = err;
            return KEY_FAILED;
        }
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
    for (const Setting &set : sets) {
        if (!(set.file ? preset_load(&s.plug, set.text, &s.block, &err) : param_set(&s.plug, &s.block, set.text, &err))) {
            *msg = err;
            return KEY_FAILED;
        }
        /* a background given on the command line is put behind the
         * subject unless check is chosen there too: a preset's check
         * (often the default, saved from a run without a background)
         * does not hide it */
        if (!set.file && set.text.compare(0, 6, "check=") == 0) check_set = true;
    }
    int check = param_slot(&s.plug, "check"), talk = param_slot(&s.plug, "talk");
    if (!s.background.empty() && !check_set && check >= 0) param_set(&s.plug, &s.block, "check=2", &err);
    if (check >= 0 && param_get(&s.plug, s.block, check) >= 2 && s.background.empty()) {
        *msg = "check=second needs --background IMAGE";
        return KEY_FAILED;
    }
    /* the settings as chosen; --quiet is the console's, not the key's */
    std::vector<unsigned char> chosen = s.block;
    if (s.quiet && talk >= 0) param_set(&s.plug, &s.block, "talk=0", &err);

    /* fail before rendering when the output's folder is not there */
    if (!s.raw && !image_folder_ok(frame_path(s.output, s.first), &err)) {
        *msg = err;
        return KEY_FAILED;
    }
    if (!save_params.empty() && !in_worker && !preset_save(&s.plug, chosen, save_params, &err)) {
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
        printf(help_key, cores());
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
    long frames;
    if (a.v.size() < 4 || !is_pipe(a.v[1], &from) || !is_pipe(a.v[2], &to) || !parse_int(a.v[3], -1, INT_MAX, &frames))
        return usage_error("", "unknown command '" + a.v[0] + "'");
    a.i = 4;
    KeySetup s;
    std::string msg;
    /* the command read these same arguments, so this fails only when
     * something changed in between (the plug-in file, say) */
    if (read_key(a, s, true, &msg) != KEY_READY && msg.empty()) msg = "the worker process could not read its arguments";
    return key_worker(s, msg, from, to, (int)frames);
}

static int cmd_sample(Args &a)
{
    std::string out, size = "1920x1080", frames;
    while (!a.done()) {
        if (a.flag("--help", "-h")) {
            printf(help_sample);
            return 0;
        }
        if (!a.value("--output", "-o", &out) && !a.value("--size", nullptr, &size) &&
            !a.value("--frames", nullptr, &frames))
            return usage_error("sample", "unknown argument '" + a.v[a.i] + "'");
        if (!a.error.empty()) return usage_error("sample", a.error);
    }
    if (out.empty()) return usage_error("sample", "missing -o FILE");
    Picture pic;
    if (!parse_size(size, &pic.sx, &pic.sy)) return usage_error("sample", "--size " + size + ": expected WxH, for example 1920x1080");
    int first = 0, last = 0;
    bool moving = !frames.empty();
    if (moving && !parse_frames(frames, &first, &last))
        return usage_error("sample", "--frames " + frames + ": expected A-B with 0 <= A <= B, or one frame number");
    std::string err;
    if (!pattern_ok(out, &err)) {
        fail_line(err);
        return 1;
    }
    if (last > first && !is_pattern(out)) return usage_error("sample", "several frames need a pattern such as shot.%04d.png");
    if (is_pattern(out) && !moving) return usage_error("sample", "a pattern needs --frames A-B");
    pic.bytes.resize((size_t)4 * pic.sx * pic.sy);
    for (int f = first; f <= last; f++) {
        sample_frame_at(pic.sx, pic.sy, f, pic.bytes.data());
        std::string path = frame_path(out, f);
        if (!image_write(path, pic, true, &err)) {
            fail_line(err);
            return 1;
        }
    }
    return 0;
}

int main(int argc, char **argv)
{
    Args a;
    a.v.assign(argv + 1, argv + argc);
    if (a.v.empty()) {
        fprintf(stderr, help_main, CHROMASIEVE_BUILT_PLUGIN);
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
        else if (topic == "key") printf(help_key, cores());
        else if (topic == "sample") printf(help_sample);
        else printf(help_main, CHROMASIEVE_BUILT_PLUGIN);
        return 0;
    }
    if (cmd == "info") return cmd_info(a);
    if (cmd == "key") return cmd_key(a);
    if (cmd == worker_command) return cmd_worker(a);
    if (cmd == "sample") return cmd_sample(a);
    return usage_error("", "unknown command '" + cmd + "'");
}
