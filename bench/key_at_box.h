/* The benchmarks' key of a shot at a box: the table's defaults, the box,
 * the given settings and talk 0, one frame through the stand-in host. */
#ifndef CHROMASIEVE_BENCH_KEY_AT_BOX_H
#define CHROMASIEVE_BENCH_KEY_AT_BOX_H

#include <initializer_list>
#include <string>
#include <vector>

#include "host.h"
#include "images/images.h"
#include "settings/settings.h"
#include "shots/shots.h"

/* The keyed frame's RGBA bytes of an 8-bit shot. */
inline std::vector<unsigned char> key_at_box(const HostPlugin &plug, const Picture &shot, const KeyBox &box,
                                             std::initializer_list<const char *> sets = {})
{
    std::vector<unsigned char> block = host_defaults(&plug);
    std::string err;
    for (const std::string &set : box_assignments(box)) param_set(&plug, &block, set, &err);
    for (const char *set : sets) param_set(&plug, &block, set, &err);
    param_set(&plug, &block, "talk=0", &err);
    std::vector<unsigned char> in = shot.bytes, out(in.size(), 0);
    ImBuf ib1{}, ob{};
    ib1.rect = (uint32_t *)in.data();
    ob.rect = (uint32_t *)out.data();
    host_render(&plug, block.data(), 1.0f, shot.sx, shot.sy, &ib1, nullptr, &ob);
    return out;
}

#endif
