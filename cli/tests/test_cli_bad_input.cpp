/* Bad input to the command: each case must end with exactly one line on
 * the standard error that says what is wrong, a non-zero exit status, and
 * no output file (not even a temporary one).
 *
 * The tests run as root, for whom permission bits do not stop reading or
 * writing; so "unreadable image" is a folder given as the image, and
 * "output folder that cannot be written" is a folder that is missing, a
 * plain file in the folder's place, and /proc, where nobody can create
 * files. */
#include "cli_fixture.h"

namespace {

// One row is one refused command. All four fields are plain strings filled by position, so two
// swapped columns still compile and show only as a failing test. An empty setup means the sample
// picture alone is enough.
struct BadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char *name;
    // Run as a shell command line of its own, which must exit 0 or the case stops before the key
    // command is tried.
    const char *setup;  /* shell commands preparing the folder, after the sample shot.png */
    const char *args;   /* after `chromasieve key` */
    // Matched as a plain substring, not a pattern. A row gives only the start of a message where
    // the rest is left open, as in "cannot read bad.png: ".
    const char *says;   /* the error line must contain this */
};

// Setup and args pass through the shell after C++ has read them, so a backslash meant for the
// shell's printf is doubled here. Several expected texts hang on the 32x24 sample or on byte
// counts: an RGBA8 frame is 32 * 24 * 4 = 3072 bytes, and the long preset line is 5 bytes of
// "ymin=" plus 10485760 digits, 10485765 in all. Line numbers in preset errors count comments and
// blank lines too, so "ymax = 2 # brighter" after one setting and one blank line is reported as
// p.txt:3.
const BadCase bad_cases[] = {
    {"missing_image", "", "nothere.png -o out.png", "cannot read nothere.png: No such file or directory"},
    {"folder_as_image", "mkdir adir", "adir -o out.png", "cannot read adir: it is a folder, not an image"},
    {"corrupt_image", "printf '\\x89PNG\\r\\n\\x1a\\nthis is no image' > bad.png", "bad.png -o out.png",
     "cannot read bad.png: "},
    {"truncated_image", "head -c 300 shot.png > cut.png", "cut.png -o out.png", "cannot read cut.png: "},
    {"text_as_image", "echo hello > notes.png", "notes.png -o out.png", "cannot read notes.png: "},
    {"mismatched_sizes", "chromasieve sample -o small.png --size 16x16", "shot.png --background small.png -o out.png",
     "background small.png is 16x16 but foreground shot.png is 32x24; they must be the same size"},
    {"plate_mismatched_size", "chromasieve sample -o small.png --size 16x16", "shot.png --plate small.png -o out.png",
     "plate small.png is 16x16 but foreground shot.png is 32x24; they must be the same size"},
    {"missing_background_frame", "", "shot.png --background plate.%04d.png -o out.%04d.png --frames 1",
     "frame 1: cannot read plate.0001.png: No such file or directory"},
    {"unknown_parameter", "", "shot.png -o out.png --set ymni=0.2",
     "unknown parameter 'ymni' in ymni=0.2; parameters are doit, dv411, ymin,"},
    {"value_above_bounds", "", "shot.png -o out.png --set ymin=1.5",
     "ymin=1.5: out of range; ymin takes a number from 0 to 1"},
    {"value_below_bounds", "", "shot.png -o out.png --set erad=0",
     "erad=0: out of range; erad takes a whole number from 1 to 5"},
    {"display_out_of_range", "", "shot.png -o out.png --set showchannel=6",
     "showchannel=6: out of range; showchannel takes a whole number from 0 to 5 or composite, selection, matte, y, u, v"},
    {"three_state_out_of_range", "", "shot.png -o out.png --set talk=3", "talk=3: out of range; talk takes 0, 1 or 2"},
    {"unknown_state_name", "", "shot.png -o out.png --set bleed=lots",
     "bleed=lots: not a state; bleed takes 0, 1, 2 or off, spill, spill+"},
    {"malformed_number", "", "shot.png -o out.png --set tgfact=0.5x", "tgfact=0.5x: not a number; tgfact takes"},
    {"not_finite", "", "shot.png -o out.png --set eblur=nan", "eblur=nan: not a number; eblur takes a number from 0 to 10"},
    {"fraction_for_whole", "", "shot.png -o out.png --set erad=2.5", "erad=2.5: not a whole number"},
    {"malformed_colour", "", "shot.png -o out.png --set bcol=#12345", "bcol=#12345: not a colour; bcol takes #RRGGBB"},
    {"colour_out_of_range", "", "shot.png -o out.png --set bcol=0,0,256,0",
     "bcol=0,0,256,0: colour component out of range"},
    {"missing_equals", "", "shot.png -o out.png --set ymin", "--set ymin: expected NAME=VALUE"},
    {"set_value_apart", "", "shot.png -o out.png --set ymin 0.2", "--set ymin: expected NAME=VALUE"},
    /* a word of 100 KB typed on the command line is repeated by its start and its length too */
    {"option_value_of_kilobytes", "", "shot.png -o out.png --set $(head -c 100000 /dev/zero | tr '\\0' 7)",
     "--set 7777777777777777777777777777777777777777... (100000 bytes): expected NAME=VALUE"},
    {"jpeg_would_drop_the_key", "", "shot.png -o out.jpg",
     "cannot write out.jpg: the format has no alpha channel for the key; --opaque writes the colour alone"},
    {"unknown_depth", "", "shot.png -o out.png --depth 32", "--depth 32: expected 8, 16, half or float"},
    {"depth_of_a_stream", "", "- --raw 32x24 -o - --depth 16", "--depth chooses how deep files are written"},
    {"empty_stream", "", "- --raw 32x24 -o -", "standard input is empty: no frame of 3072 bytes (32x24 RGBA8) came"},
    {"preset_missing", "", "shot.png -o out.png --params nope.txt", "cannot read nope.txt: No such file or directory"},
    {"preset_is_a_folder", "mkdir p", "shot.png -o out.png --params p", "cannot read p: it is a folder, not a preset file"},
    {"preset_line_without_equals", "printf '# tuned\\nymin=0.2\\nymax 0.8\\n' > p.txt",
     "shot.png -o out.png --params p.txt", "p.txt:3: expected NAME=VALUE, for example ymin=0.2, not 'ymax 0.8'"},
    {"preset_value_out_of_range", "printf 'ymin=0.2\\n\\n  ymax = 2 # brighter\\n' > p.txt",
     "shot.png -o out.png --params p.txt", "p.txt:3: ymax=2: out of range; ymax takes a number from 0 to 1"},
    /* a value of 10 MB is repeated by its start and its length */
    {"preset_value_of_megabytes", "printf ymin= > p.txt; head -c 10485760 /dev/zero | tr '\\0' 7 >> p.txt",
     "shot.png -o out.png --params p.txt",
     "p.txt:1: ymin=77777777777777777777777777777777777... (10485765 bytes): not a number; ymin takes"},
    {"preset_unknown_name", "printf 'ymni=0.2\\n' > p.txt", "shot.png -o out.png --params p.txt",
     "p.txt:1: unknown parameter 'ymni' in ymni=0.2"},
    {"preset_save_folder_missing", "", "shot.png -o out.png --save-params nodir/p.txt",
     "cannot write nodir/p.txt: No such file or directory"},
    {"second_input_without_image", "", "shot.png -o out.png --set check=second",
     "check=second needs --background IMAGE"},
    {"output_folder_missing", "", "shot.png -o nodir/out.png",
     "cannot write nodir/out.png: folder nodir: No such file or directory"},
    {"output_folder_is_a_file", "touch afile", "shot.png -o afile/out.png",
     "cannot write afile/out.png: afile is not a folder"},
    {"output_folder_not_writable", "", "shot.png -o /proc/chromasieve-out.png", "cannot write /proc/chromasieve-out.png: "},
    {"unknown_output_format", "", "shot.png -o out.nosuchformat", "cannot write out.nosuchformat: "},
    {"plugin_missing", "", "shot.png -o out.png --plugin nothere.so", "plug-in ./nothere.so: No such file or directory"},
    {"plugin_not_a_library", "echo 'not a plug-in' > fake.so", "shot.png -o out.png --plugin fake.so",
     "cannot load plug-in ./fake.so: "},
    {"plugin_wrong_version", "", "shot.png -o out.png --plugin " FAKE_OLD_VERSION,
     "plug-in interface version 4, this host needs 5"},
    {"plugin_missing_symbol", "", "shot.png -o out.png --plugin " FAKE_NO_GETINFO,
     "not a sequence plug-in: missing symbol 'plugin_getinfo'"},
    {"pattern_without_frames_or_files", "", "shot.%04d.png -o out.%04d.png",
     "no file of the pattern shot.%04d.png is there; --frames A-B names the frames to key"},
    {"several_frames_one_file", "", "shot.png -o out.png --frames 1-3", "several frames need an OUTPUT pattern"},
    {"bad_frame_range", "", "shot.png -o out.%04d.png --frames 5-2", "--frames 5-2: expected A-B"},
    {"open_range_on_files", "", "shot.png -o out.%04d.png --frames 5-",
     "--frames 5-: a range without an end is for a --raw stream, read to its end; files need A-B"},
    {"stream_numbered_from_no_plate", "", "- --raw 32x24 -o - --background plate.%04d.png",
     "no file of the background pattern plate.%04d.png is there to number the stream from; --frames A- gives its "
     "first frame's number"},
    {"background_stream_without_raw", "", "shot.png -o out.png --background-raw bg.raw",
     "--background-raw is a second raw stream beside the first: it needs --raw WxH or --raw-float WxH"},
    {"two_backgrounds", "", "- --raw 32x24 -o - --background shot.png --background-raw bg.raw",
     "--background and --background-raw exclude each other"},
    {"background_stream_on_standard_input", "", "- --raw 32x24 -o - --background-raw -",
     "--background-raw -: standard input is the foreground; give a file or a named pipe"},
    {"background_stream_missing", "", "- --raw 32x24 -o - --background-raw nothere.raw",
     "cannot read the background stream nothere.raw: No such file or directory"},
    {"background_stream_is_a_folder", "mkdir adir", "- --raw 32x24 -o - --background-raw adir",
     "cannot read the background stream adir: it is a folder, not a file or a named pipe"},
    {"raw_without_dash", "", "shot.png --raw 32x24 -o out.png", "--raw reads standard input and writes standard output"},
    {"bad_raw_size", "", "- --raw 32by24 -o -", "--raw 32by24: expected WxH"},
    {"unknown_option", "", "shot.png -o out.png --colour red", "unknown option '--colour'"},
    {"no_output", "", "shot.png", "missing -o OUTPUT"},
    {"refine_radius_zero", "", "shot.png -o out.png --refine=radius=0", "--refine radius=0: expected radius=R,eps=E"},
    {"refine_radius_not_a_number", "", "shot.png -o out.png --refine=radius=8px", "--refine radius=8px: expected"},
    {"refine_eps_negative", "", "shot.png -o out.png --refine=eps=-1", "--refine eps=-1: expected"},
    {"refine_eps_nan", "", "shot.png -o out.png --refine=radius=4,eps=nan", "--refine radius=4,eps=nan: expected"},
    {"refine_unknown_setting", "", "shot.png -o out.png --refine=size=3", "--refine size=3: expected"},
    {"refine_reach_too_far", "", "shot.png -o out.png --refine=reach=65", "--refine reach=65: expected radius=R,eps=E,reach=D"},
    {"refine_reach_fraction", "", "shot.png -o out.png --refine=radius=2,reach=2.5", "--refine radius=2,reach=2.5: expected radius=R,eps=E,reach=D"},
    {"refine_empty", "", "shot.png -o out.png --refine=", "--refine : expected"},
    {"refine_soft_with_radius", "", "shot.png -o out.png --refine=soft,radius=2", "--refine soft,radius=2: expected"},
    {"refine_grain_too_large", "", "shot.png -o out.png --refine=soft,grain=2", "--refine soft,grain=2: expected"},
    {"refine_grain_without_soft", "", "shot.png -o out.png --refine=grain=0.01", "--refine grain=0.01: expected"},
    {"auto_on_a_flat_grey", "ffmpeg -v error -f lavfi -i color=c=gray:size=32x24 -frames:v 1 grey.png",
     "grey.png -o out.png --auto", "--auto: no backing found"},
    {"refine_not_composite", "", "shot.png -o out.png --refine --set showchannel=matte",
     "--refine refines the key of the composite: it needs showchannel=composite"},
    /* clips: their frames go into a clip or a pattern; an encoder that is
     * not there, or a file that is no clip, is one line */
    {"clip_into_one_still", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5 clip.mp4",
     "clip.mp4 -o out.png",
     "the frames of the clip clip.mp4 need an OUTPUT clip (.mov, .mkv, .webm, ...) or pattern such as out.%04d.png"},
    {"clip_unknown_encoder", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5 clip.mp4",
     "clip.mp4 -o out.mkv --codec nosuchcodec", "cannot write out.mkv: this FFmpeg has no encoder nosuchcodec"},
    {"clip_not_a_clip", "echo 'not a clip' > clip.mp4", "clip.mp4 -o out.mkv",
     "cannot read clip.mp4: Invalid data found when processing input"},
    {"clip_skip_existing", "", "shot.png -o out.mkv --skip-existing",
     "--skip-existing keeps finished output files of a sequence; a run from or into a clip keys all its frames"},
    /* moving pictures that are no clip by name: each frame would be the
     * first picture again */
    {"animated_gif", "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 5 clip.gif",
     "shot.png --background clip.gif -o out.%d.png --frames 1-5",
     "cannot key clip.gif: it is a video, and key reads still images"},
};

