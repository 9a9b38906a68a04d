/* refine_quality: how close the key's matte comes to the true matte of the
 * built-in sample's shots, hard and refined (--refine).
 *
 * For every backing colour and lighting of the sample generator it makes
 * the shot and its true matte, finds the best key box for the hard key by
 * a search against the truth, keys the shot through the stand-in host
 * with the built plug-in (composite display, byte path, talk 0), and
 * refines that result. It reports, hard and refined,
 *   SAD    the sum of |alpha - true alpha| over the frame, in thousands,
 *   soft   the share of the soft pixels' coverage (true alpha 0.02..0.98)
 *          recovered: the sum of min(alpha, true alpha) over their sum,
 * as a Markdown table.
 *
 *   refine_quality [--size WxH] [--radius R] [--eps E] [--reach D] [--plugin PATH]
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "render/render.h"
#include "sample_shots.h"
#include "settings/settings.h"
#include "shots/shots.h"

namespace {

struct Score {
    double sad = 0, soft = 0;
};

Score score(const std::vector<unsigned char> &out, const std::vector<float> &truth)
{
    Score s;
    double have = 0, want = 0;
    for (size_t i = 0; i < truth.size(); i++) {
        double a = out[4 * i + 3] / 255.0, t = truth[i];
        s.sad += fabs(a - t);
        if (t >= 0.02 && t <= 0.98) have += std::min(a, t), want += t;
    }
    s.sad /= 1000.0;
    s.soft = want > 0 ? have / want : 1.0;
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    int sx = 1920, sy = 1080;
    RefineSettings rs;
    std::string plugin = CHROMASIEVE_PLUGIN;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--size") && i + 1 < argc) {
            if (sscanf(argv[++i], "%dx%d", &sx, &sy) != 2 || sx <= 0 || sy <= 0) {
                fprintf(stderr, "refine_quality: --size WxH\n");
                return 2;
            }
        } else if ((!strcmp(argv[i], "--radius") || !strcmp(argv[i], "--eps") || !strcmp(argv[i], "--reach")) &&
                   i + 1 < argc) {
            std::string bad;
            if (!refine_parse(std::string(argv[i] + 2) + "=" + argv[i + 1], &rs, &bad)) {
                fprintf(stderr, "refine_quality: %s\n", bad.c_str());
                return 2;
            }
            i++;
        } else if (!strcmp(argv[i], "--plugin") && i + 1 < argc) {
            plugin = argv[++i];
        } else {
            fprintf(stderr, "usage: refine_quality [--size WxH] [--radius R] [--eps E] [--reach D] [--plugin PATH]\n");
            return 2;
        }
    }
    HostPlugin plug;
    std::string err;
    if (!host_load(plugin.c_str(), &plug, &err)) {
        fprintf(stderr, "refine_quality: %s\n", err.c_str());
        return 1;
    }
    printf("Shots of %dx%d, refined with radius=%d,eps=%g,reach=%d; SAD in thousands, soft: coverage\n"
           "recovered in the pixels of true alpha 0.02..0.98. Both at the best box for the hard key.\n\n",
           sx, sy, rs.radius, rs.eps, rs.reach);
    printf("| backing | light | SAD hard | SAD refined | change | soft hard | soft refined |\n");
    printf("|---|---|---|---|---|---|---|\n");
    bool ok = for_each_sample_shot(plug, sx, sy, &err, [&](const SampleShot &s) {
        std::vector<unsigned char> block = host_defaults(&plug);
        for (const std::string &set : box_assignments(s.best)) param_set(&plug, &block, set, &err);
        param_set(&plug, &block, "talk=0", &err);
        std::vector<unsigned char> in = s.shot.bytes, out(in.size(), 0);
        ImBuf ib1{}, ob{};
        ib1.rect = (uint32_t *)in.data();
        ob.rect = (uint32_t *)out.data();
        host_render(&plug, block.data(), 1.0f, sx, sy, &ib1, nullptr, &ob);
        Score hard = score(out, s.truth);
        refine_keyed(rs, sx, sy, false, in.data(), nullptr, nullptr, out.data());
        Score soft = score(out, s.truth);
        printf("| %s | %s | %.3f | %.3f | %+.1f %% | %.1f %% | %.1f %% |\n", sample_backing_name(s.backing),
               sample_light_name(s.light), hard.sad, soft.sad, 100.0 * (soft.sad - hard.sad) / hard.sad,
               100.0 * hard.soft, 100.0 * soft.soft);
        fflush(stdout);
    });
    if (!ok) {
        fprintf(stderr, "refine_quality: %s\n", err.c_str());
        return 1;
    }
    host_unload(&plug);
    return 0;
}
