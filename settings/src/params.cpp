/* NAME=VALUE parameters against the loaded plug-in's table. */
#include "params.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "cast_words.h"
#include "chromasieve.h"
#include "defaults.h"
#include "numbers.h"
#include "shown_value.h"

// Turns NAME=VALUE text into four-byte slots of a parameter block and turns slots back into text.
// A slot number indexes the plug-in's varstr table, the cast_fields names and, times four, the
// block's bytes, so all three must keep the same order. row_kind sorts a table row into a kind,
// and setting, reading, formatting and the help texts branch on that kind, so a new kind has to be
// handled in each of them. param_set checks text and writes a slot, while param_get and
// param_format read it back.
static ParamKind row_kind(const VarStruct &v)
{
    // One word packs the control and the value type, so each is masked out. The toggle tests must
    // precede the plain VAR_INT test, or a CTRL_TOG row would be taken for a PARAM_INT.
    int ctrl = v.type & CTRL_KINDMASK, val = v.type & VAR_TYPEMASK;
    if (ctrl == CTRL_TOG3 && val == VAR_SHORT) return PARAM_TOG3;
    if (ctrl == CTRL_TOG && val == VAR_INT) return PARAM_TOG;
    if (ctrl == CTRL_COL && val == VAR_UCHAR) return PARAM_COLOUR;
    if (val == VAR_INT) return PARAM_INT;
    if (val == VAR_FLOAT) return PARAM_FLOAT;
    return PARAM_OTHER;
}

static const char *const *names_of(const char *field)
{
    // A null field, which param_field gives for a slot without a name, ends here as null too, so
    // callers may pass its result straight in.
    for (const StateNames &s : state_names)
        if (field && strcmp(s.field, field) == 0) return s.names;
    return nullptr;
}

/* Number of states a named or three-state slot has (names or 0..n-1). */
static int state_count(ParamKind kind, const char *const *names)
{
    if (kind == PARAM_TOG3) return TOG3_STATES;
    if (kind == PARAM_TOG) return 2;
    // For the other kinds the list itself is counted, up to its null entry or CAST_MAXSTATES, and
    // a missing list counts as 0.
    int n = 0;
    while (names && n < CAST_MAXSTATES && names[n]) n++;
    return n;
}

// The range check lets callers pass the -1 of param_slot or a slot past the named fields.
const char *param_field(int slot) { return slot >= 0 && slot < ncast_fields ? cast_fields[slot].name : nullptr; }

int param_slot(const HostPlugin *plug, const std::string &field)
{
    // Both limits are needed: nvars is the plug-in's own count and may differ from the number of
    // names known here.
    for (int i = 0; i < plug->info.nvars && i < ncast_fields; i++)
        if (field == cast_fields[i].name) return i;
    return -1;
}

