// What the host sees: exports, registration record, parameter table,
// parameter block defaults, and the host's own loading errors.
#include <stdio.h>

#include <set>

#include "fixture.h"

namespace {

// Runs a shell command and returns its standard output. A command that cannot be started, or that
// prints nothing there, gives an empty string. The callers compare the result with something
// non-empty, so such a failure does not go unnoticed.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Lists the dynamic symbols that nm reports for the plug-in, by name. The set drops repeats and
// lets the caller compare without regard to order.
std::set<std::string> symbols(const char *flags)
{
    std::set<std::string> names;
    std::string text = run(std::string("nm -D ") + flags + " " + CHROMASIEVE_PLUGIN);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        // When the last line has no newline, find returns npos; the position then jumps to the end
        // of the text and the loop stops.
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t sp = line.find_last_of(' ');
        // The name is the last column. On a line without a space sp is npos, and adding 1 wraps
        // round to 0, so the whole line is taken.
        std::string sym = line.substr(sp + 1);
        // A versioned symbol is listed as name@version, and the cut keeps the part in front of the
        // @.
        if (!sym.empty()) names.insert(sym.substr(0, sym.find('@')));
    }
    return names;
}

TEST(Exports, ExactlyTheInterfaceAndNothingElse)
{
    std::set<std::string> want = {"plugin_seq_getversion", "plugin_getinfo", "plugin_init",
                                  "plugin_but_changed", "plugin_seq_doit", "name", "varstr", "cfra",
                                  "ch2fl", "fl2ch", "frgb2fyuv", "fyuv2frgb", "gaussianBlur",
                                  "makecheck"};
    // Equality works both ways: a lost entry point fails, and so does a new helper that is left
    // visible outside the plug-in.
    EXPECT_EQ(symbols("--defined-only"), want);
    std::set<std::string> undef = symbols("--undefined-only");
    // Memory comes from the host: these two must stay unresolved in the plug-in, to be supplied
    // when it is loaded.
    EXPECT_TRUE(undef.count("mallocN") && undef.count("freeN"));
}

