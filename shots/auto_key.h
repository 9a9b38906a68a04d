/* --auto: everything a key needs found from one frame of the shot, as
 * flags of the command, so that a run holds them for all its frames and a
 * person can reproduce or adjust them: the key box `suggest` finds for
 * the backing, and the soft matte with the backing's grain measured on
 * the plain backing that box removes. */
#ifndef CHROMASIEVE_SHOTS_AUTO_KEY_H
#define CHROMASIEVE_SHOTS_AUTO_KEY_H

#include <string>
#include <vector>

#include "images/images.h"
#include "refine.h"
#include "suggest.h"

struct AutoKey {
    Suggestion suggested;  /* the box and what suggest says of it */
    RefineSettings refine; /* the soft matte, with the grain found */
    /* the same as the command's options: "--set", "ymin=0.062", ...,
     * "--refine=soft,grain=0.0079" */
    std::vector<std::string> flags;
};

/* Finds the key from `frame` (one frame of the shot) with the loaded
 * plug-in's own colour routines. False, with one line in `err`, when the
 * frame holds NaN or infinite values or no backing the key can remove
 * (suggest's warning). */
bool auto_key(const HostPlugin *plug, const Picture &frame, AutoKey *out, std::string *err);

/* The flags as one line, as they would be typed. */
std::string auto_key_line(const AutoKey &k);

#endif
