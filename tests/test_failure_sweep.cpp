// Every allocation of a frame, failed in turn. For each configuration of
// the table a clean render counts the allocator's requests; then request k
// is refused, for every k, and the frame must end in the state the failure
// rules define, with the failure's line printed (alone, at talk 0) and
// every block given back:
//   work image refused      the frame passes through (floats or bytes)
//   composite refused       the byte frame passes through
//   edge blur refused       the edge merge changes nothing: the frame
//                           without edge softening
//   DV blur of U or V       that channel stays unfiltered and the other
//   refused                 call still runs
// Each configuration runs on a short frame (whole-frame passes) and a tall
// one (rows streamed through the stages).
#include "fixture.h"

namespace {

struct SweepCase {
    const char *what;
    bool floats;
    Options o;
};

const SweepCase kCases[] = {
    {"byte, composite, defaults", false, {0, false, false, false, 0, 0}},
    {"byte, composite, edge, spill, checkerboard", false, {0, false, false, true, 1, 1}},
    {"byte, composite, dv, spill+, second input", false, {0, false, true, false, 2, 2}},
    {"byte, composite, everything", false, {0, false, true, true, 2, 1}},
    {"float, composite, defaults", true, {0, false, false, false, 0, 0}},
    {"float, composite, everything", true, {0, false, true, true, 1, 2}},
    {"byte, selection, dv, edge", false, {1, false, true, true, 0, 2}},
    {"float, selection, dv", true, {1, false, true, false, 1, 1}},
    {"byte, mask, edge, spill", false, {2, false, false, true, 1, 0}},
    {"float, mask, everything", true, {2, false, true, true, 2, 2}},
    {"byte, mask, dv", false, {2, false, true, false, 0, 1}},
    {"float, Y, dv, edge", true, {3, false, true, true, 0, 0}},
    {"byte, Y, dv, second input", false, {3, false, true, false, 1, 2}},
    {"float, U, dv, checkerboard", true, {4, false, true, false, 0, 1}},
    {"byte, U, dv, edge", false, {4, false, true, true, 2, 0}},
    {"float, V, dv, second input", true, {5, false, true, false, 1, 2}},
    {"byte, V, dv", false, {5, false, true, false, 0, 0}},
};

struct Size {
    int sx, sy;
};
const Size kSizes[] = {{7, 5}, {9, 40}};

// Backing green with a subject of several colours, a partly transparent
// and a transparent pixel, and hard edges in both directions.
std::vector<float> foreground(int sx, int sy)
{
    const float subject[][4] = {{0.8f, 0.7f, 0.6f, 1}, {0.9f, 0.3f, 0.2f, 1}, {1, 1, 1, 0.5f},
                                {0.3f, 0.3f, 0.9f, 1}, {0.6f, 0.9f, 0.5f, 1}, {0.2f, 0.6f, 0.9f, 0}};
    const float backing[4] = {0.1f, 0.8f, 0.15f, 1};
    std::vector<float> px;
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++) {
            bool inside = x >= sx / 3 && y % 8 >= 2;
            const float *p = inside ? subject[(x + 3 * y) % 6] : backing;
            px.insert(px.end(), p, p + 4);
        }
    return px;
}

std::vector<float> second_input(int sx, int sy)
{
    std::vector<float> px;
    for (int i = 0; i < sx * sy; i++)
        px.insert(px.end(), {(float)(i % 17) / 16, 0.5f, (float)(i % 5) / 4, 1});
    return px;
}

Cast cast_for(const SweepCase &c)
{
    Cast cast = with_options(default_cast(0), c.o);
    cast.tgfact = 0.6f;
    cast.yadj = 0.2f;
    return cast;
}

struct Result {
    std::string text;
    std::vector<AllocRequest> log;
    Image fg, out;
};

// Renders the configuration, refusing request fail_at (0: none).
Result run(const SweepCase &c, Size size, Cast cast, int fail_at)
{
    Result r;
    Image bg = Image::make_floats(size.sx, size.sy, second_input(size.sx, size.sy));
    r.fg = Image::make_floats(size.sx, size.sy, foreground(size.sx, size.sy));
    if (c.floats) {
        r.out = Image::make_floats(size.sx, size.sy, std::vector<float>(4 * size.sx * size.sy, -7.0f));
    } else {
        size_t n = 4 * size.sx * size.sy;
        std::vector<unsigned char> fb(n), bb(n);
        plugin().fl2ch(r.fg.floats.data(), fb.data(), (int)n);
        plugin().fl2ch(bg.floats.data(), bb.data(), (int)n);
        r.fg = Image::make_bytes(size.sx, size.sy, fb);
        bg = Image::make_bytes(size.sx, size.sy, bb);
        r.out = Image::make_bytes(size.sx, size.sy, std::vector<unsigned char>(n, 0x5a));
    }
    long before = alloc_outstanding();
    alloc_reset();
    alloc_fail_nth(fail_at);
    r.text = render(cast, r.fg, c.o.check == BACKGROUND_SECOND ? &bg : nullptr, r.out);
    r.log = alloc_log();
    alloc_reset();
    EXPECT_EQ(alloc_outstanding(), before) << "blocks not given back";
    return r;
}

void expect_same_output(const Image &got, const Image &want, const char *what)
{
    EXPECT_EQ(got.bytes, want.bytes) << what;
    ASSERT_EQ(got.floats.size(), want.floats.size()) << what;
    size_t differ = 0;
    for (size_t i = 0; i < got.floats.size(); i++) differ += bits(got.floats[i]) != bits(want.floats[i]);
    EXPECT_EQ(differ, 0u) << what << ": values that differ";
}

