/* `chromasieve sample`: the built-in green-screen shot written to files. */
#include <stdio.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "images/images.h"
#include "render/render.h"
#include "settings/settings.h"
#include "shots/shots.h"
#include "video/video.h"

static const char *const help_text =
    "usage: chromasieve sample -o FILE [--size WxH] [--frames A-B] [--backing COLOUR]\n"
    "                          [--light LIGHT] [--matte FILE]\n"
    "\n"
    "Writes the built-in sample: a deterministic green-screen shot made in code\n"
    "(a person with soft edges, loose hair strands and spill on the rim, over an\n"
    "unevenly lit, grainy backing). With --frames and a pattern it writes a short\n"
    "sequence in which the subject sways; with --frames and a clip (.mov, .mp4,\n"
    ".mkv, .webm, ...) the same frames as video at 25 frames per second, encoded\n"
    "as camera footage is: ProRes 422 HQ in .mov, H.264 in .mp4, FFV1 in .mkv.\n"
    "PNG frames are stored uncompressed, to be written quickly: the same pixels\n"
    "in files about twice the size of compressed ones.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   where to write; the format follows the extension\n"
    "  --size WxH          frame size (default 1920x1080)\n"
    "  --frames A-B        write frames A to B of the moving shot to a pattern\n"
    "                      or a clip\n"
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
    "  chromasieve sample -o clip.mov --frames 1-48\n"
    "  chromasieve sample -o blue.png --backing blue --light shadow --matte truth.exr\n";

int help_sample()
{
    printf(help_text);
    return 0;
}

namespace {

/* A frame drawn, waiting to be written: its pixels, and the subject's
 * share of each (only with --matte). */
struct Drawn {
    int frame = 0;
    Picture pic;
    std::vector<float> cover;
};

/* Where the frames go: a pattern of files or a clip, and the matte's
 * pattern (empty: none). */
struct Output {
    std::string out, matte;
    ClipWriter *writer;
    int first;
};

/* Writes a drawn frame, and its matte; false with *err when it could not. */
bool write_drawn(const Output &o, const Drawn &d, std::string *err)
{
    if (o.writer ? !clip_write(o.writer, d.pic.bytes.data(), d.frame - o.first, err)
                 : !image_write_quick(frame_path(o.out, d.frame), d.pic, true, err))
        return false;
    if (o.matte.empty()) return true;
    Picture truth;
    truth.sx = d.pic.sx, truth.sy = d.pic.sy, truth.isfloat = true;
    truth.floats.resize((size_t)4 * d.pic.sx * d.pic.sy);
    for (size_t i = 0; i < d.cover.size(); i++) {
        float *p = &truth.floats[4 * i];
        p[0] = p[1] = p[2] = d.cover[i];
        p[3] = 1.0f;
    }
    return image_write(frame_path(o.matte, d.frame), truth, false, err);
}

}  // namespace

int cmd_sample(Args &a)
{
    std::string out, size = "1920x1080", frames, backing, light, matte;
    const std::vector<Option> options = {
        value_option("--output", "-o", &out),      value_option("--size", nullptr, &size),
        value_option("--frames", nullptr, &frames), value_option("--backing", nullptr, &backing),
        value_option("--light", nullptr, &light),  value_option("--matte", nullptr, &matte),
    };
    int status;
    if (!command_options(a, "sample", help_sample, options, nullptr, &status)) return status;
    if (out.empty()) return usage_error("sample", "missing -o FILE");
    Picture pic;
    if (!parse_size(size, &pic.sx, &pic.sy))
        return usage_error("sample", "--size " + size + ": expected WxH, for example 1920x1080");
    SampleLook look;
    if (!backing.empty() && !sample_backing_named(backing, &look.backing))
        return usage_error("sample", "--backing " + backing + ": expected one of " + sample_backing_names());
    if (!light.empty() && !sample_light_named(light, &look.light))
        return usage_error("sample", "--light " + light + ": expected one of " + sample_light_names());
    int first = 0, last = 0;
    bool moving = !frames.empty();
    if (moving && !parse_frames(frames, &first, &last))
        return usage_error("sample", "--frames " + shown_value(frames) + ": expected A-B with 0 <= A <= B, or one frame number");
    std::string err;
    bool clip = clip_name(out) && !is_pattern(out);
    for (const std::string *name : {&out, &matte}) {
        if (!pattern_ok(*name, &err)) return usage_error("sample", err);
        if (last > first && !name->empty() && !is_pattern(*name) && !(name == &out && clip))
            return usage_error("sample", "several frames need a pattern such as shot.%04d.png");
        if (is_pattern(*name) && !moving) return usage_error("sample", "a pattern needs --frames A-B");
    }
    /* Ctrl-C or a stop removes the frame or clip being written: what
     * stays is the frames written in full */
    stop_on_signals(false);
    ClipWriter *writer = nullptr;
    if (clip) {
        ClipOutput o;
        o.path = out, o.sx = pic.sx, o.sy = pic.sy, o.alpha = false;
        std::string notes;
        writer = clip_create(o, &notes, &err);
        if (!writer) {
            fail_line(err);
            return 1;
        }
    }
    /* each frame is written on a thread of its own while the next one is
     * drawn, one write at a time and in order: two frames in memory */
    Drawn slots[2];
    for (Drawn &d : slots) {
        d.pic.sx = pic.sx, d.pic.sy = pic.sy;
        d.pic.bytes.resize((size_t)4 * pic.sx * pic.sy);
        if (!matte.empty()) d.cover.resize((size_t)pic.sx * pic.sy);
    }
    Output o = {out, matte, writer, first};
    bool written = true;
    /* running out of memory on the writing thread ends the command as it
     * would here (main's one line), once the write is waited for */
    std::exception_ptr thrown;
    std::thread writing;
    /* a frame that cannot be drawn (no memory) waits for the write under way */
    struct Joined {
        std::thread &t;
        ~Joined()
        {
            if (t.joinable()) t.join();
        }
    } joined{writing};
    auto wait_for_write = [&] {
        if (writing.joinable()) writing.join();
        if (thrown) std::rethrow_exception(thrown);
        return written;
    };
    auto write = [&o, &written, &err, &thrown](const Drawn *d) {
        try {
            written = write_drawn(o, *d, &err);
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    for (int f = first; f <= last; f++) {
        Drawn &d = slots[(f - first) & 1];
        d.frame = f;
        sample_shot(pic.sx, pic.sy, f, look, d.pic.bytes.data(), matte.empty() ? nullptr : d.cover.data());
        if (!wait_for_write()) break;
        try {
            writing = std::thread(write, &d);
        } catch (const std::system_error &) {
            written = write_drawn(o, d, &err); /* no thread to be had: written here */
        }
    }
    if (!wait_for_write()) {
        clip_abandon(writer);
        fail_line(err);
        return 1;
    }
    if (writer && !clip_finish(writer, &err)) {
        fail_line(err);
        return 1;
    }
    return 0;
}
