/* The frei0r entry points both plug-ins share; filter.cpp and mixer.cpp
 * add the plug-in's description and its update calls. */
#include "entry.h"

#include <stdio.h>

#include "instance.h"

extern "C" {

F0R_EXPORT int f0r_init(void)
{
    try {
        fp_count(); /* builds the parameter table before any instance */
        return 1;
    } catch (...) {
        fprintf(stderr, "chromasieve: out of memory\n");
        return 0;
    }
}

F0R_EXPORT void f0r_deinit(void) {}

F0R_EXPORT void f0r_get_param_info(f0r_param_info_t *info, int index)
{
    if (info && index >= 0 && index < fp_count()) fp_info(info, index);
}

/* No exception leaves the plug-in: a host written in C cannot catch one.
 * Running out of memory is the only one there is. */
F0R_EXPORT f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    try {
        return instance_new(width, height, entry_is_mixer);
    } catch (...) {
        fprintf(stderr, "chromasieve: out of memory\n");
        return nullptr;
    }
}

F0R_EXPORT void f0r_destruct(f0r_instance_t instance) { instance_free((Instance *)instance); }

F0R_EXPORT void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    try {
        if (instance) fp_set(&((Instance *)instance)->values, param, index);
    } catch (...) {
        fprintf(stderr, "chromasieve: out of memory; parameter %d keeps its value\n", index);
    }
}

F0R_EXPORT void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    if (instance) fp_get(&((Instance *)instance)->values, param, index);
}

} // extern "C"

void entry_describe(f0r_plugin_info_t *info)
{
    info->author = "chromasieve";
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = CHROMASIEVE_MAJOR;
    info->minor_version = CHROMASIEVE_MINOR;
    info->num_params = fp_count();
}
