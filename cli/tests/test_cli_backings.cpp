/* The tuning guide's box for each of the sample generator's backing colours:
 * its sample line and its key line, run as the guide writes them, key
 * the shot, scored against the true matte the generator writes beside it. */
#include "cli_fixture.h"

namespace {

/* The backings docs/tuning.md gives a box for, as `sample --backing` names them. */
const char *const backings[] = {"green", "bright-green", "dark-green", "teal-green", "blue"};

/* The tuning guide's example line that starts with `start` (its commands are
 * indented four spaces), without the indent; empty when there is none. */
std::string readme_line(const std::string &start)
{
    std::ifstream f(SOURCE_DIR "/docs/tuning.md");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 4 + start.size(), "    " + start) == 0) return line.substr(4);
    return "";
}

class BackingTest : public CliTest, public ::testing::WithParamInterface<const char *> {};

/* The key removes at least 99.5 % of the pure backing and at most 1 % of
 * the pure subject (the defaults lose 1.56 % of it on green, 2.55 % on
 * bright green, and keep most of a teal or blue backing). */
TEST_P(BackingTest, ReadmeBoxKeysTheSample)
{
    const std::string b = GetParam();
    std::string sample = readme_line("chromasieve sample -o " + b + ".png --backing " + b);
    std::string key = readme_line("chromasieve key " + b + ".png -o " + b + "-keyed.png ");
    ASSERT_FALSE(sample.empty()) << "docs/tuning.md has no sample line for " << b;
    ASSERT_FALSE(key.empty()) << "docs/tuning.md has no key line for " << b;
    Outcome s = sh(sample + " --matte truth.exr");
    ASSERT_EQ(s.status, 0) << sample << "\n" << s.err;
    Outcome k = sh(key + " --quiet");
    ASSERT_EQ(k.status, 0) << key << "\n" << k.err;

    int sx = 0, sy = 0;
    std::vector<float> truth = read_grey(at("truth.exr"), &sx, &sy);
    Rgba8 keyed = read8(at(b + "-keyed.png"));
    ASSERT_EQ(truth.size(), (size_t)keyed.sx * keyed.sy);
    double backing = 0, removed = 0, subject = 0, lost = 0;
    for (size_t i = 0; i < truth.size(); i++) {
        bool gone = keyed.px[4 * i + 3] == 0;
        if (truth[i] <= 0.0f) backing++, removed += gone;
        if (truth[i] >= 1.0f) subject++, lost += gone;
    }
    ASSERT_GT(backing, 0);
    ASSERT_GT(subject, 0);
    printf("%s: %.2f %% of the backing removed, %.2f %% of the subject lost\n", b.c_str(), 100 * removed / backing,
           100 * lost / subject);
    EXPECT_GE(removed / backing, 0.995) << key;
    EXPECT_LE(lost / subject, 0.01) << key;
}

INSTANTIATE_TEST_SUITE_P(Readme, BackingTest, ::testing::ValuesIn(backings),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string n = i.param;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

/* Every backing the generator draws has its box in docs/tuning.md: the list
 * the generator gives for a name it does not know is the list above. */
TEST_F(CliTest, ReadmeHasABoxForEveryBacking)
{
    Outcome r = sh("chromasieve sample -o x.png --backing none");
    ASSERT_NE(r.status, 0);
    std::string expected = "expected one of ";
    for (size_t i = 0; i < sizeof backings / sizeof *backings; i++)
        expected += std::string(i ? ", " : "") + backings[i];
    EXPECT_NE(r.err.find(expected + " ("), std::string::npos) << r.err;
}

} // namespace
