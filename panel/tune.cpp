/* chromasieve-tune: the program behind `chromasieve tune`, a live tuning
 * panel in the browser. `chromasieve tune ARGS` runs it with the plug-in
 * it found (--plugin PATH) ahead of ARGS; it is a program of its own so
 * that the web server's libraries load only for this command. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host.h"
#include "server.h"
#include "settings/settings.h"
#include "video/video.h"

// Turns the command line into one PanelSetup, loads the keying plug-in and hands both to the web
// server that shows the tuning panel. Arguments are first collected as text, then checked against
// each other, so a wrong command line is refused before the plug-in is loaded. The parameter block
// is then built in layers on the loaded plug-in. Control stays in panel_serve until the server
// ends, and the plug-in is unloaded after that.
static const char *const help_tune =
    "usage: chromasieve tune SHOT [--background IMAGE] [--frames A-B] [--params FILE]\n"
    "                        [--port N] [--plugin PATH]\n"
    "\n"
    "Opens a tuning panel for SHOT (an image file, a numbered pattern such as\n"
    "shot.%%04d.png with --frames, or a clip such as shot.mov, all of its frames\n"
    "or those of --frames) in the browser: a local web server on the\n"
    "loopback address prints one URL to open. The page shows the frame keyed by\n"
    "the plug-in with the current settings, its displays (selection, matte, Y, U,\n"
    "V) and an A/B split against the source; its controls are the plug-in's own\n"
    "parameter table. Drag a rectangle on the backing and the panel finds the key\n"
    "box from those pixels (as `chromasieve suggest` does); the U/V distribution\n"
    "of the shot shows the box, and the pixel under the cursor says whether it is\n"
    "kept and by which bound. A switch refines the composite's matte as\n"
    "`chromasieve key --refine` does. The result leaves as a preset file for\n"
    "`chromasieve key --params FILE` and as the `chromasieve key` command line.\n"
    "\n"
    "The URL holds a random token: requests without it, or naming the server\n"
    "otherwise than the URL does, are refused. Ctrl-C stops the server.\n"
    "\n"
    "options:\n"
    "  --background IMAGE  second input, a still or a pattern; selects\n"
    "                      check=second unless the preset sets check\n"
    "  --frames A-B        the frames of a pattern or a clip, to scrub through\n"
    "  --params FILE       start from a preset (NAME=VALUE lines, refine= too)\n"
    "  --port N            listen on port N (default: a free port)\n"
    "  --plugin PATH       the plug-in to load (default: see chromasieve --help)\n"
    "\n"
    "examples:\n"
    "  chromasieve tune shot.png\n"
    "  chromasieve tune fg.%%04d.png --frames 1-48 --background plate.png\n"
    "  chromasieve tune shot.png --params keyed.preset --port 8765\n";

// Returns 2, the exit status for a wrong command line, so main can report and leave in one
// statement; failed gives 1 for work that went wrong.
static int usage(const std::string &msg)
{
    // The message goes through %s because it may hold a percent sign itself, such as the
    // shot.%04d.png in one of main's messages.
    fprintf(stderr, "chromasieve tune: %s (see chromasieve tune --help)\n", msg.c_str());
    return 2;
}

static int failed(const std::string &msg)
{
    fprintf(stderr, "chromasieve tune: %s\n", msg.c_str());
    return 1;
}

int main(int argc, char **argv)
{
    std::vector<std::string> a(argv + 1, argv + argc);
    PanelSetup s;
    std::string plugin, frames, params, port;
    std::vector<std::string> positional;
    for (size_t i = 0; i < a.size(); i++) {
        const std::string &w = a[i];
        if (w == "--help" || w == "-h") {
            // The text is itself the format, hence its doubled %%04d, which prints as %04d; a
            // percent sign added to it must be doubled too.
            printf(help_tune);
            return 0;
        }
        // Null means the word is not an option with a value. A repeated option overwrites the
        // earlier one, so a --plugin among the user's ARGS wins over the one put ahead of them.
        std::string *into = w == "--background" ? &s.background
                            : w == "--frames"   ? &frames
                            : w == "--params"   ? &params
                            : w == "--port"     ? &port
                            : w == "--plugin"   ? &plugin
                                                : nullptr;
        if (into) {
            // The next word is taken whatever it looks like, even one starting with a dash. For
            // --frames 1-48, ++i steps onto 1-48 and the loop's own i++ then passes it.
            if (i + 1 >= a.size()) return usage(w + " needs a value");
            *into = a[++i];
        } else if (w.size() > 1 && w[0] == '-') {
            return usage("unknown option '" + w + "'");
        } else {
            // A lone "-" also lands here, as an option needs at least two characters.
            positional.push_back(w);
        }
    }
    if (positional.size() != 1) return usage(positional.empty() ? "missing SHOT" : "more than one SHOT");
    s.shot = positional[0];
    if (!frames.empty()) {
        if (!parse_frames(frames, &s.first, &s.last))
            return usage("--frames " + frames + ": expected A-B with 0 <= A <= B, or one frame number");
        s.has_frames = true;
    }
    if (!port.empty()) {
        long p;
        if (!parse_int(port, 1, 65535, &p)) return usage("--port " + port + ": expected a number from 1 to 65535");
        s.port = (int)p;
    }
    std::string err;
    // The background is checked even when none was given, so pattern_ok has to accept an empty
    // name.
    for (const std::string *name : {&s.shot, &s.background})
        if (!pattern_ok(*name, &err)) return usage(err);
    if ((is_pattern(s.shot) || is_pattern(s.background)) && !s.has_frames) return usage("a frame pattern needs --frames A-B");
    // A name that is both a clip's and a pattern counts as a pattern, and so needs --frames.
    bool clip = clip_name(s.shot) && !is_pattern(s.shot);
    // A range of one frame, such as 5-5, passes with a plain still.
    if (s.last > s.first && !is_pattern(s.shot) && !clip)
        return usage("several frames need a SHOT pattern such as shot.%04d.png");
    if (clip && !s.has_frames) {
        /* every frame of the clip, as its header counts them */
        ClipInfo info;
        if (!clip_probe(s.shot, &info, &err)) return failed(err);
        // Clip frames count from 1: a header count of 48 gives 1 to 48, and a count of 0 or 1
        // gives the single frame 1.
        s.first = 1, s.last = info.frames > 1 ? (int)info.frames : 1;
    }
    if (plugin.empty()) return usage("missing --plugin PATH (run it as chromasieve tune)");

    if (!host_load(plugin.c_str(), &s.plug, &err)) return failed(err);
    // The defaults come from the plug-in's own table, so it must be loaded first; later settings
    // overwrite them in this block.
    s.block = host_defaults(&s.plug);
    /* a background selects it, and a preset that says otherwise wins */
    if (!s.background.empty()) param_set(&s.plug, &s.block, "check=second", &err);
    if (!params.empty() && !preset_load(&s.plug, params, &s.block, &err, &s.refine)) return failed(err);

    int status = panel_serve(s, [](const std::string &url) {
        printf("chromasieve tune: open %s in a browser; Ctrl-C stops the server\n", url.c_str());
        // Into a pipe or file, stdout is buffered, and without the flush the URL could stay unseen
        // while the server runs.
        fflush(stdout);
    }, &err);
    // failed only prints here; the exit status remains the one panel_serve returned.
    if (status != 0) failed(err);
    else fprintf(stderr, "chromasieve tune: stopped\n");
    host_unload(&s.plug);
    return status;
}