TEST(Exports, OnlyStandardLibrariesAreNeeded)
{
    std::string text = run(std::string("readelf -d ") + CHROMASIEVE_PLUGIN + " | grep NEEDED");
    // Empty text would contain no ".so" and would pass the final check, so it is ruled out first.
    ASSERT_FALSE(text.empty());
    for (const char *lib : {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so"}) {
        size_t at;
        while ((at = text.find(lib)) != std::string::npos) text.erase(at, strlen(lib));
    }
    // The permitted names were cut out together with their ".so". One that is left must belong to
    // some other library.
    EXPECT_EQ(text.find(".so"), std::string::npos) << text;
}

TEST(Registration, VersionAndRecord)
{
    const HostPlugin &h = plugin().host;
    EXPECT_EQ(h.version, 5);

    PluginInfo info;
    // The fill makes untouched fields recognisable after the call; the second record below gets
    // the same fill for comparison.
    memset(&info, 0xA5, sizeof info);
    auto getinfo = (GetInfoFn)host_symbol(&h, "plugin_getinfo");
    getinfo(&info);
    // Addresses are compared, not contents: the record has to point at the exported objects
    // themselves.
    EXPECT_EQ(info.name, (char *)host_symbol(&h, "name"));
    EXPECT_EQ(info.nvars, 18);
    EXPECT_EQ(info.varstr, (VarStruct *)host_symbol(&h, "varstr"));
    EXPECT_EQ(info.cfra, (float *)host_symbol(&h, "cfra"));
    EXPECT_EQ((void *)info.init, host_symbol(&h, "plugin_init"));
    EXPECT_EQ((void *)info.callback, host_symbol(&h, "plugin_but_changed"));
    EXPECT_EQ((void *)info.seq_doit, host_symbol(&h, "plugin_seq_doit"));

    PluginInfo marker;
    memset(&marker, 0xA5, sizeof marker);
    // From here on, fields that must still hold the fill are checked, since getinfo does not set
    // them.
    EXPECT_EQ(memcmp(&info.snames, &marker.snames, sizeof info.snames), 0);
    EXPECT_EQ(info.stypes, marker.stypes);
    EXPECT_EQ(memcmp(&info.result, &marker.result, sizeof info.result), 0);
    EXPECT_EQ(memcmp(&info.tex_doit, &marker.tex_doit, sizeof info.tex_doit), 0);
    EXPECT_EQ(memcmp(&info.instance_init, &marker.instance_init, sizeof info.instance_init), 0);

    const char *nm = info.name;
    // The text has 14 characters and the initialiser sets the other 10 bytes to zero, so the
    // comparison also covers the padding after the name.
    char want[24] = "chromasieve1.3";
    EXPECT_EQ(memcmp(nm, want, 24), 0);
    // Nothing is expected of these two calls except that they return.
    info.init();
    info.callback(3);
}

struct Row {
    int type;
    const char *label;
    float def, min, max;
    const char *tip;
};

// Rows are matched with varstr by position, so their order is part of the check. The count 18 also
// appears as nvars in the test of the record and in the loop over the table, and must change in
// the three places together.
const Row rows[18] = {
    {0x0E40, "chromasieve1.3", 1.0f, 0.0f, 0.1f, "toggle chromasieve plugin off || on || invert selection"},
    {0x0660, "dv4.1.1", 0.0f, 0.0f, 0.0f, "dv 4:1:1 compression filter"},
    {0x1C80, "Ymin", 0.1f, 0.0f, 1.0f, "lower luminance clip"},
    {0x1C80, "Ymax", 0.9f, 0.0f, 1.0f, "upper luminance clip"},
    {0x1C80, "Uclip", 0.5f, 0.0f, 1.0f, "blue factor clipping value"},
    {0x1C80, "Vclip", 0.5f, 0.0f, 1.0f, "red factor clipping value"},
    {0x0A60, "display:", 0.0f, 0.0f, 5.0f, "display: 0)composited output, 1)selection, 2)alpha mask, 3) Y, 4) U, 5) V"},
    {0x0E40, "check / ibuf2", 0.0f, 0.0f, 1.0f, "composite background: color(off) || checker board || use ibuf2"},
    {0x1E20, "back Color", 0.0f, 0.0f, 255.0f, "background color"},
    {0x0660, "edge blur", 0.0f, 0.0f, 1.0f, "alpha blur of mask edge"},
    {0x0A80, "blur", 0.6f, 0.0f, 10.0f, "Amount of edge blur"},
    {0x0A60, "radius", 1.0f, 1.0f, 5.0f, "radius of edge blur [kernal=(2*radius)+1]"},
    {0x0E40, "info / TMI", 1.0f, 0.0f, 1.0f, "output plugin info to the console or (probably)Too Much Info"},
    {0x0E40, "spill / spill+", 0.0f, 0.0f, 1.0f, "green spill reduction w/ respill: manual adjustment || auto to bk color"},
    {0x0A80, "factor", 0.0f, 0.0f, 1.0f, "green spill reduction factor"},
    {0x0A80, "Yadj", 0.0f, -1.0f, 1.0f, "luminance adjustment of spill area -> not active with spill+"},
    {0x0A80, "Uadj", 0.0f, -1.0f, 1.0f, "blue adjustment of spill area -> not active with spill+"},
    {0x0A80, "Vadj", 0.0f, -1.0f, 1.0f, "red adjustment of spill area -> not active with spill+"},
};

TEST(Registration, ParameterTableByteForByte)
{
    const VarStruct *v = plugin().host.info.varstr;
    for (int i = 0; i < 18; i++) {
        SCOPED_TRACE(i);
        VarStruct want;
        // The whole structure is compared byte by byte, so the ends of the text fields and any
        // padding must be zero here before the fields are filled in.
        memset(&want, 0, sizeof want);
        want.type = rows[i].type;
        strncpy(want.name, rows[i].label, sizeof want.name);
        want.def = rows[i].def, want.min = rows[i].min, want.max = rows[i].max;
        strncpy(want.tip, rows[i].tip, sizeof want.tip);
        // strncpy writes no terminator when the text fills the field, so the expected tip must be
        // shorter than its field.
        ASSERT_LT(strlen(rows[i].tip), sizeof want.tip);
        EXPECT_EQ(memcmp(&v[i], &want, sizeof want), 0) << v[i].name << " / " << v[i].tip;
    }
}

TEST(Host, DefaultBlockFromTheTable)
{
    Cast c = default_cast(1);
    EXPECT_EQ(c.doit[0], 1);
    EXPECT_EQ(c.doit[1], 0);
    EXPECT_EQ(c.talk[0], 1);
    EXPECT_EQ(c.talk[1], 0);
    EXPECT_EQ(c.check[0] + c.check[1], 0);
    EXPECT_EQ(c.bleed[0] + c.bleed[1], 0);
    // Exact equality is right for these floats, because the defaults pass through unchanged from
    // the same literals in the table.
    EXPECT_EQ(c.ymin, 0.1f);
    EXPECT_EQ(c.ymax, 0.9f);
    EXPECT_EQ(c.uclip, 0.5f);
    EXPECT_EQ(c.vclip, 0.5f);
    EXPECT_EQ(c.eblur, 0.6f);
    EXPECT_EQ(c.erad, 1);
    EXPECT_EQ(c.showchannel, 0);
    EXPECT_EQ(c.dv411, 0u);
    EXPECT_EQ(c.edgeblur, 0);
    for (int k = 0; k < 4; k++) EXPECT_EQ(c.bcol[k], 0);
    // talk as the host stores it: the raw defaults block says (1, 0)
    std::vector<unsigned char> raw = host_defaults(&plugin().host);
    // The defaults arrive as plain bytes. Copying the four bytes of the two shorts avoids reading
    // them through a pointer of another type.
    int16_t talk[2];
    memcpy(talk, raw.data() + offsetof(Cast, talk), 4);
    EXPECT_EQ(talk[0], 1);
    EXPECT_EQ(talk[1], 0);
}

TEST(Host, LoadErrorsNameTheFileAndTheSymbol)
{
    // The cases fail one stage later each time: no file, no version function, no getinfo function,
    // and a version of 4 where the real plug-in reports 5.
    struct Case {
        std::string path;
        std::vector<std::string> says;
    } cases[] = {
        {"/nonexistent/chromasieve.so", {"/nonexistent/chromasieve.so", "cannot load"}},
        {FAKE_NO_SYMBOLS, {FAKE_NO_SYMBOLS, "plugin_seq_getversion"}},
        {FAKE_NO_GETINFO, {FAKE_NO_GETINFO, "plugin_getinfo"}},
        {FAKE_WRONG_VERSION, {FAKE_WRONG_VERSION, "version 4"}},
    };
    for (const Case &c : cases) {
        HostPlugin p;
        std::string err;
        EXPECT_FALSE(host_load(c.path.c_str(), &p, &err)) << c.path;
        // Both the path and the reason must appear, so that a user can tell which plug-in was
        // refused and why.
        for (const std::string &s : c.says) EXPECT_NE(err.find(s), std::string::npos) << err;
        // After a failed load the handle must be null, so the caller has nothing to close.
        EXPECT_EQ(p.handle, nullptr);
    }
}

}  // namespace