std::string param_number(double d)
{
    // %g keeps six significant digits, so 1234567 becomes 1.23457e+06. That is enough for showing
    // bounds; param_format is the one that keeps a float exact.
    char buf[32];
    snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

std::string param_allowed(const HostPlugin *plug, int slot)
{
    // The slot is not range-checked here, so it must be below nvars.
    const VarStruct &v = plug->info.varstr[slot];
    ParamKind kind = row_kind(v);
    const char *const *names = names_of(param_field(slot));
    if (kind == PARAM_COLOUR) return "#RRGGBB, #RRGGBBAA or r,g,b,a with each of r, g, b, a from 0 to 255";
    if (kind == PARAM_TOG3 || kind == PARAM_TOG) {
        static const char *const onoff[] = {"off", "on", nullptr};
        if (kind == PARAM_TOG && !names) names = onoff;
        int n = state_count(kind, names);
        std::string s;
        // Without names three states read "0, 1 or 2". With names the last comma stays, because "
        // or " then introduces the names: "0, 1 or off, on".
        for (int i = 0; i < n; i++) s += (i == 0 ? "" : i == n - 1 && !names ? " or " : ", ") + std::to_string(i);
        if (names) {
            s += " or ";
            // This loop runs to the state count and does not stop at a null entry, so a toggle's
            // list needs a name for every state.
            for (int i = 0; i < n; i++) s += (i ? ", " : "") + std::string(names[i]);
        }
        return s;
    }
    if (kind == PARAM_INT) {
        std::string s = "a whole number from " + param_number(v.min) + " to " + param_number(v.max);
        if (names) {
            s += " or ";
            for (int i = 0; i < CAST_MAXSTATES && names[i]; i++) s += (i ? ", " : "") + std::string(names[i]);
        }
        return s;
    }
    if (kind == PARAM_FLOAT) return "a number from " + param_number(v.min) + " to " + param_number(v.max);
    return "nothing (this row's kind is not supported)";
}

/* ---- value parsing ---------------------------------------------------------- */

static bool parse_float(const std::string &s, float *out)
{
    // strtof would skip leading white space, so it is refused first.
    if (s.empty() || isspace((unsigned char)s[0])) return false;
    errno = 0;
    char *end = nullptr;
    // Text such as "inf" or "nan" parses, and an overflow yields infinity; the isfinite test below
    // turns them away.
    float v = strtof(s.c_str(), &end);
    /* the whole string, as parse_long reads it */
    if (end != s.c_str() + s.size() || !isfinite(v)) return false;
    *out = v;
    return true;
}

static int hexdigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* #RRGGBB, #RRGGBBAA (alpha 255 when left out) or r,g,b,a. Returns 0 on
 * success, 1 when malformed, 2 when a component is outside 0..255. */
static int parse_colour(const std::string &s, unsigned char rgba[4])
{
    if (!s.empty() && s[0] == '#') {
        // Only 6 or 8 digits pass, so the pairwise loop below never reads half a pair.
        if (s.size() != 7 && s.size() != 9) return 1;
        rgba[3] = 255;
        for (size_t i = 1; i < s.size(); i += 2) {
            int hi = hexdigit(s[i]), lo = hexdigit(s[i + 1]);
            if (hi < 0 || lo < 0) return 1;
            // i runs over 1, 3, 5, 7 and lands on bytes 0 to 3: "#00ff80" gives 0, 255, 128 and
            // keeps the alpha of 255 set above.
            rgba[(i - 1) / 2] = (unsigned char)(hi * 16 + lo);
        }
        return 0;
    }
    long c[4];
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t comma = s.find(',', start);
        // The first three parts must end in a comma and the fourth must not: "1,2,3" fails at i =
        // 2 and "1,2,3,4,5" at i = 3.
        if ((i < 3) != (comma != std::string::npos)) return 1;
        if (!parse_long(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &c[i]))
            return 1;
        start = comma + 1;
    }
    // Ranges are checked only once all four parts have parsed, so "300,x,0,0" is reported as
    // malformed and not as out of range.
    for (int i = 0; i < 4; i++) {
        if (c[i] < 0 || c[i] > 255) return 2;
        rgba[i] = (unsigned char)c[i];
    }
    return 0;
}

