/* --refine on or off and its settings (refine_choice.h). */
#include "refine_choice.h"

#include <stdio.h>
#include <stdlib.h>

#include "params.h"
#include "shown_value.h"

// Converts a refine choice between its text and its struct, and reads from the parameter block
// what is on display. The text written for a choice is in the form the parser takes.
bool refine_choice_parse(const std::string &text, RefineChoice *c, std::string *err)
{
    // Only the switch is cleared; the settings in c->with stay.
    if (text == "off") {
        c->on = false;
        return true;
    }
    RefineChoice got;
    got.on = true;
    if (text != "on" && !refine_parse(text, &got.with, err)) {
        /* the refinement's line repeats the text whole after "--refine " */
        const std::string echoed = "--refine " + text;
        // Only a message that opens with the echoed text is shortened; others pass unchanged.
        if (err->compare(0, echoed.size(), echoed) == 0)
            *err = "--refine " + shown_value(text) + err->substr(echoed.size());
        return false;
    }
    *c = got;
    return true;
}

/* The shortest decimal that reads back as `v`. */
static std::string shortest(float v)
{
    char buf[32];
    for (int digits = 1; digits <= 9; digits++) {
        // For 0.0079 one digit gives "0.008", which reads back differently, so two are used.
        snprintf(buf, sizeof buf, "%.*g", digits, (double)v);
        if (strtof(buf, nullptr) == v) break;
    }
    return buf;
}

std::string refine_choice_text(const RefineChoice &c)
{
    if (!c.on) return "off";
    // Soft mode leaves out radius, eps and reach, and a grain of 0.
    if (c.with.soft) return c.with.grain > 0.0f ? "soft,grain=" + shortest(c.with.grain) : "soft";
    return "radius=" + std::to_string(c.with.radius) + ",eps=" + shortest(c.with.eps) +
           ",reach=" + std::to_string(c.with.reach);
}

std::string refine_choice_option(const RefineChoice &c)
{
    return c.on ? "--refine=" + refine_choice_text(c) : "";
}

bool refine_fits_display(const HostPlugin *plug, const std::vector<unsigned char> &block)
{
    int show = param_slot(plug, "showchannel");
    // A plug-in without this slot counts as fitting.
    return show < 0 || param_get(plug, block, show) == 0;
}

bool refine_over_image(const HostPlugin *plug, const std::vector<unsigned char> &block)
{
    int check = param_slot(plug, "check");
    return check >= 0 && param_get(plug, block, check) >= 2;
}
