/* `chromasieve key`: an image, a numbered sequence or a raw video stream
 * keyed with the plug-in. */
#include <stdio.h>

#include <string>

#include "arguments.h"
#include "commands.h"
#include "key_arguments.h"
#include "render/render.h"
#include "settings/settings.h"

// Takes the key command from its words to its exit status, with the rendering left to key_run.
// cmd_key gives the words to read_key, which fills one KeySetup and answers with one of four
// outcomes; help, a usage mistake and a failure each end the command at once. When the setup is
// ready, say_idle_spill checks the finished settings for a spill choice that would change nothing,
// and key_run then works from the same setup and supplies the status. The help text is a printf
// format, completed by help_key with the default number of jobs.
static const char *const help_text =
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
    "                         --background pattern that is there); without it\n"
    "                         a pattern of files keys the longest run of\n"
    "                         consecutive frame numbers whose files are there\n"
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
    "  --alpha straight|premultiplied  the colour of an output that keeps the\n"
    "                         key over nothing: straight (colour not multiplied\n"
    "                         by alpha, as PNG, TIFF, WebP and raw RGBA streams\n"
    "                         mean it, the default but for EXR) or premultiplied\n"
    "                         (the plug-in's own colour, as EXR means it, the\n"
    "                         default there); a composite over a background is\n"
    "                         written as it is\n"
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
    "                         was keyed from (refused otherwise; an output that\n"
    "                         is another frame's input is always refused)\n"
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
    "  --skip-existing        keep the output frames that are finished and render\n"
    "                         the rest, for running a chunk again after it was cut\n"
    "                         short: a file that reads whole, of the frame's size\n"
    "                         and channels (an empty or cut file is rendered\n"
    "                         again); ends with a line saying how many frames\n"
    "                         were written and skipped, and which failed (with\n"
    "                         --quiet only when frames failed)\n"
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
    "--skip-existing that run renders only what is missing. It is 2 for a\n"
    "mistake in the command line, said with its usage line: an unknown option,\n"
    "a bad value or frame pattern, options that exclude each other, an OUTPUT\n"
    "format that cannot hold the key; running it again would not mend it.\n"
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
    "      -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le keyed.mov\n"
    "  mkfifo plate.fifo; ffmpeg -nostdin -i plate.mov -f rawvideo -pix_fmt rgba -y plate.fifo &\n"
    "  ffmpeg -i shot.mov -f rawvideo -pix_fmt rgba - |\n"
    "    chromasieve key - --raw 1920x1080 --background-raw plate.fifo -o - |\n"
    "    ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 25 -i - -c:v prores_ks comp.mov\n"
    "  parallel -q chromasieve key fg.%%04d.png -o out.%%04d.png --jobs 1 --quiet --frames {} \\\n"
    "      ::: 1-60 61-120 121-180 181-240\n"
    "  chromasieve key fg.%%04d.png -o out.%%04d.png --frames 61-120 --skip-existing \\\n"
    "      --report reports/61-120.jsonl\n";

// Writes to the standard output and returns 0, so asking for help counts as success; wrong
// arguments go through usage_error instead, to the standard error with status 2. cmd_key returns
// this 0 as it is.
int help_key()
{
    // The single %d in the text, in the --jobs entry, takes usable_cpus(). Every percent sign
    // meant to be read is doubled: shot.%%04d.exr prints as shot.%04d.exr. A lone one added to the
    // text would make printf fetch an argument that is not there, which is undefined behaviour,
    // and another number in the text needs its argument here, in the order in which the text uses
    // them.
    printf(help_text, usable_cpus());
    return 0;
}

/* Spill control with its amount at 0 (the table's default) leaves every
 * pixel as it was: said once, before the first frame, since the run
 * would look as if bleed had not been set. */
static void say_idle_spill(const KeySetup &s)
{
    // The slots are looked up by field name in the loaded plug-in's table, so this does not depend
    // on where the table puts the two fields. The names are the ones --set takes.
    int bleed = param_slot(&s.plug, "bleed"), amount = param_slot(&s.plug, "tgfact");
    // A negative slot means the field was not found. There is then nothing to say, and the value
    // must not go on to param_get as a slot. Returning early does not affect the run, since this
    // function only prints.
    if (bleed < 0 || amount < 0) return;
    // bleed is a choice among states, so its number is cut to an int, which serves twice: to tell
    // off from on in the test below, and to look up the state's word for the message.
    int state = (int)param_get(&s.plug, s.block, bleed);
    // Silent when bleed is off, at 0, or when there is an amount to work with. The amount is read
    // only if bleed is on. Comparing with exactly 0 is enough here: bleed=spill with tgfact=0.6 or
    // even 0.01 returns, while bleed=spill with tgfact left at 0 goes on to the message.
    if (state <= 0 || param_get(&s.plug, s.block, amount) != 0) return;
    // May be null, which %s must not be given; the message falls back on "spill" in that case.
    const char *word = param_state_name(bleed, state);
    // The standard error is used because with -o - the standard output carries raw frames, and
    // text put among them would shift the bytes of every frame that follows.
    fprintf(stderr,
            "chromasieve: bleed=%s takes no spill off while its amount tgfact is 0 (the default); give one, "
            "for example --set tgfact=0.6\n",
            word ? word : "spill");
}

// Turns the outcome of reading the arguments into the exit status: 0 for help, 2 for a mistake in
// the command line, 1 for a failure, and otherwise whatever key_run returns. The help text tells
// schedulers that a 1 may be worth running again and a 2 is not, so a new outcome has to be put on
// the right side of that split.
int cmd_key(Args &a)
{
    // One setup serves the whole command: read_key fills it, say_idle_spill reads the plug-in and
    // the parameter block out of it, and key_run is handed it last. Until read_key has answered
    // KEY_READY it may be only partly filled, so nothing but the switch below should come between.
    KeySetup s;
    std::string msg;
    // Each case but KEY_READY returns, so the code after the switch can count on a finished setup.
    // There is no default, which lets a compiler that checks enum switches point out an outcome
    // added later; without a case of its own, such an outcome would run on into key_run.
    switch (read_key(a, s, false, &msg)) {
    case KEY_HELP:
        return help_key();
    case KEY_USAGE:
        // msg is only the bare reason, since usage_error adds the program, the command and the way
        // to the help. A message of "unknown option '--foo'" comes out as "chromasieve key:
        // unknown option '--foo' (see chromasieve key --help)".
        return usage_error("key", msg);
    case KEY_FAILED:
        // For a failure that correcting the words would not mend, so the line is printed without
        // usage_error's pointer to --help, and the status is 1 where usage_error would give 2.
        fail_line(msg);
        return 1;
    case KEY_READY:
        break;
    }
    // Has to follow read_key, because bleed and tgfact may be set by different options and in
    // either order: after --set bleed=spill alone the amount is still 0, and a later --set
    // tgfact=0.6 makes the message wrong. Only the finished block can tell. It also has to come
    // before key_run, so that the hint is seen before time is spent on frames. Calling it here,
    // outside the work on frames, keeps it to one line however many frames there are.
    say_idle_spill(s);
    // The status is passed on unchanged, so what the help text says of it, 0 when every frame is
    // done and 1 when one or the run failed, rests on key_run.
    return key_run(s);
}