// Writes exactly the four bytes of one slot on success. On failure it returns false with *err set
// and leaves the block as it was. The block must hold four bytes for every slot of the table.
bool param_set(const HostPlugin *plug, std::vector<unsigned char> *block, const std::string &assignment,
               std::string *err)
{
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
        *err = "--set " + shown_value(assignment) + ": expected NAME=VALUE, for example ymin=0.2";
        return false;
    }
    // The split is at the first '=', so a later one belongs to the value, and an empty value goes
    // on to the parser of its kind.
    std::string field = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    int slot = param_slot(plug, field);
    if (slot < 0) {
        std::string known;
        for (int i = 0; i < plug->info.nvars && i < ncast_fields; i++) known += (i ? ", " : "") + std::string(cast_fields[i].name);
        *err = "unknown parameter '" + shown_value(field) + "' in " + shown_value(assignment) + "; parameters are " +
               known;
        return false;
    }
    const VarStruct &v = plug->info.varstr[slot];
    ParamKind kind = row_kind(v);
    const char *const *names = names_of(field.c_str());
    unsigned char *dst = block->data() + 4 * slot;
    // Returns false so that each refusal is a single return statement, and adds to the reason what
    // the field does take.
    auto refuse = [&](const char *why) {
        *err = shown_value(assignment) + ": " + why + "; " + field + " takes " + param_allowed(plug, slot);
        return false;
    };

    if (kind == PARAM_COLOUR) {
        // Parsed into a local first, because parse_colour may have filled some components before
        // it meets a bad digit.
        unsigned char rgba[4];
        int r = parse_colour(value, rgba);
        if (r) return refuse(r == 1 ? "not a colour" : "colour component out of range");
        memcpy(dst, rgba, 4);
        return true;
    }
    if (kind == PARAM_OTHER) return refuse("cannot be set");

    /* a state name, where the field has names, stands for its number */
    long state = -1;
    for (int i = 0; names && i < CAST_MAXSTATES && names[i]; i++)
        if (value == names[i]) state = i;
    // Only a toggle without names of its own takes these two words; otherwise the field's own
    // names apply.
    if (kind == PARAM_TOG && !names && (value == "off" || value == "on")) state = value == "on" ? 1 : 0;

    if (kind == PARAM_TOG3 || kind == PARAM_TOG) {
        // A state still at -1 means no name matched, so the text is read as a number. A typed "-1"
        // is caught by the range test after parsing.
        if (state < 0) {
            float f;
            // The float parse only picks the wording: "1.5" is "not a whole number", "abc" is "not
            // a state".
            if (!parse_long(value, &state)) return refuse(parse_float(value, &f) ? "not a whole number" : "not a state");
            if (state < 0 || state >= state_count(kind, names)) return refuse("out of range");
        }
        // This kind's row is a VAR_SHORT, so its bytes go through tog3_store and tog3_load and not
        // through the 32-bit copy used for plain toggles.
        if (kind == PARAM_TOG3) {
            tog3_store(dst, (int)state);
        } else {
            int32_t iv = (int32_t)state;
            memcpy(dst, &iv, 4);
        }
        return true;
    }
    if (kind == PARAM_INT) {
        // A matched name skips the bounds test; only typed numbers are held to v.min and v.max.
        if (state < 0) {
            float f;
            if (!parse_long(value, &state)) return refuse(parse_float(value, &f) ? "not a whole number" : "not a number");
            if (state < v.min || state > v.max) return refuse("out of range");
        }
        int32_t iv = (int32_t)state;
        memcpy(dst, &iv, 4);
        return true;
    }
    float f;
    if (!parse_float(value, &f)) return refuse("not a number");
    // Both bounds are included in the range.
    if (!(f >= v.min && f <= v.max)) return refuse("out of range");
    memcpy(dst, &f, 4);
    return true;
}

const char *param_state_name(int slot, int n)
{
    const char *const *names = names_of(param_field(slot));
    return names && n >= 0 && n < CAST_MAXSTATES ? names[n] : nullptr;
}

// A double holds every 32-bit integer and every float exactly, so one return type serves all
// kinds. The slot must be a valid index, since neither it nor the block's size is checked.
double param_get(const HostPlugin *plug, const std::vector<unsigned char> &block, int slot)
{
    const unsigned char *src = block.data() + 4 * slot;
    switch (row_kind(plug->info.varstr[slot])) {
    case PARAM_TOG3:
        return tog3_load(src);
    case PARAM_TOG:
    case PARAM_INT: {
        int32_t iv;
        memcpy(&iv, src, 4);
        return iv;
    }
    case PARAM_FLOAT: {
        float f;
        memcpy(&f, src, 4);
        return f;
    }
    default:
        // A colour, or a kind that is not supported, yields just its first byte, which for a
        // colour is red.
        return src[0];
    }
}

std::string param_format(const HostPlugin *plug, const std::vector<unsigned char> &block, int slot)
{
    const VarStruct &v = plug->info.varstr[slot];
    ParamKind kind = row_kind(v);
    const unsigned char *src = block.data() + 4 * slot;
    char buf[32];
    if (kind == PARAM_COLOUR) {
        snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", src[0], src[1], src[2], src[3]);
        return buf;
    }
    double value = param_get(plug, block, slot);
    const char *const *names = names_of(param_field(slot));
    if (names && kind != PARAM_FLOAT) {
        int n = 0;
        while (n < CAST_MAXSTATES && names[n]) n++;
        // A number beyond the names falls through and is printed as digits.
        if (value >= 0 && value < n) return names[(int)value];
    }
    if (kind == PARAM_TOG && !names) return value ? "on" : "off";
    if (kind != PARAM_FLOAT) {
        snprintf(buf, sizeof buf, "%.0f", value);
        return buf;
    }
    /* the shortest form that reads back to the same float (nine digits
     * always do) */
    for (int digits = 6; digits <= 9; digits++) {
        // A stored 0.2 stops at six digits as "0.2", while the float nearest 1/3 needs eight,
        // "0.33333334".
        snprintf(buf, sizeof buf, "%.*g", digits, value);
        if (strtof(buf, nullptr) == (float)value) break;
    }
    return buf;
}

