/* The keyer as a frei0r mixer of two inputs: the second input is keyed
 * over the first. A host that stacks tracks passes the lower one first
 * (MLT's transition: the A track, then the B track), so the upper track
 * is keyed over the lower; in GStreamer sink_1 is keyed over sink_0. */
#include "entry.h"
#include "instance.h"

extern const bool entry_is_mixer = true;

extern "C" F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t *info)
{
    entry_describe(info);
    info->name = "chromasieve_mix";
    info->plugin_type = F0R_PLUGIN_TYPE_MIXER2;
    info->explanation = "Chroma key of two inputs: removes the green backing of the second input "
                        "and puts the first behind its subject, with green-spill control, edge "
                        "softening and a DV 4:1:1 chroma filter";
}

extern "C" F0R_EXPORT void f0r_update2(f0r_instance_t instance, double time, const uint32_t *inframe1,
                            const uint32_t *inframe2, const uint32_t *inframe3, uint32_t *outframe)
{
    (void)time, (void)inframe3;
    instance_render((const Instance *)instance, inframe2, inframe1, outframe);
}

/* A host that calls a mixer with one input: no second input, so the
 * effect falls back to the background colour. */
extern "C" F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t *inframe, uint32_t *outframe)
{
    (void)time;
    instance_render((const Instance *)instance, inframe, nullptr, outframe);
}
