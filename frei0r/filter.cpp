/* The keyer as a frei0r filter: the backing is keyed out and the
 * background is a colour or the checkerboard. Only f0r_update is
 * exported: a host that finds f0r_update2 calls that instead. */
#include "entry.h"
#include "instance.h"

extern const bool entry_is_mixer = false;

extern "C" F0R_EXPORT void f0r_get_plugin_info(f0r_plugin_info_t *info)
{
    entry_describe(info);
    info->name = "chromasieve";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->explanation = "Chroma key: removes a green backing and puts a colour or a checkerboard "
                        "behind the subject, with green-spill control, edge softening and a DV "
                        "4:1:1 chroma filter";
}

extern "C" F0R_EXPORT void f0r_update(f0r_instance_t instance, double time, const uint32_t *inframe, uint32_t *outframe)
{
    (void)time;
    instance_render((const Instance *)instance, inframe, nullptr, outframe);
}