static const char *kind_label(const VarStruct &v)
{
    switch (v.type & CTRL_KINDMASK) {
    case CTRL_TOG3: return "three-state toggle";
    case CTRL_TOG: return "toggle";
    case CTRL_NUMSLI: return "slider";
    case CTRL_NUM: return "number field";
    case CTRL_COL: return "colour swatch";
    default: return "unknown control";
    }
}

static std::string fixed(const char *text, size_t len)
{
    // The text may fill its field with no closing zero byte, so the length is bounded by the
    // field's size.
    return std::string(text, strnlen(text, len));
}

/* What a slot takes, in a few characters: names or states with '|',
 * number ranges with '..'. */
static std::string accepts(const HostPlugin *plug, int slot)
{
    const VarStruct &v = plug->info.varstr[slot];
    ParamKind kind = row_kind(v);
    const char *const *names = names_of(param_field(slot));
    std::string s;
    if (kind == PARAM_COLOUR) return "#RRGGBB[AA] or r,g,b,a";
    if (names) {
        for (int i = 0; i < CAST_MAXSTATES && names[i]; i++) s += (i ? "|" : "") + std::string(names[i]);
        return s;
    }
    // Named toggles have returned above, so these two lines see only unnamed ones.
    if (kind == PARAM_TOG) return "off|on";
    if (kind == PARAM_TOG3) return "0|1|2";
    if (kind == PARAM_INT || kind == PARAM_FLOAT) return param_number(v.min) + " .. " + param_number(v.max);
    return "-";
}

void param_print_table(const HostPlugin *plug, FILE *to)
{
    fprintf(to, "%s: %d parameters (interface version %d), from %s\n\n",
            fixed(plug->info.name, 24).c_str(), plug->info.nvars, plug->version, plug->path.c_str());
    /* the values as `key --set` takes them, and beside them the table's
     * own default and bounds (for the toggles, not the states they take) */
    std::vector<unsigned char> defaults((size_t)4 * plug->info.nvars);
    cast_defaults(plug->info.varstr, plug->info.nvars, defaults.data());
    fprintf(to, "slot  field        label            control             default    --set takes                      "
                "table: default, bounds\n");
    for (int i = 0; i < plug->info.nvars; i++) {
        const VarStruct &v = plug->info.varstr[i];
        const char *field = param_field(i);
        // A slot past the known names has no field to format by, so the table's raw default is
        // shown; it gets no --set line either.
        std::string def = field ? param_format(plug, defaults, i) : param_number(v.def);
        fprintf(to, "%4d  %-11s  %-15s  %-18s  %-9s  %-31s  %s, %s .. %s\n", i, field ? field : "-",
                fixed(v.name, sizeof v.name).c_str(), kind_label(v), def.c_str(),
                field ? accepts(plug, i).c_str() : "-", param_number(v.def).c_str(), param_number(v.min).c_str(),
                param_number(v.max).c_str());
        fprintf(to, "      tip: %s\n", fixed(v.tip, sizeof v.tip).c_str());
        if (field) fprintf(to, "      --set %s=...  takes %s\n", field, param_allowed(plug, i).c_str());
    }
}

ParamKind param_kind(const HostPlugin *plug, int slot)
{
    // Out-of-range slots are accepted here and look the same as an unsupported row.
    if (slot < 0 || slot >= plug->info.nvars) return PARAM_OTHER;
    return row_kind(plug->info.varstr[slot]);
}

std::vector<std::string> param_state_names(const HostPlugin *plug, int slot)
{
    std::vector<std::string> out;
    if (slot < 0 || slot >= plug->info.nvars) return out;
    ParamKind kind = row_kind(plug->info.varstr[slot]);
    const char *const *names = names_of(param_field(slot));
    static const char *const onoff[] = {"off", "on", nullptr};
    if (kind == PARAM_TOG && !names) names = onoff;
    int n = state_count(kind, names);
    // A three-state slot without names gives an empty list although its count is 3, so an empty
    // result does not mean there are no states.
    for (int i = 0; i < n && names && names[i]; i++) out.push_back(names[i]);
    return out;
}
