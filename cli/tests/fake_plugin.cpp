/* Stand-ins for broken plug-ins the command must refuse: built with
 * FAKE_VERSION set to an interface version other than the host's, or
 * with FAKE_NO_GETINFO to lack the registration entry point. */
#include <string.h>

#include "plugin.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION PLUGIN_SEQ_VERSION
#endif

extern "C" int plugin_seq_getversion(void) { return FAKE_VERSION; }

#ifndef FAKE_NO_GETINFO
static char fake_name[24] = "fake";
extern "C" void plugin_getinfo(PluginInfo *info)
{
    memset(info, 0, sizeof *info);
    info->name = fake_name;
}
#endif
