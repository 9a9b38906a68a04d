/*
 * Translates between the units a host uses and the 4-byte fields of the effect's parameter block.
 * A table built once from the effect's own parameter list gives each row a kind, and setting,
 * reading back and describing a parameter all branch on that kind. Each Values keeps two forms in
 * step: the block the frame routine reads, and the value as the host sees it. Numbers and colours
 * are checked here and written straight into the block, while strings go through the command's own
 * parser.
 */
#include "parameters.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "defaults.h"
#include "settings/settings.h"

namespace {

struct Param {
    const char *field;
    Frei0rKind kind;         /* how the row is shown to frei0r (settings/frei0r_params.h) */
    bool whole;              /* a whole number (rounded after mapping) */
    float min, max;          /* the row's bounds */
    std::string explanation;
};

struct Table {
    HostPlugin plug;         /* the compiled-in effect, for the command's parsing */
    std::vector<Param> rows;
};

// The length bound lets a tip fill its array to the last byte without a terminator.
std::string fixed(const char *text, size_t len) { return std::string(text, strnlen(text, len)); }

Table build()
{
    Table t;
    // The plug must be filled before the loop: the kind and the allowed states of a row are looked
    // up through it.
    plugin_getinfo(&t.plug.info);
    t.plug.version = plugin_seq_getversion();
    // Stops at the first row without a field name, so a row's index here is also its index in the
    // effect's table and in the block.
    for (int i = 0; i < t.plug.info.nvars && param_field(i); i++) {
        const VarStruct &v = t.plug.info.varstr[i];
        Param p{param_field(i), frei0r_kind(&t.plug, i), (v.type & VAR_TYPEMASK) == VAR_INT, v.min, v.max, ""};
        std::string tip = fixed(v.tip, sizeof v.tip);
        switch (p.kind) {
        case FREI0R_BOOL: p.explanation = tip; break;
        case FREI0R_STRING: p.explanation = tip + "; " + param_allowed(&t.plug, i); break;
        case FREI0R_COLOUR: p.explanation = tip + " (opaque)"; break;
        case FREI0R_OWN: p.explanation = tip + ", from " + param_number(v.min) + " to " + param_number(v.max); break;
        case FREI0R_MAPPED:
            p.explanation = tip + "; 0..1 maps linearly onto " + param_number(v.min) + ".." + param_number(v.max) +
                            (p.whole ? ", rounded to the nearest whole number" : "");
            break;
        }
        t.rows.push_back(p);
    }
    return t;
}

const Table &table()
{
    // Built on the first call, which C++ lets only one thread do; later calls share it read-only.
    // If building throws, the next call tries again.
    static const Table t = build();
    return t;
}

/* Says once, for each value in a row, that it was not taken. */
void refuse(Values *v, int index, const std::string &value, const std::string &why)
{
    // A usable value clears the flag, so bad, bad, good, bad prints two lines.
    if (v->refusing[index] && v->refused[index] == value) return;
    v->refusing[index] = true;
    v->refused[index] = value;
    fprintf(stderr, "chromasieve: %s\n", why.c_str());
}

// Row i lies at byte 4 * i of the block: ymin, row 2, starts at byte 8.
void put_int(Values *v, int index, int32_t n) { memcpy((char *)&v->cast + 4 * index, &n, 4); }
void put_float(Values *v, int index, float f) { memcpy((char *)&v->cast + 4 * index, &f, 4); }

/* A number from the host, clamped into lo..hi; false (said once) for NaN. */
bool take_number(Values *v, int index, double d, double lo, double hi, double *out)
{
    const Param &p = table().rows[index];
    // NaN must be caught first: it compares false with both bounds and would pass as in range.
    if (isnan(d)) {
        refuse(v, index, "nan", std::string(p.field) + ": not a number; keeping the previous value");
        return false;
    }
    if (d < lo || d > hi) {
        double c = d < lo ? lo : hi;
        refuse(v, index, param_number(d),
               std::string(p.field) + ": " + param_number(d) + " is outside " + param_number(lo) + ".." +
                   param_number(hi) + "; using " + param_number(c));
        // A clamped number still counts as taken, so the caller stores it: 7 for a 0..1 parameter
        // becomes 1.
        d = c;
    } else {
        v->refusing[index] = false;
    }
    *out = d;
    return true;
}

void set_string(Values *v, int index, const char *s)
{
    const Table &t = table();
    const Param &p = t.rows[index];
    if (!s) return; /* a host that has no value yet (GStreamer) */
    // The parser works on a copy, so a refused string leaves the block and the read-back text as
    // they were.
    std::vector<unsigned char> block((unsigned char *)&v->cast, (unsigned char *)&v->cast + sizeof v->cast);
    std::string err;
    if (!param_set(&t.plug, &block, std::string(p.field) + "=" + s, &err)) {
        refuse(v, index, s, err + "; keeping " + shown_value(v->str[index]));
        return;
    }
    memcpy(&v->cast, block.data(), sizeof v->cast);
    // Keeps the host's own spelling: doit set as "2" reads back as "2", not as the state's name.
    v->str[index] = s;
    v->refusing[index] = false;
}

// Expects c in 0..1; 0.5 gives 127.5, which rounds to 128.
unsigned char to_byte(float c) { return (unsigned char)lround(c * 255.0); }

} // namespace

