/* suggest_quality: how well the key box that `suggest` finds keys the
 * built-in sample's shots, measured against their true mattes.
 *
 * For every backing colour and lighting of the sample generator it makes
 * the shot and its matte, then keys the shot through the stand-in host
 * with the built plug-in (display 2, the alpha mask, talk 0) at three
 * boxes: the table's defaults, the box `suggest` proposes from the shot
 * alone, and the best box a search finds knowing the truth. A pixel is
 * removed where the mask is 0. It reports, per box,
 *   backing removed   the share of pure-backing pixels (matte 0) removed,
 *   subject lost      the share of pure-subject pixels (matte 1) removed,
 *   edge error        the mean error on the soft edge between (0 < matte
 *                     < 1), where a hard key cannot be right: the
 *                     backing share kept plus the subject share removed,
 * and prints a Markdown table, one row per shot.
 *
 *   suggest_quality [--size WxH] [--plugin PATH]   (default 1920x1080)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "key_at_box.h"
#include "sample_shots.h"
#include "settings/settings.h"
#include "shots/shots.h"

namespace {

struct Score {
    double removed = 0, lost = 0, edge = 0;
};

/* Keys the shot at the box with the plug-in's mask display and scores
 * the mask against the truth. */
Score score(const HostPlugin &plug, const Picture &shot, const std::vector<float> &truth, const KeyBox &box)
{
    std::vector<unsigned char> out = key_at_box(plug, shot, box, {"showchannel=2"});
    double nb = 0, rb = 0, ns = 0, ls = 0, ne = 0, ee = 0;
    for (size_t i = 0; i < truth.size(); i++) {
        bool removed = out[4 * i + 3] == 0;
        float c = truth[i];
        if (c <= 0.0f) nb++, rb += removed;
        else if (c >= 1.0f) ns++, ls += removed;
        else ne++, ee += removed ? c : 1.0f - c;
    }
    Score s;
    s.removed = nb ? rb / nb : 0;
    s.lost = ns ? ls / ns : 0;
    s.edge = ne ? ee / ne : 0;
    return s;
}

std::string pct(double x)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f %%", 100.0 * x);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    int sx = 1920, sy = 1080;
    std::string plugin = CHROMASIEVE_PLUGIN;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--size") && i + 1 < argc) {
            if (sscanf(argv[++i], "%dx%d", &sx, &sy) != 2 || sx <= 0 || sy <= 0) {
                fprintf(stderr, "suggest_quality: --size WxH\n");
                return 2;
            }
        } else if (!strcmp(argv[i], "--plugin") && i + 1 < argc) {
            plugin = argv[++i];
        } else {
            fprintf(stderr, "usage: suggest_quality [--size WxH] [--plugin PATH]\n");
            return 2;
        }
    }
    HostPlugin plug;
    std::string err;
    if (!host_load(plugin.c_str(), &plug, &err)) {
        fprintf(stderr, "suggest_quality: %s\n", err.c_str());
        return 1;
    }
    printf("Shots of %dx%d, frame 1. Per box: the share of pure backing (matte 0) removed / the share of pure\n"
           "subject (matte 1) removed. Edge: the mean error on the soft edge (0 < matte < 1).\n\n",
           sx, sy);
    printf("| backing | light | defaults | suggested box: ymin, ymax, uclip, vclip | suggested | best box by search | "
           "edge error, suggested / best |\n");
    printf("|---|---|---|---|---|---|---|\n");
    int misses = 0;
    bool ok = for_each_sample_shot(plug, sx, sy, &err, [&](const SampleShot &s) {
        const Suggestion &sg = s.suggested;
        Score d = score(plug, s.shot, s.truth, key_box_defaults(&plug)), bs = score(plug, s.shot, s.truth, s.best);
        printf("| %s | %s | %s / %s |", sample_backing_name(s.backing), sample_light_name(s.light),
               pct(d.removed).c_str(), pct(d.lost).c_str());
        bool green = sample_backing_is_green(s.backing);
        if (sg.found) {
            Score g = score(plug, s.shot, s.truth, sg.box);
            printf(" %.3f, %.3f, %.3f, %.3f | %s / %s |", sg.box.ymin, sg.box.ymax, sg.box.uclip, sg.box.vclip,
                   pct(g.removed).c_str(), pct(g.lost).c_str());
            printf(" %s / %s | %s / %s |\n", pct(bs.removed).c_str(), pct(bs.lost).c_str(), pct(g.edge).c_str(),
                   pct(bs.edge).c_str());
            if (green && (g.removed < 0.995 || g.lost > 0.005)) misses++;
        } else {
            printf(" none: %s | | %s / %s | |\n", sg.warning.c_str(), pct(bs.removed).c_str(), pct(bs.lost).c_str());
            if (green) misses++;
        }
        fflush(stdout);
    });
    if (!ok) {
        fprintf(stderr, "suggest_quality: %s\n", err.c_str());
        return 1;
    }
    printf("\nGreen shots where the suggested box removes less than 99.5 %% of the backing or more than 0.5 %% "
           "of the subject: %d\n",
           misses);
    host_unload(&plug);
    return 0;
}
