/* Whether `chromasieve key` refines the key's matte (--refine), and with
 * what settings, as its options, its presets and the tuning panel hold it;
 * and what the refinement needs of the plug-in's settings. */
#ifndef CHROMASIEVE_SETTINGS_REFINE_CHOICE_H
#define CHROMASIEVE_SETTINGS_REFINE_CHOICE_H

#include <string>
#include <vector>

#include "host.h"
#include "refine.h"

struct RefineChoice {
    bool on = false;
    RefineSettings with; /* the settings when on */
};

/* Reads "on" (the default settings), "off", or the settings as
 * refine_parse takes them (which turns it on); on a bad text returns
 * false with one line in `err` and leaves `c` as it was. */
bool refine_choice_parse(const std::string &text, RefineChoice *c, std::string *err);

/* "off", or "radius=R,eps=E,reach=D" with numbers that read back to the
 * same settings. */
std::string refine_choice_text(const RefineChoice &c);

/* The option of `chromasieve key` that asks for it: empty when off. */
std::string refine_choice_option(const RefineChoice &c);

/* Whether the plug-in's settings show the composite, the one display the
 * refinement applies to (the others are pictures of the hard key). */
bool refine_fits_display(const HostPlugin *plug, const std::vector<unsigned char> &block);

/* Whether the key lays the second input under the subject (check=second):
 * the refined pixels are then laid over that image. */
bool refine_over_image(const HostPlugin *plug, const std::vector<unsigned char> &block);

#endif
