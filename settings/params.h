/* Command-line parameters: NAME=VALUE against the loaded plug-in's table.
 *
 * Names are the fields of the effect's parameter block (Cast), one per row
 * of the table in slot order, and the words for their states, as
 * cast_words.h beside Cast lists them. Values are checked against the row's kind
 * and bounds; an error is one line naming the parameter, the value and
 * what is allowed. */
#ifndef CHROMASIEVE_SETTINGS_PARAMS_H
#define CHROMASIEVE_SETTINGS_PARAMS_H

#include <stdio.h>

#include <string>
#include <vector>

#include "host.h"

/* The Cast field name of a slot, or null past the known fields. */
const char *param_field(int slot);

/* The slot of a field name in the loaded table, or -1. */
int param_slot(const HostPlugin *plug, const std::string &field);

/* What a slot accepts, in words ("a number from 0 to 1", ...). */
std::string param_allowed(const HostPlugin *plug, int slot);

/* Applies one NAME=VALUE to the parameter block (4 bytes per slot). */
bool param_set(const HostPlugin *plug, std::vector<unsigned char> *block, const std::string &assignment,
               std::string *err);

/* The word for state n of a field that has words for its states
 * (doit, check, bleed, showchannel), or null. */
const char *param_state_name(int slot, int n);

/* Reads a slot back as the state or number the command line would take. */
double param_get(const HostPlugin *plug, const std::vector<unsigned char> &block, int slot);

/* A slot's value written as --set takes it back: the state's name where
 * the field has names, a colour as #RRGGBBAA, a number with enough digits
 * to read back to the same float. */
std::string param_format(const HostPlugin *plug, const std::vector<unsigned char> &block, int slot);

/* A number as the table's bounds and defaults are shown ("%g"). */
std::string param_number(double d);

/* A row's control, for a panel that draws the table as the editor does. */
enum ParamKind { PARAM_TOG3, PARAM_TOG, PARAM_COLOUR, PARAM_INT, PARAM_FLOAT, PARAM_OTHER };
ParamKind param_kind(const HostPlugin *plug, int slot);

/* The words a slot's states are set with, state 0 first ("off", "on",
 * "invert"; two-state toggles without words of their own take "off",
 * "on"); empty for a slot without words. */
std::vector<std::string> param_state_names(const HostPlugin *plug, int slot);

/* The parameter panel as the editor shows it, one entry per row. */
void param_print_table(const HostPlugin *plug, FILE *to);

#endif