// Joins the command-line fixture with a table row as parameter, so each row runs as a test of its
// own and a failure in one does not stop the others.
class CliBadInput : public CliTest, public ::testing::WithParamInterface<BadCase> {};

// Makes the sample, runs the row's setup, lists the folder, runs the key command, then checks
// status, both output streams and the folder again. The checks after the run are mostly EXPECT, so
// one failing row reports all that differs at once.
TEST_P(CliBadInput, OneClearLineNonZeroExitNoOutput)
{
    const BadCase &c = GetParam();
    // The size is part of the table's contract: the rows on mismatched sizes expect the words
    // "foreground shot.png is 32x24". A row's setup may also read this file, as truncated_image
    // does when it cuts shot.png to 300 bytes, so it has to exist first.
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24").status, 0);
    // Looks at the first character only: an empty string skips the step. The field must never be
    // null, since it is dereferenced here.
    if (*c.setup) {
        ASSERT_EQ(sh(c.setup).status, 0) << c.setup;
    }
    // Listed after the setup and before the key command, so that files the setup made, such as
    // small.png or p.txt, are not taken for output of the run. Moving this line above the setup
    // would fail each row that creates a file.
    std::vector<std::string> before = files();

    // No input text is handed to sh here; the empty_stream row counts on the command finding its
    // standard input empty.
    Outcome r = sh(std::string("chromasieve key ") + c.args);
    EXPECT_NE(r.status, 0);
    // Matters most for the rows with "-o -", where the picture itself would go to the standard
    // output: a refused stream must not have begun to write frames.
    EXPECT_EQ(r.out, "");
    /* one line, starting with the program's name */
    ASSERT_FALSE(r.err.empty());
    // The first newline must also be the last character, which means exactly one line, properly
    // ended. The check for an empty text has to come before: with size 0, size() - 1 wraps round
    // to the same value as npos, and a silent command would pass.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix stops before any colon and leaves open what follows the program's name.
    EXPECT_EQ(r.err.rfind("chromasieve", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    /* nothing written: the folder holds what it held before */
    EXPECT_EQ(files(), before);
}

// Uses the row's name in place of a running number, so a case can be picked with a filter, for
// example Cases/CliBadInput.OneClearLineNonZeroExitNoOutput/missing_image, and keeps its name when
// rows are added above it.
INSTANTIATE_TEST_SUITE_P(Cases, CliBadInput, ::testing::ValuesIn(bad_cases),
                         [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

/* The sample and info commands refuse bad input the same way. */
TEST_F(CliTest, OtherCommandsRefuseBadInputWithOneLine)
{
    // Each pair is the words after the program's name, subcommand included, and a text the error
    // must contain. In the first, 0x10 is a width of 0 and a height of 10, not a hexadecimal
    // number. In the last, 3<&- and 4<&- make the shell close those two descriptors, so the
    // numbers given to __worker name nothing open.
    const char *cases[][2] = {
        {"sample -o s.png --size 0x10", "--size 0x10: expected WxH"},
        {"sample -o s.%04d.png", "a pattern needs --frames A-B"},
        {"sample -o nodir/s.png", "cannot write nodir/s.png"},
        {"info --plugin nothere.so", "plug-in ./nothere.so: No such file or directory"},
        {"info --plugin " FAKE_OLD_VERSION, "plug-in interface version 4"},
        {"frobnicate", "unknown command 'frobnicate'"},
        /* the word that starts a worker, without the pipes a worker is given */
        {"__worker 3 4 -1 shot.png -o out.png 3<&- 4<&-", "unknown command '__worker'"},
    };
    // All rows share one folder, and no sample is made in it, so it must be empty after every
    // command. A file left by one row would make the later rows fail as well; the first failure is
    // the one to look at.
    for (auto &c : cases) {
        Outcome r = sh(std::string("chromasieve ") + c[0]);
        EXPECT_NE(r.status, 0) << c[0];
        // This comparison alone would accept an empty text, because size() - 1 then equals npos.
        // The search for the expected words on the next line is what rules out silence.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c[1]), std::string::npos) << r.err;
        EXPECT_TRUE(files().empty()) << c[0];
    }
}

/* A mistake in the command line exits 2, with the usage line, whichever
 * phase of reading the arguments finds it; 1 is for a run that failed,
 * so that a scheduler runs again only what a second run could mend. */
TEST_F(CliTest, MistakesInTheCommandLineExit2AndFailedRuns1)
{
    // Made once for all rows. It lets the rows on options get past a missing input, and it is the
    // one file allowed in the folder after each of them.
    ASSERT_EQ(sh("chromasieve sample -o shot.png --size 32x24").status, 0);
    // Status 2 covers what is wrong in the arguments themselves, even when it takes two of them to
    // see it, such as check=second without a background. Status 1 covers arguments that are well
    // formed but name a file or folder that is not there. A new row belongs on the side that tells
    // whether the same command could succeed later.
    const struct {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        {"key shot.png -o out.png --bogus", 2, "unknown option '--bogus'"},
        {"key shot.png -o out.png --set ymin=5", 2, "ymin=5: out of range"},
        {"key shot.png -o out.png --set check=chequer", 2, "check=chequer: not a state"},
        {"key shot.png -o out.%400d.png --frames 1-2", 2, "out.%400d.png: a frame pattern holds one %d"},
        {"key shot.png -o out.png --set check=second", 2, "check=second needs --background IMAGE"},
        {"key shot.png -o out.jpg", 2, "the format has no alpha channel for the key"},
        {"key shot.png -o out.png --plate shot.png --refine=radius=2", 2,
         "--plate is the backing of the soft matte (--refine=soft, the default with --plate), not of the guided filter"},
        {"sample -o s.%400d.png --frames 1-2", 2, "s.%400d.png: a frame pattern holds one %d"},
        {"tune shot.%400d.png --frames 1-2", 2, "shot.%400d.png: a frame pattern holds one %d"},
        {"key nothere.png -o out.png", 1, "cannot read nothere.png"},
        {"key shot.png -o out.png --params nope.txt", 1, "cannot read nope.txt"},
        {"key shot.png -o out.png --plate nope.png", 1, "--plate: cannot read nope.png"},
        {"key shot.png -o nodir/out.png", 1, "cannot write nodir/out.png"},
        {"sample -o nodir/s.png", 1, "cannot write nodir/s.png"},
        {"tune nothere.png", 1, "nothere.png"},
    };
    for (const auto &c : cases) {
        Outcome r = sh(std::string("chromasieve ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
        // The usage line is known by its ending, "--help)" and a newline, which is 8 characters.
        // The size test comes first because size() - 8 would wrap round on a shorter text, and
        // compare throws when its start lies beyond the end.
        bool usage_line = r.err.size() > 8 && r.err.compare(r.err.size() - 8, 8, "--help)\n") == 0;
        // Works in both directions: a status 2 without the usage line fails, and so does a failed
        // run that prints it.
        EXPECT_EQ(usage_line, c.status == 2) << c.args << ": " << r.err;
        EXPECT_EQ(files(), (std::vector<std::string>{"shot.png"})) << c.args;
    }
}

/* A tiny OpenEXR file whose header says a text attribute is 1.7 GB long
 * (the file is a few hundred bytes) is refused with one line, without
 * taking that memory first: a reader that believed the header reserved
 * 1.8 GB for it before finding the file ended. */
TEST_F(CliTest, AnExrHeaderLongerThanItsFileIsRefusedWithoutItsMemory)
{
    {
        // A real file is written first and then altered, so that all but the one length is a valid
        // header. The inner block ends the writer's life before the bytes are read back.
        OIIO::ImageSpec header(2, 2, 3, OIIO::TypeDesc::HALF);
        // Its value does not matter; the attribute is there to put a text field with a known name
        // into the header.
        header.attribute("capDate", "2026:12:21 08:00:00");
        auto out = OIIO::ImageOutput::create(at("made.exr"));
        ASSERT_TRUE(out && out->open(at("made.exr"), header));
        // 2 x 2 pixels of 3 channels make 12 values, given as floats and converted to half by the
        // writer.
        std::vector<float> px(12, 0.5f);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data()));
        // Closing is checked, since the file is complete on disk only after it.
        ASSERT_TRUE(out->close());
    }
    std::string exr = slurp(at("made.exr"));
    // In an OpenEXR header an attribute is its name, its type, a 4-byte length and then the value,
    // with a zero byte after name and type. The count of 15 is needed because the text holds zero
    // bytes: 8 for "capDate" with its zero and 7 for "string" with its own. Without it the string
    // would stop at "capDate".
    const std::string attr("capDate\0string\0", 15);
    size_t at_size = exr.find(attr);
    ASSERT_NE(at_size, std::string::npos);
    // The top bit is clear, so the length is still a positive number when read as signed 32 bits,
    // and it cannot be turned down merely for being negative.
    const unsigned char huge[4] = {0x14, 0x69, 0x69, 0x69}; /* 1768515860, little-endian */
    // Four bytes replace four, right after the type's zero byte, so the file keeps its size and
    // everything behind the length stays where it was.
    exr.replace(at_size + attr.size(), 4, (const char *)huge, 4);
    spit(at("long.exr"), exr);
    // Removed so that the folder listing at the end needs to name only the altered file.
    unlink(at("made.exr").c_str());

    // %M is the peak resident memory in KiB. It goes to the file peak through -o, because on the
    // standard error it would break the one-line check below. GNU time passes on the command's
    // exit status, so the status tested is still that of key.
    Outcome r = sh("/usr/bin/time -f %M -o peak " + q(CLI_EXE) + " key long.exr -o out.png --quiet");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.rfind("chromasieve: cannot read long.exr: ", 0), 0u) << r.err;
    /* GNU time's last line (a failed command's status comes before it) */
    std::string peak = slurp(at("peak"));
    // Keeps the last line only. For "Command exited with non-zero status 1", newline, "20480",
    // newline, the search starts just before the final newline, finds the one after the status
    // line, and leaves "20480". With a single line nothing is found, npos + 1 is 0, and nothing is
    // erased.
    peak.erase(0, peak.rfind('\n', peak.size() - 2) + 1);
    // atol gives 0 for text that is no number, which would pass the upper limit below, so a
    // missing measurement has to fail here.
    EXPECT_GT(atol(peak.c_str()), 0) << peak;
    // The limit is 524288 KiB, or 512 MiB, while the length claimed in the header is about 1727066
    // KiB. That leaves ample room for the program's normal use and still catches a reader that
    // fills the claimed size.
    EXPECT_LT(atol(peak.c_str()), 512 * 1024) << "KiB at the peak";
    // The measurement file is the test's own, so it goes before the listing, which then shows that
    // neither out.png nor a temporary file was left.
    unlink(at("peak").c_str());
    EXPECT_EQ(files(), (std::vector<std::string>{"long.exr"}));
}

}  // namespace
