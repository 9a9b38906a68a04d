/* Whether the output keeps the key in its alpha channel (output_alpha.h). */
#include "output_alpha.h"

#include <string.h>

#include "params.h"

std::string output_backdrop(const HostPlugin *plug, const std::vector<unsigned char> &block)
{
    int check = param_slot(plug, "check"), bcol = param_slot(plug, "bcol"), show = param_slot(plug, "showchannel");
    if (show >= 0 && param_get(plug, block, show) != 0) return "showchannel=" + param_format(plug, block, show);
    if (check >= 0 && param_get(plug, block, check) != 0) return "check=" + param_format(plug, block, check);
    /* a background colour other than the table's (transparent black) */
    std::vector<unsigned char> defaults = host_defaults(plug);
    if (bcol >= 0 && memcmp(block.data() + 4 * bcol, defaults.data() + 4 * bcol, 4) != 0)
        return "bcol=" + param_format(plug, block, bcol);
    return "";
}
