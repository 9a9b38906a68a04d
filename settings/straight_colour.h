/* Straight or associated colour: what the key over black is, and what
 * each kind of output means.
 *
 * Where the subject is keyed over black, the plug-in's colour is the
 * subject's already multiplied by its alpha: associated (premultiplied)
 * colour. PNG, TIFF as written here, WebP, raw RGBA
 * streams and the frei0r hosts (ffmpeg's rgba, MLT's and GStreamer's
 * RGBA) mean straight (unassociated) colour, which a compositor
 * multiplies by alpha itself: they get the colour divided by alpha, or a
 * soft edge turns into a dark ring. EXR means associated colour and gets
 * the plug-in's as it is. Over any other background the colour is a
 * composite, not a multiple of the subject's, and is left as it is. */
#ifndef CHROMASIEVE_SETTINGS_STRAIGHT_COLOUR_H
#define CHROMASIEVE_SETTINGS_STRAIGHT_COLOUR_H

#include <stddef.h>

#include <string>
#include <vector>

#include "host.h"

/* Whether the settings key the subject over black: the effect on, the
 * composite display over the colour background, that colour's R, G and B
 * all 0 (its alpha is not used). */
bool keyed_over_black(const HostPlugin *plug, const std::vector<unsigned char> &block);

/* Whether a file format's alpha convention is associated colour, by the
 * name's extension as the image library picks the format (OpenEXR: .exr,
 * .sxr, .mxr); every other format that has alpha is straight. */
bool format_associates_alpha(const std::string &path);

/* Associated colour made straight in place: each channel divided by the
 * pixel's alpha, for bytes rounded once ((c * 255 + a / 2) / a, at most
 * 255), for floats in single precision; colour 0 where alpha is 0 (or
 * below, for floats). Alpha is left as it is. */
void straight_bytes(unsigned char *rgba, size_t npix);
void straight_floats(float *rgba, size_t npix);

#endif
