/* Presets: a key's settings in a text file.
 *
 * One NAME=VALUE per line, in the forms `--set` takes (params.h); blanks
 * around the name and the value are ignored, and so are empty lines. A
 * line whose first character other than a blank is '#' is a comment, and
 * so is the rest of a line from a '#' that follows a blank (a colour's
 * own '#', as in bcol=#102030, starts the value and is kept). A name
 * given twice takes its last value. Errors name the file and the line:
 * "FILE:LINE: ...". A line holding a zero byte is refused: a preset is
 * text.
 *
 * Beside the plug-in's parameters a preset may hold the command's
 * --refine: a line refine=on, refine=off or refine=radius=R,eps=E
 * (refine_choice.h), read and written where the caller passes a
 * RefineChoice.
 *
 * `chromasieve key` reads presets with --params and writes them with
 * --save-params; the tuning panel reads and writes the same files through
 * these functions. */
#ifndef CHROMASIEVE_SETTINGS_PRESETS_H
#define CHROMASIEVE_SETTINGS_PRESETS_H

#include <string>
#include <vector>

#include "host.h"
#include "refine_choice.h"

/* Applies the lines of `text` to the parameter block in order, and a
 * refine line to `refine` (without one, such a line is an error).
 * `source` names the text in error messages (the file's path). On an
 * error the block and `refine` are left as they were. */
bool preset_apply(const HostPlugin *plug, const std::string &text, const std::string &source,
                  std::vector<unsigned char> *block, std::string *err, RefineChoice *refine = nullptr);

/* Reads the preset file at `path` and applies it as preset_apply does. */
bool preset_load(const HostPlugin *plug, const std::string &path, std::vector<unsigned char> *block,
                 std::string *err, RefineChoice *refine = nullptr);

/* The block as preset text: a comment naming the plug-in, then every
 * parameter of the table in slot order, each with its label as a comment,
 * and a refine line last when `refine` is given and on. preset_apply of
 * this text onto any block gives this block (and refinement) back. */
std::string preset_text(const HostPlugin *plug, const std::vector<unsigned char> &block,
                        const RefineChoice *refine = nullptr);

/* Writes preset_text to `path` under a temporary name beside it and
 * renames it into place, so a failure never leaves a half-written file. */
bool preset_save(const HostPlugin *plug, const std::vector<unsigned char> &block, const std::string &path,
                 std::string *err, const RefineChoice *refine = nullptr);

#endif
