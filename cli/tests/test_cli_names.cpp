/* Frame patterns: each frame's file name as printf would write it, however
 * wide the number, so that no two frames share a name. */
#include "cli_fixture.h"

namespace {

// Keys one small still over a short frame range for each pattern, then compares the sorted listing
// of a scratch directory with the full set of names expected. A frame that overwrote another, or
// was never written, therefore shows up as a missing entry.
class CliNames : public CliTest {};

TEST_F(CliNames, EveryFrameGetsItsOwnName)
{
    struct Case {
        const char *pattern;
        const char *frames;
        // In byte order, to match the sorted listing: o.10.png comes before o.9.png because '1'
        // sorts below '9'.
        std::vector<std::string> names;
    } cases[] = {
        {"o.%d.png", "9-11", {"o.10.png", "o.11.png", "o.9.png"}},
        {"o.%04d.png", "99-100", {"o.0099.png", "o.0100.png"}},
        {"o.%3d.png", "7-8", {"o.  7.png", "o.  8.png"}},
        {"o.%40d.png", "1-2", {"o." + std::string(39, ' ') + "1.png", "o." + std::string(39, ' ') + "2.png"}},
        {"o.%040d.png", "1-2", {"o." + std::string(39, '0') + "1.png", "o." + std::string(39, '0') + "2.png"}},
        {"100%%.%02d.png", "5", {"100%.05.png"}},
    };
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 8x4").status, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        ASSERT_EQ(sh("mkdir -p out").status, 0);
        Outcome r = sh(std::string("chromasieve key shot.png -q -o out/") + q(c.pattern) + " --frames " + c.frames);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        DIR *d = opendir(at("out").c_str());
        // A directory that did not open yields null at once, so the list stays empty and the
        // comparison below fails.
        while (dirent *e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) got.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names);
        // The next pattern's listing must hold only its own files.
        ASSERT_EQ(sh("rm -rf out").status, 0);
    }
}

}  // namespace
