/* The sample generator's shots for the quality programs: every backing
 * under every light, each with its true matte, the box `suggest` finds on
 * it and the best box found by search against the matte. */
#ifndef CHROMASIEVE_BENCH_SAMPLE_SHOTS_H
#define CHROMASIEVE_BENCH_SAMPLE_SHOTS_H

#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "shots/shots.h"

struct SampleShot {
    SampleBacking backing;
    SampleLight light;
    Picture shot;             /* RGBA bytes, frame 1 */
    std::vector<float> truth; /* subject coverage 0..1 per pixel */
    Suggestion suggested;     /* what `suggest` finds */
    KeyBox best;              /* the best box: pure backing removed, pure subject kept */
};

/* Calls fn(const SampleShot &) for each shot of sx x sy in turn; false,
 * with *err saying why, when a shot cannot be analysed. */
template <class Fn> bool for_each_sample_shot(const HostPlugin &plug, int sx, int sy, std::string *err, Fn fn)
{
    const SampleBacking backs[] = {SAMPLE_GREEN, SAMPLE_BRIGHT_GREEN, SAMPLE_DARK_GREEN, SAMPLE_TEAL_GREEN, SAMPLE_BLUE};
    const SampleLight lights[] = {SAMPLE_UNEVEN, SAMPLE_EVEN, SAMPLE_SHADOW};
    for (SampleBacking b : backs) {
        for (SampleLight l : lights) {
            SampleShot s;
            s.backing = b, s.light = l;
            SampleLook look;
            look.backing = b, look.light = l;
            s.shot.sx = sx, s.shot.sy = sy;
            s.shot.bytes.resize((size_t)4 * sx * sy);
            s.truth.resize((size_t)sx * sy);
            sample_shot(sx, sy, 1, look, s.shot.bytes.data(), s.truth.data());
            YuvShot yuv;
            if (!yuv_shot(&plug, s.shot, &yuv, err) || !suggest_box(yuv, {}, &s.suggested, err)) return false;
            std::vector<float> gone(s.truth.size()), kept(s.truth.size());
            for (size_t i = 0; i < s.truth.size(); i++) gone[i] = s.truth[i] <= 0.0f, kept[i] = s.truth[i] >= 1.0f;
            s.best = s.suggested.found ? s.suggested.box : key_box_defaults(&plug);
            box_search(yuv, gone, kept, &s.best);
            fn(s);
        }
    }
    return true;
}

#endif
