/* The command's memory: flat over any number of frames, whatever a day
 * of frames at 60 fps leaves behind in the bookkeeping. */
#include "cli_fixture.h"

namespace {

class CliMemory : public CliTest {
protected:
    /* The peak resident size in KiB of `chromasieve ARGS` with standard
     * input from `input`, as GNU time measures it (a process started
     * straight from this one would carry this process's own peak), or -1
     * when it did not end with status 0. */
    long peak_kib(const std::string &args, const std::string &input)
    {
        Outcome r = sh("/usr/bin/time -f %M -o peak " + q(CLI_EXE) + " " + args + " <" + q(input) + " >/dev/null");
        if (r.status != 0) return -1;
        return atol(slurp(at("peak")).c_str());
    }
};

/* 100,000 small frames through the stream take no more memory than
 * 10,000 (a stand-in host that logged every allocation grew by some
 * 10 MB between the two). */
TEST_F(CliMemory, FlatOverAHundredThousandFrames)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the peak grows by design";
#endif
    const size_t frame = 4 * 4 * 4;
    std::string frames(frame * 100000, '\0');
    for (size_t i = 0; i < frames.size(); i++) frames[i] = (char)(i * 2654435761u >> 24);
    spit(at("many.raw"), frames);
    spit(at("few.raw"), frames.substr(0, frame * 10000));
    const std::string args = "key - --raw 4x4 -o - -q --jobs 1";
    long few = peak_kib(args, at("few.raw")), many = peak_kib(args, at("many.raw"));
    ASSERT_GT(few, 0);
    ASSERT_GT(many, 0);
    EXPECT_LT(many - few, 1024) << "peak " << few << " KiB after 10,000 frames, " << many << " KiB after 100,000";
}

}  // namespace
