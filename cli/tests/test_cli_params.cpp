/* How NAME=VALUE lands in the parameter block: each value's storage in its
 * slot, compared with the Cast fields the plug-in reads. */
#include "cli_fixture.h"
#include "settings/settings.h"

namespace {

// Starts from the host defaults and applies the settings in the order given, so a field that no
// setting names holds its default. A refused setting is recorded as a failure but does not stop
// the helper, and the caller still gets a Cast to compare.
Cast apply(std::initializer_list<const char *> sets)
{
    std::vector<unsigned char> block = host_defaults(&plugin());
    for (const char *s : sets) {
        std::string err;
        EXPECT_TRUE(param_set(&plugin(), &block, s, &err)) << s << ": " << err;
    }
    Cast c;
    // The bytes are copied into a real Cast rather than read through a cast pointer, which keeps
    // alignment and aliasing out of it. The block must hold at least sizeof(Cast) bytes.
    memcpy(&c, block.data(), sizeof c);
    return c;
}

TEST(CliParams, ThreeStateNamesAndNumbersStoreThePairs)
{
    /* pointers to the pairs, read back as two int16 values */
    auto pair = [](const Cast &c, const char *field, int16_t out[2]) {
        // Any name other than the first three selects talk, so a new field in the table below
        // needs its own branch here.
        const int16_t *p = !strcmp(field, "doit")    ? c.doit
                           : !strcmp(field, "check") ? c.check
                           : !strcmp(field, "bleed") ? c.bleed
                                                     : c.talk;
        out[0] = p[0], out[1] = p[1];
    };
    // State 0 is stored as {0, 0}, state 1 as {1, 0} and state 2 as {1, 1}. A name and its number
    // must give the same pair: doit=invert and doit=2 both store {1, 1}.
    const struct {
        const char *set, *field;
        int16_t a, b;
    } cases[] = {
        {"doit=off", "doit", 0, 0},        {"doit=on", "doit", 1, 0},         {"doit=invert", "doit", 1, 1},
        {"doit=2", "doit", 1, 1},          {"check=color", "check", 0, 0},    {"check=checker", "check", 1, 0},
        {"check=second", "check", 1, 1},   {"bleed=off", "bleed", 0, 0},      {"bleed=spill", "bleed", 1, 0},
        {"bleed=spill+", "bleed", 1, 1},   {"bleed=1", "bleed", 1, 0},        {"talk=0", "talk", 0, 0},
        {"talk=1", "talk", 1, 0},          {"talk=2", "talk", 1, 1},
    };
    for (const auto &k : cases) {
        int16_t got[2];
        pair(apply({k.set}), k.field, got);
        EXPECT_EQ(got[0], k.a) << k.set;
        EXPECT_EQ(got[1], k.b) << k.set;
    }
}

TEST(CliParams, NumbersDisplaysTogglesAndColours)
{
    Cast c = apply({"ymin=0.25", "ymax=1", "uclip=0", "vclip=0.75", "eblur=10", "erad=5", "tgfact=0.6", "yadj=-1",
                    "uadj=0.5", "vadj=1", "dv411=on", "edgeblur=1"});
    EXPECT_EQ(c.ymin, 0.25f);
    EXPECT_EQ(c.ymax, 1.0f);
    EXPECT_EQ(c.uclip, 0.0f);
    EXPECT_EQ(c.vclip, 0.75f);
    EXPECT_EQ(c.eblur, 10.0f);
    EXPECT_EQ(c.erad, 5);
    // 0.6 has no exact binary form, so this holds only if the text is rounded to the same float as
    // the literal 0.6f.
    EXPECT_EQ(c.tgfact, 0.6f);
    EXPECT_EQ(c.yadj, -1.0f);
    EXPECT_EQ(c.uadj, 0.5f);
    EXPECT_EQ(c.vadj, 1.0f);
    EXPECT_EQ(c.dv411, 1u);
    EXPECT_EQ(c.edgeblur, 1);

    const char *names[] = {"composite", "selection", "matte", "y", "u", "v"};
    // The position in the list is the stored value: showchannel=matte and showchannel=2 must both
    // store 2.
    for (int i = 0; i < 6; i++) {
        std::string byname = std::string("showchannel=") + names[i], bynumber = "showchannel=" + std::to_string(i);
        EXPECT_EQ(apply({byname.c_str()}).showchannel, i);
        EXPECT_EQ(apply({bynumber.c_str()}).showchannel, i);
    }

    // Six hex digits leave the fourth byte at 0xff, while eight digits or four decimal numbers set
    // it themselves.
    const struct {
        const char *set;
        unsigned char want[4];
    } colours[] = {
        {"bcol=#102030", {0x10, 0x20, 0x30, 0xff}},
        {"bcol=#A0b0C0d0", {0xa0, 0xb0, 0xc0, 0xd0}},
        {"bcol=1,2,3,4", {1, 2, 3, 4}},
        {"bcol=255,0,0,0", {255, 0, 0, 0}},
    };
    for (const auto &k : colours) EXPECT_EQ(0, memcmp(apply({k.set}).bcol, k.want, 4)) << k.set;
}

TEST(CliParams, UntouchedSlotsKeepTheTableDefaults)
{
    std::vector<unsigned char> defaults = host_defaults(&plugin());
    std::vector<unsigned char> block = defaults;
    std::string err;
    // Fatal, because after a refused setting the comparison below would only be comparing the
    // defaults with themselves.
    ASSERT_TRUE(param_set(&plugin(), &block, "tgfact=0.5", &err));
    int slot = param_slot(&plugin(), "tgfact");
    ASSERT_EQ(slot, 14);
    // A slot is four bytes wide, so slot 14 covers bytes 56 to 59. Those are passed over and every
    // other byte must still equal its default.
    for (size_t i = 0; i < block.size(); i++)
        if (i / 4 != (size_t)slot) {
            EXPECT_EQ(block[i], defaults[i]) << "byte " << i;
        }
}

TEST(CliParams, BoundsAreTheLoadedRowsBounds)
{
    /* every float row takes its own min and max and refuses just outside them */
    for (int i = 0; i < plugin().info.nvars; i++) {
        const VarStruct &v = plugin().info.varstr[i];
        if ((v.type & VAR_TYPEMASK) != VAR_FLOAT) continue;
        const char *field = param_field(i);
        std::vector<unsigned char> block = host_defaults(&plugin());
        std::string err;
        char set[64];
        // Nine significant digits bring any float back exactly. With plain %g the float just above
        // 1 would print as 1 and pass as in range.
        snprintf(set, sizeof set, "%s=%.9g", field, v.min);
        EXPECT_TRUE(param_set(&plugin(), &block, set, &err)) << set;
        snprintf(set, sizeof set, "%s=%.9g", field, v.max);
        EXPECT_TRUE(param_set(&plugin(), &block, set, &err)) << set;
        snprintf(set, sizeof set, "%s=%.9g", field, nextafterf(v.max, 1e9f));
        EXPECT_FALSE(param_set(&plugin(), &block, set, &err)) << set;
        // Where min is 0, the next float down is about -1.4e-45, and even that must be refused
        // rather than taken as 0.
        snprintf(set, sizeof set, "%s=%.9g", field, nextafterf(v.min, -1e9f));
        EXPECT_FALSE(param_set(&plugin(), &block, set, &err)) << set;
    }
}

TEST(CliParams, AValueWithAZeroByteIsRefused)
{
    /* values that come from a file or the panel, not from argv, may hold
     * a zero byte: what follows it must not be dropped, so the value is
     * refused, whatever its kind (the values before the zero are good) */
    const std::string cases[] = {
        std::string("ymin=0.5\0x", 10),  std::string("ymin=0.5\0", 9), std::string("erad=3\0", 7),
        std::string("talk=\0", 6),       std::string("talk=1\0", 7),    std::string("bcol=1,2,3,4\0", 13),
        std::string("bcol=1,2\0,3,4", 13),
    };
    // The strings are built with explicit lengths because a plain literal would end at its first
    // zero byte. For ymin=0.5, the zero and the x, that is 8 + 1 + 1 = 10.
    for (const std::string &set : cases) {
        std::vector<unsigned char> block = host_defaults(&plugin()), before = block;
        std::string err;
        // The size is printed too, since c_str() shows the text only up to the zero byte.
        EXPECT_FALSE(param_set(&plugin(), &block, set, &err)) << set.size() << " bytes: " << set.c_str();
        EXPECT_EQ(block, before) << set.c_str();
    }
}

}  // namespace
