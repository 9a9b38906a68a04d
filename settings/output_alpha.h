/* Whether the output keeps the key in its alpha channel.
 *
 * The plug-in writes the key into the alpha of everything it draws, also
 * where it puts a background behind the subject: a composite over a plate
 * comes out with the plate under alpha 0, which every viewer shows as
 * empty. So when the settings ask for a picture to look at (a background
 * behind the subject: the second input, the checkerboard or a colour set
 * by the user; or one of the diagnostic displays), the output is opaque
 * unless the user asks to keep the key (--keep-alpha); with the defaults
 * (the subject over nothing) the key stays in the alpha. */
#ifndef CHROMASIEVE_SETTINGS_OUTPUT_ALPHA_H
#define CHROMASIEVE_SETTINGS_OUTPUT_ALPHA_H

#include <string>
#include <vector>

#include "host.h"

/* Why the settings make a picture to look at ("check=checker puts the
 * checkerboard behind the subject", ...), or empty when they key the
 * subject over nothing. */
std::string output_backdrop(const HostPlugin *plug, const std::vector<unsigned char> &block);

#endif