int fp_count() { return (int)table().rows.size(); }

void fp_info(f0r_param_info_t *info, int index)
{
    // Indexed by the row's kind, so the entries must follow the order of Frei0rKind. Both number
    // kinds are doubles to the host.
    static const int types[] = {F0R_PARAM_BOOL, F0R_PARAM_STRING, F0R_PARAM_COLOR, F0R_PARAM_DOUBLE,
                                F0R_PARAM_DOUBLE};
    const Param &p = table().rows[index];
    info->name = p.field;
    info->type = types[p.kind];
    // Points into the static table, so the text outlives this call.
    info->explanation = p.explanation.c_str();
}

void fp_defaults(Values *v, bool mixer)
{
    const Table &t = table();
    cast_defaults(t.plug.info.varstr, fp_count(), (unsigned char *)&v->cast);
    std::vector<unsigned char> block((unsigned char *)&v->cast, (unsigned char *)&v->cast + sizeof v->cast);
    std::string err;
    param_set(&t.plug, &block, "talk=0", &err);
    if (mixer) param_set(&t.plug, &block, "check=second", &err);
    memcpy(&v->cast, block.data(), sizeof v->cast);
    /* each parameter as a host would read it back */
    for (int i = 0; i < fp_count(); i++) {
        const Param &p = t.rows[i];
        double d = param_get(&t.plug, block, i);
        v->num[i] = 0.0;
        v->refusing[i] = false;
        switch (p.kind) {
        case FREI0R_BOOL: v->num[i] = d != 0.0; break;
        case FREI0R_OWN: v->num[i] = d; break;
        // The inverse of the mapping in fp_set: for a row of 1..5, a default of 1 reads back as 0.
        // Widening max first keeps the arithmetic in double.
        case FREI0R_MAPPED: v->num[i] = (d - p.min) / ((double)p.max - p.min); break;
        case FREI0R_STRING: {
            // A state without a name is given as its number.
            const char *word = param_state_name(i, (int)d);
            v->str[i] = word ? word : std::to_string((int)d);
            break;
        }
        case FREI0R_COLOUR:
            v->col = {v->cast.bcol[0] / 255.0f, v->cast.bcol[1] / 255.0f, v->cast.bcol[2] / 255.0f};
            break;
        }
    }
}

void fp_set(Values *v, const void *param, int index)
{
    if (!param || index < 0 || index >= fp_count()) return;
    const Param &p = table().rows[index];
    double d;
    switch (p.kind) {
    case FREI0R_BOOL:
        if (!take_number(v, index, *(const double *)param, 0.0, 1.0, &d)) return;
        // Stores the decision, not the input: 0.7 reads back as 1.
        v->num[index] = d >= 0.5;
        put_int(v, index, d >= 0.5);
        return;
    case FREI0R_OWN:
        if (!take_number(v, index, *(const double *)param, p.min, p.max, &d)) return;
        // The host's double is kept beside the block's float, so reading back loses no precision.
        v->num[index] = d;
        put_float(v, index, (float)d);
        return;
    case FREI0R_MAPPED: {
        if (!take_number(v, index, *(const double *)param, 0.0, 1.0, &d)) return;
        v->num[index] = d;
        // With bounds 1..5, 0.7 gives 1 + 0.7 * 4 = 3.8, stored as 4 in a whole-number row; the
        // host still reads back 0.7.
        double x = p.min + d * ((double)p.max - p.min);
        if (p.whole)
            put_int(v, index, (int32_t)lround(x));
        else
            put_float(v, index, (float)x);
        return;
    }
    // For a string, param points to the char pointer, not to the characters.
    case FREI0R_STRING: set_string(v, index, *(const char *const *)param); return;
    case FREI0R_COLOUR: {
        const f0r_param_color_t *c = (const f0r_param_color_t *)param;
        // All three channels are checked before anything is stored, so a NaN in blue cannot leave
        // a half-changed colour.
        double rgb[3];
        for (int k = 0; k < 3; k++)
            if (!take_number(v, index, (&c->r)[k], 0.0, 1.0, &rgb[k])) return;
        v->col = {(float)rgb[0], (float)rgb[1], (float)rgb[2]};
        unsigned char *b = (unsigned char *)&v->cast + 4 * index;
        for (int k = 0; k < 3; k++) b[k] = to_byte((float)rgb[k]);
        // The host's colour has no alpha, so the fourth byte is set to opaque.
        b[3] = 255;
        return;
    }
    }
}

void fp_get(const Values *v, void *param, int index)
{
    if (!param || index < 0 || index >= fp_count()) return;
    switch (table().rows[index].kind) {
    case FREI0R_BOOL:
    case FREI0R_OWN:
    case FREI0R_MAPPED: *(double *)param = v->num[index]; return;
    // The host gets a pointer into the instance's own string: it is good only until that parameter
    // is set again or the instance is freed.
    case FREI0R_STRING: *(const char **)param = v->str[index].c_str(); return;
    case FREI0R_COLOUR: *(f0r_param_color_t *)param = v->col; return;
    }
}

bool fp_keyed_over_black(const Cast &cast)
{
    std::vector<unsigned char> block((const unsigned char *)&cast, (const unsigned char *)&cast + sizeof cast);
    return keyed_over_black(&table().plug, block);
}