// The requests a clean frame makes, in order: the work image, the byte
// path's composite, two per blur (its intermediate image, then its kernel):
// U and V of the DV filter, then the edge softening of displays 0 and 2.
enum Blur { kNoBlur, kDvU, kDvV, kEdge };
struct Expected {
    std::vector<std::string> labels;
    std::vector<Blur> blur;  // which blur each request belongs to
};

Expected expected_requests(const SweepCase &c)
{
    Expected e;
    auto add = [&](const char *label, Blur b) { e.labels.push_back(label), e.blur.push_back(b); };
    add("workbuf", kNoBlur);
    if (!c.floats) add("malfback", kNoBlur);
    for (Blur b : {kDvU, kDvV})
        if (c.o.dv) add("tempbuf", b), add("filterbuf", b);
    if (c.o.edge && (c.o.show == SHOW_COMPOSITE || c.o.show == SHOW_MATTE)) add("tempbuf", kEdge), add("filterbuf", kEdge);
    return e;
}

void expect_passthrough(const Result &r, bool floats)
{
    if (floats)
        expect_same_output(r.out, r.fg, "float pass-through");
    else
        EXPECT_EQ(r.out.bytes, r.fg.bytes) << "byte pass-through";
}

// A refused DV blur: Y is untouched and the refused channel is as without
// the filter; the other channel is filtered as in the clean frame. The
// channel displays show exactly that; the others show that the second
// call still asked for (and got) its buffers.
void expect_dv_failure(const SweepCase &c, Size size, const Result &r, const Result &clean,
                       Blur refused, int k)
{
    int shown = c.o.show - SHOW_Y;  // 0 Y, 1 U, 2 V
    if (shown >= 0) {
        bool unfiltered = (shown == 1 && refused == kDvU) || (shown == 2 && refused == kDvV);
        if (unfiltered) {
            Cast nodv = cast_for(c);
            nodv.dv411 = 0;
            expect_same_output(r.out, run(c, size, nodv, 0).out, "refused channel unfiltered");
        } else {
            expect_same_output(r.out, clean.out, "other channels as in the clean frame");
        }
    }
    if (refused == kDvU) {
        // the request log of this run: the refused pair, then V's pair granted
        size_t first = r.log[k - 1].label == "tempbuf" ? k - 1 : k - 2;
        ASSERT_GE(r.log.size(), first + 4);
        EXPECT_EQ(r.log[first + 2].label, "tempbuf");
        EXPECT_EQ(r.log[first + 3].label, "filterbuf");
        EXPECT_FALSE(r.log[first + 2].failed || r.log[first + 3].failed);
    }
}

TEST(FailureSweep, EveryRequestRefusedInTurn)
{
    int swept = 0;
    for (const SweepCase &c : kCases) {
        for (Size size : kSizes) {
            std::string where = std::string(c.what) + ", " + std::to_string(size.sx) + "x" +
                                std::to_string(size.sy);
            SCOPED_TRACE(where);
            Cast cast = cast_for(c);
            Result clean = run(c, size, cast, 0);
            Expected want = expected_requests(c);
            std::vector<std::string> labels;
            for (const AllocRequest &q : clean.log) {
                labels.push_back(q.label);
                int frame = 16 * size.sx * size.sy;
                EXPECT_TRUE(q.label == "filterbuf" || q.len == frame) << q.label << " " << q.len;
            }
            ASSERT_EQ(labels, want.labels);
            EXPECT_EQ(clean.text, "");

            for (int k = 1; k <= (int)clean.log.size(); k++) {
                SCOPED_TRACE("request " + std::to_string(k) + " (" + labels[k - 1] + ") refused");
                Result r = run(c, size, cast, k);
                ASSERT_GE(r.log.size(), (size_t)k);
                EXPECT_TRUE(r.log[k - 1].failed);
                swept++;
                const std::string &label = labels[k - 1];
                if (label == "workbuf" || label == "malfback") {
                    EXPECT_EQ(r.text, "buffer allocation failure\n");
                    EXPECT_EQ(r.log.size(), (size_t)k) << "went on after the failure";
                    expect_passthrough(r, c.floats);
                    continue;
                }
                // a blur asks for both of its buffers before it tests either
                EXPECT_EQ(r.text, "memory allocation falure...blur aborted\n");
                if (label == "tempbuf") {
                    ASSERT_GT(r.log.size(), (size_t)k);
                    EXPECT_EQ(r.log[k].label, "filterbuf");
                }
                Blur blur = want.blur[k - 1];
                if (blur == kEdge) {
                    Cast noedge = cast;
                    noedge.edgeblur = 0;
                    expect_same_output(r.out, run(c, size, noedge, 0).out, "edge merge changed nothing");
                } else {
                    expect_dv_failure(c, size, r, clean, blur, k);
                }
            }
        }
    }
    fprintf(stderr, "failure sweep: %d refused requests over %zu configurations\n", swept,
            sizeof kCases / sizeof kCases[0] * sizeof kSizes / sizeof kSizes[0]);
}

// At talk 1 a refused DV blur still lets the filter finish its report.
TEST(FailureSweep, DvFilterReportsDoneAfterARefusedBlur)
{
    SweepCase c = {"byte, composite, dv", false, {0, false, true, false, 0, 0}};
    for (int k : {3, 4, 5, 6}) {
        Cast cast = cast_for(c);
        cast.talk[0] = 1;
        Result r = run(c, kSizes[1], cast, k);
        size_t fail = r.text.find("memory allocation falure...blur aborted\n");
        ASSERT_NE(fail, std::string::npos) << r.text;
        EXPECT_NE(r.text.find("dv filter done\n", fail), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("done\n", r.text.find("dv filter done\n") + 15), std::string::npos)
            << r.text;
    }
}

}  // namespace
