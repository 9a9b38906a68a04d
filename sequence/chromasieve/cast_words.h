/* chromasieve: the words of the parameter block. The names of Cast's
 * fields, one per slot in slot order, and the words that stand for the
 * states of the fields that have them, as the command's --set, the panel
 * and the frei0r adapter take them. constexpr tables of internal linkage:
 * a source that includes this adds no symbol. C++ only. */
#ifndef CHROMASIEVE_CAST_WORDS_H
#define CHROMASIEVE_CAST_WORDS_H

#include <stddef.h>

#include "chromasieve.h"
#include "states.h"

/* A field of the parameter block: its name, as Cast names it, and its
 * offset in Cast. */
struct CastField {
    const char *name;
    size_t at;
};
#define CAST_FIELD(f) {#f, offsetof(Cast, f)}
static constexpr CastField cast_fields[] = {
    CAST_FIELD(doit),  CAST_FIELD(dv411),       CAST_FIELD(ymin),  CAST_FIELD(ymax),  CAST_FIELD(uclip),
    CAST_FIELD(vclip), CAST_FIELD(showchannel), CAST_FIELD(check), CAST_FIELD(bcol),  CAST_FIELD(edgeblur),
    CAST_FIELD(eblur), CAST_FIELD(erad),        CAST_FIELD(talk),  CAST_FIELD(bleed), CAST_FIELD(tgfact),
    CAST_FIELD(yadj),  CAST_FIELD(uadj),        CAST_FIELD(vadj),
};
#undef CAST_FIELD
static constexpr int ncast_fields = (int)(sizeof cast_fields / sizeof cast_fields[0]);

/* The table is checked against Cast when it is compiled: every entry is a
 * field of Cast (by its name), entry i is slot i, and there is one entry
 * per slot. */
static constexpr bool cast_fields_in_slot_order()
{
    for (int i = 0; i < ncast_fields; i++)
        if (cast_fields[i].at != (size_t)4 * i) return false;
    return true;
}
static_assert(ncast_fields == CS_NVARS, "one field per slot of the table");
static_assert(cast_fields_in_slot_order(), "field i of the table is the Cast field at slot i");

/* The most states a field has words for: the displays. */
#define CAST_MAXSTATES SHOW_COUNT

/* Words a field takes in place of its numbers: names[i] stands for state
 * i (states.h), null past the last. */
struct StateNames {
    const char *field;
    const char *names[CAST_MAXSTATES];
};
static constexpr StateNames state_names[] = {
    {"doit", {"off", "on", "invert"}},
    {"check", {"color", "checker", "second"}},
    {"bleed", {"off", "spill", "spill+"}},
    {"showchannel", {"composite", "selection", "matte", "y", "u", "v"}},
};

#endif
