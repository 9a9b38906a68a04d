/* `chromasieve info`: the parameter panel, read from the loaded plug-in. */
#include <stdio.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "host.h"
#include "plugin_file.h"
#include "settings/settings.h"

static const char *const help_text =
    "usage: chromasieve info [--plugin PATH]\n"
    "\n"
    "Shows the parameter panel as the editor would, read from the loaded\n"
    "plug-in's table: slot, the field name to use with `key --set`, label,\n"
    "control kind, the default and the values as --set takes them (names for\n"
    "the toggles and displays, ranges for numbers), the table's own stored\n"
    "default and bounds beside them, the tip, and the values --set takes in words.\n"
    "\n"
    "options:\n"
    "  --plugin PATH   the plug-in to load (default: see chromasieve --help)\n"
    "\n"
    "examples:\n"
    "  chromasieve info\n"
    "  chromasieve info --plugin /usr/lib/editor/plugins/sequence/chromasieve.so\n";

int help_info()
{
    printf(help_text);
    return 0;
}

int cmd_info(Args &a)
{
    std::string plugin;
    int status;
    if (!command_options(a, "info", help_info, {value_option("--plugin", nullptr, &plugin)}, nullptr, &status)) return status;
    HostPlugin plug;
    std::string err;
    if (!load_plugin(plugin, &plug, &err)) {
        fail_line(err);
        return 1;
    }
    param_print_table(&plug, stdout);
    host_unload(&plug);
    return 0;
}
