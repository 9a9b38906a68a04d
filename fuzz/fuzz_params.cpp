/* Fuzz target for parameter values as the command takes them: --set
 * NAME=VALUE (params.h) and preset text (presets.h, --params FILE), against
 * the table of the plug-in loaded through the stand-in host.
 *
 * Input: one byte choosing the form. --set: a byte choosing a parameter
 * (or none: the rest is the whole assignment), then the value. Preset: the
 * rest is the file's text. Besides what the sanitizers catch, it checks:
 * a refused value leaves the block as it was and says why; an accepted
 * one changes its own slot only, within the row's bounds, and reads back
 * to the same bits from param_format's spelling and from a preset line;
 * an accepted preset's text, as preset_text writes it, gives the same
 * block again from defaults and from a zeroed block. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host.h"
#include "settings/settings.h"

static HostPlugin plug;
static std::vector<unsigned char> defaults;

[[noreturn]] static void broken(const char *what, const std::string &text)
{
    fprintf(stderr, "fuzz property broken: %s (text \"%s\")\n", what, text.c_str());
    abort();
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc, (void)argv;
    std::string err;
    if (!host_load(FUZZ_BASELINE, &plug, &err)) fprintf(stderr, "fuzz_params: %s\n", err.c_str()), exit(2);
    defaults = host_defaults(&plug);
    return 0;
}

/* Whether a value can stand in a preset line as it is: nothing that the
 * preset form trims, cuts or reads as a comment. */
static bool preset_safe(const std::string &value)
{
    if (value.empty() || strchr(" \t\r", value.front()) || strchr(" \t\r", value.back())) return false;
    if (value.find_first_of("\n") != std::string::npos || value.find('\0') != std::string::npos) return false;
    for (size_t i = 1; i < value.size(); i++)
        if (value[i] == '#' && strchr(" \t\r", value[i - 1])) return false;
    return true;
}

static void check_set(const std::string &assignment)
{
    std::vector<unsigned char> block = defaults;
    std::string err;
    if (!param_set(&plug, &block, assignment, &err)) {
        if (block != defaults) broken("a refused --set changed the block", assignment);
        if (err.empty()) broken("a refused --set without a message", assignment);
        return;
    }
    size_t eq = assignment.find('=');
    std::string field = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    int slot = param_slot(&plug, field);
    if (slot < 0) broken("--set accepted an unknown parameter", assignment);
    if (value.find('\0') != std::string::npos) broken("--set accepted a value with a zero byte in it", assignment);
    for (size_t i = 0; i < block.size(); i++)
        if (block[i] != defaults[i] && i / 4 != (size_t)slot) broken("--set changed another parameter", assignment);

    const VarStruct &row = plug.info.varstr[slot];
    ParamKind kind = param_kind(&plug, slot);
    double v = param_get(&plug, block, slot);
    if ((kind == PARAM_INT || kind == PARAM_FLOAT) && !(v >= row.min && v <= row.max))
        broken("--set accepted a value out of the row's bounds", assignment);
    size_t named = param_state_names(&plug, slot).size();
    size_t states = named ? named : kind == PARAM_TOG3 ? 3 : 2;
    if ((kind == PARAM_TOG || kind == PARAM_TOG3) && (v < 0 || v >= (double)states))
        broken("--set accepted a state the toggle does not have", assignment);

    /* the spelling the command writes, onto a block whose slot differs */
    std::vector<unsigned char> again = defaults;
    memset(again.data() + 4 * slot, 0xa5, 4);
    std::string spelt = field + "=" + param_format(&plug, block, slot);
    if (!param_set(&plug, &again, spelt, &err)) broken("param_format wrote what --set refuses", assignment);
    if (memcmp(again.data() + 4 * slot, block.data() + 4 * slot, 4))
        broken("param_format's spelling reads back to other bits", assignment);

    /* the same assignment as a line of a preset file */
    if (preset_safe(value)) {
        std::vector<unsigned char> preset = defaults;
        if (!preset_apply(&plug, assignment + "\n", "fuzz.preset", &preset, &err))
            broken("a preset line refused what --set takes", assignment);
        if (preset != block) broken("a preset line gave another block than --set", assignment);
    }
}

static void check_preset(const std::string &text)
{
    std::vector<unsigned char> block = defaults;
    std::string err;
    if (!preset_apply(&plug, text, "fuzz.preset", &block, &err)) {
        if (block != defaults) broken("a refused preset changed the block", text);
        /* FILE:LINE: why */
        size_t digits = err.compare(0, 12, "fuzz.preset:") ? 0 : err.find_first_not_of("0123456789", 12);
        if (digits == 0 || digits == 12 || digits == std::string::npos || err.compare(digits, 2, ": "))
            broken("a refused preset without FILE:LINE: in its message", text);
        return;
    }
    std::string saved = preset_text(&plug, block);
    for (int start = 0; start < 2; start++) {
        std::vector<unsigned char> again = start ? std::vector<unsigned char>(block.size(), 0) : defaults;
        if (!preset_apply(&plug, saved, "saved.preset", &again, &err))
            broken("preset_text wrote what the preset reader refuses", text);
        if (again != block) broken("preset_text's text reads back to another block", text);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    std::string rest((const char *)data + 2, size - 2);
    if (data[0] & 1) {
        check_preset(std::string((const char *)data + 1, size - 1));
        return 0;
    }
    int nvars = plug.info.nvars;
    int pick = data[1] % (nvars + 1);
    const char *field = pick < nvars ? param_field(pick) : nullptr;
    check_set(field ? std::string(field) + "=" + rest : rest);
    return 0;
}
