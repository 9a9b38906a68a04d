/* chromasieve_bench: what one frame call of the effect costs, against the
 * floor of any frame call, the copy of the input frame into the output.
 *
 * The built chromasieve.so is loaded through the stand-in host and every
 * frame is rendered exactly as the host renders it (host_render, talk 0),
 * on the built-in sample at 1920x1080 and 3840x2160. Every timed call
 * starts from cold caches, as a new frame does. The floor is measured once
 * in main() for the header and again right before every timed call, under
 * the same conditions, so that a machine busy with other work slows both
 * alike; every case reports
 *   ms_per_frame   real time of one frame call,
 *   ns_per_px      the same per pixel,
 *   floor_ms       the byte-frame floor timed alongside,
 *   x_floor        the ratio of the two,
 *   x_float_floor  (float frames and the blur) its ratio to the
 *                  float-frame floor timed alongside,
 *   faults         minor page faults per call (fresh pages of memory).
 * Beside them, f_sample times the built-in sample's drawing, frame after
 * frame of the moving shot, as `chromasieve sample` draws a sequence, and
 * g_steady_bytes and g_steady_floats the temporal steadying of a frame
 * from its four neighbours.
 * Each case runs with the host allocator handing out fresh memory
 * (alloc:fresh: new pages for every block of a megabyte or more) and with
 * it recycling frame-sized blocks between frames (alloc:recycled), as an
 * editor's allocator does. Times are medians over repetitions, run in
 * random order; a Markdown summary of the medians ends the run.
 *
 * Own options (everything else goes to Google Benchmark):
 *   --plugin=PATH               the plug-in to load (default: the built one)
 *   --alloc=fresh|recycled|both the allocator modes to run (default both)
 *   --against=PATH              a second build of the plug-in, whose frame
 *                               and blur cases run beside the first's in
 *                               the same process, their repetitions
 *                               interleaved, named CASE.against; the
 *                               summary ends with the ratio of the two
 */
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cases.h"
#include "chromasieve.h"
#include "host.h"
#include "refine.h"
#include "shots/shots.h"
#include "steady.h"

namespace {

/* ---- frames and the floor ---------------------------------------------- */

struct Size {
    const char *name;
    int sx, sy;
};
const Size kSizes[] = {{"1080p", 1920, 1080}, {"4K", 3840, 2160}};
const int kNumSizes = 2;

/* The sample at one size, as bytes and as floats (bytes / 255, what a
 * float-image editor would hand over), and the floors measured on it. */
struct Frames {
    std::vector<unsigned char> bytes;
    std::vector<float> floats;
    double floor_bytes_ms = 0;  /* memcpy of the byte frame, input to output */
    double floor_floats_ms = 0; /* the same for the float frame */
    double warm_bytes_ms = 0;   /* the byte copy back to back, for comparison */
    std::vector<unsigned char> floor_bytes_out; /* where the floor copies to */
    std::vector<float> floor_floats_out;
};
Frames g_frames[kNumSizes];

using BlurFn = decltype(&::gaussianBlur);
/* A loaded build of the plug-in and its blur entry. */
struct Plug {
    HostPlugin host;
    BlurFn blur = nullptr;
};
Plug g_plug, g_against;
Cast g_defaults;

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

long minor_faults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

/* Every timed call starts with no part of any frame in the caches, as a
 * new frame arrives from memory: reading a buffer three times the size of
 * the last-level cache leaves it holding clean lines of that buffer only.
 * Without this a 1080p byte frame (8 MB in, 8 MB out) would stay in a
 * 32 MB cache from one call to the next, while a 4K frame could not. */
const size_t kEvictBytes = 96u << 20;
std::vector<uint64_t> g_evict;
volatile uint64_t g_evict_sink;

void evict_caches()
{
    if (g_evict.empty()) g_evict.assign(kEvictBytes / 8, 1);
    uint64_t sum = 0;
    for (size_t i = 0; i < g_evict.size(); i += 8) sum += g_evict[i];
    g_evict_sink = sum;
}

/* Median real time of one memcpy of n bytes from src to dst, in ms, from
 * cold caches (cold) or back to back (warm). */
const int kFloorRuns = 101;
double floor_ms(const void *src, void *dst, size_t n, bool cold)
{
    for (int i = 0; i < 3; i++) memcpy(dst, src, n); /* fault in, warm up */
    std::vector<double> t;
    for (int i = 0; i < kFloorRuns; i++) {
        if (cold) evict_caches();
        double t0 = now_s();
        memcpy(dst, src, n);
        benchmark::ClobberMemory();
        t.push_back((now_s() - t0) * 1e3);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void make_frames(int s)
{
    const Size &z = kSizes[s];
    Frames &f = g_frames[s];
    size_t n = (size_t)4 * z.sx * z.sy;
    f.bytes.resize(n);
    sample_frame(z.sx, z.sy, f.bytes.data());
    f.floats.resize(n);
    for (size_t i = 0; i < n; i++) f.floats[i] = f.bytes[i] / 255.0f;

    f.floor_bytes_out.assign(n, 0);
    f.floor_floats_out.assign(n, 0.0f);
    f.floor_bytes_ms = floor_ms(f.bytes.data(), f.floor_bytes_out.data(), n, true);
    f.warm_bytes_ms = floor_ms(f.bytes.data(), f.floor_bytes_out.data(), n, false);
    f.floor_floats_ms = floor_ms(f.floats.data(), f.floor_floats_out.data(), n * sizeof(float), true);
}

/* ---- timing ------------------------------------------------------------- */

/* Sums over the timed calls of one case, and over the floors timed right
 * before each of them. */
struct Sums {
    double call = 0, floor_bytes = 0, floor_floats = 0;
    long faults = 0;
};

/* Seconds of one memcpy of the frame (bytes or floats) from the input to
 * the output, from cold caches. */
double time_floor(int s, bool floats)
{
    Frames &f = g_frames[s];
    size_t n = f.bytes.size();
    evict_caches();
    double t0 = now_s();
    if (floats)
        memcpy(f.floor_floats_out.data(), f.floats.data(), n * sizeof(float));
    else
        memcpy(f.floor_bytes_out.data(), f.bytes.data(), n);
    benchmark::ClobberMemory();
    return now_s() - t0;
}

/* Times the floor (the float floor too for float cases), then one call of
 * fn from cold caches, and hands the call's time to benchmark. */
template <class Fn> void time_call(benchmark::State &st, Sums *sum, int s, bool floats, Fn fn)
{
    sum->floor_bytes += time_floor(s, false);
    if (floats) sum->floor_floats += time_floor(s, true);
    evict_caches();
    long f0 = minor_faults();
    double t0 = now_s();
    fn();
    double t = now_s() - t0;
    sum->faults += minor_faults() - f0;
    sum->call += t;
    st.SetIterationTime(t);
}

/* ---- reporting ---------------------------------------------------------- */

/* Sets the counters of a case from its sums; benchmark divides those
 * marked kAvgIterations by the iteration count. */
void report(benchmark::State &st, const Sums &sum, int s, bool float_floor)
{
    const Size &z = kSizes[s];
    using benchmark::Counter;
    st.counters["ms_per_frame"] = Counter(sum.call * 1e3, Counter::kAvgIterations);
    st.counters["ns_per_px"] = Counter(sum.call * 1e9 / ((double)z.sx * z.sy), Counter::kAvgIterations);
    st.counters["floor_ms"] = Counter(sum.floor_bytes * 1e3, Counter::kAvgIterations);
    st.counters["x_floor"] = Counter(sum.call / sum.floor_bytes);
    if (float_floor) st.counters["x_float_floor"] = Counter(sum.call / sum.floor_floats);
    /* page faults: fresh memory costs one per 4 KiB page touched */
    st.counters["faults"] = Counter((double)sum.faults, Counter::kAvgIterations);
}

/* ---- the cases ---------------------------------------------------------- */

/* The floor itself as a case, beside the floor timed alongside: x_floor
 * near 1 (x_float_floor for floats) shows the two agree. */
void bench_floor(benchmark::State &st, int s, bool floats)
{
    Frames &f = g_frames[s];
    size_t n = f.bytes.size();
    std::vector<unsigned char> bdst(n);
    std::vector<float> fdst(floats ? n : 0);
    Sums sum;
    for (auto _ : st) {
        time_call(st, &sum, s, floats, [&] {
            if (floats)
                memcpy(fdst.data(), f.floats.data(), n * sizeof(float));
            else
                memcpy(bdst.data(), f.bytes.data(), n);
            benchmark::ClobberMemory();
        });
    }
    report(st, sum, s, floats);
}

/* One frame call through the host: the sample as foreground, no second
 * input, output of the same kind (bytes or floats). */
void bench_render(benchmark::State &st, const Plug *p, int s, Cast cast, bool floats, bool recycle)
{
    const Size &z = kSizes[s];
    Frames &f = g_frames[s];
    ImBuf in{}, out{};
    std::vector<unsigned char> obytes;
    std::vector<float> ofloats;
    if (floats) {
        in.rect_float = f.floats.data();
        ofloats.assign(f.floats.size(), 0.0f);
        out.rect_float = ofloats.data();
    } else {
        in.rect = (uint32_t *)f.bytes.data();
        obytes.assign(f.bytes.size(), 0);
        out.rect = (uint32_t *)obytes.data();
    }
    alloc_set_recycling(recycle);
    Cast c = cast;
    /* one frame untimed, so the recycled case starts from its steady state */
    host_render(&p->host, &c, 1.0f, z.sx, z.sy, &in, nullptr, &out);
    Sums sum;
    for (auto _ : st) {
        c = cast;
        time_call(st, &sum, s, floats,
                  [&] { host_render(&p->host, &c, 1.0f, z.sx, z.sy, &in, nullptr, &out); });
    }
    alloc_set_recycling(false);
    report(st, sum, s, floats);
}

/* gaussianBlur alone, in place on the float sample as the effect calls it
 * on its work image; the image is restored, untimed, before every call. */
void bench_blur(benchmark::State &st, const Plug *p, int s, float bfactor, int rad, int bmode, bool recycle)
{
    const Size &z = kSizes[s];
    const Frames &f = g_frames[s];
    std::vector<float> img = f.floats;
    alloc_set_recycling(recycle);
    p->blur(img.data(), img.data(), z.sx, z.sy, bfactor, rad, 0, bmode);
    Sums sum;
    for (auto _ : st) {
        memcpy(img.data(), f.floats.data(), img.size() * sizeof(float));
        time_call(st, &sum, s, true,
                  [&] { p->blur(img.data(), img.data(), z.sx, z.sy, bfactor, rad, 0, bmode); });
    }
    alloc_set_recycling(false);
    report(st, sum, s, true);
}

/* The command's --refine step alone (refine.h), at its default settings, on
 * the sample keyed at the table's defaults (keyed once, untimed), as floats
 * (e_refine_floats) or as bytes (e_refine_bytes, the command's path for
 * 8-bit files); the keyed frame is restored, untimed, before every call.
 * Beside a_key_bytes and c_all_floats it shows what refining costs against
 * the key itself. f_soft_bytes and f_soft_floats time the soft matte
 * (--refine=soft, what --auto keys with) the same way. */
void bench_refine(benchmark::State &st, int s, bool floats, bool soft)
{
    const Size &z = kSizes[s];
    const Frames &f = g_frames[s];
    std::vector<float> keyed(floats ? f.floats.size() : 0, 0.0f), out;
    std::vector<unsigned char> keyed8(floats ? 0 : f.bytes.size(), 0), out8;
    ImBuf in{}, ob{};
    if (floats) {
        in.rect_float = const_cast<float *>(f.floats.data());
        ob.rect_float = keyed.data();
    } else {
        in.rect = (uint32_t *)const_cast<unsigned char *>(f.bytes.data());
        ob.rect = (uint32_t *)keyed8.data();
    }
    Cast c = g_defaults;
    host_render(&g_plug.host, &c, 1.0f, z.sx, z.sy, &in, nullptr, &ob);
    RefineSettings rs;
    rs.soft = soft;
    Sums sum;
    for (auto _ : st) {
        if (floats) {
            out = keyed;
            time_call(st, &sum, s, true, [&] { refine_frame(rs, z.sx, z.sy, f.floats.data(), nullptr, nullptr, out.data()); });
        } else {
            out8 = keyed8;
            time_call(st, &sum, s, false,
                      [&] { refine_frame_bytes(rs, z.sx, z.sy, f.bytes.data(), nullptr, nullptr, out8.data()); });
        }
    }
    report(st, sum, s, floats);
}

/* The temporal steadying (steady.h) of the sample's frame at the default
 * reach: five frames, the sample with fresh noise (+-3 steps, a fixed
 * sequence) in each, the middle one steadied from those within reach of
 * it, as bytes (g_steady_bytes, one core's SIMD) or floats
 * (g_steady_floats). The frames are made once, untimed; the caches are
 * emptied before each call as for every case, so the frames are read
 * from memory. */
void bench_steady(benchmark::State &st, int s, bool floats)
{
    const Size &z = kSizes[s];
    const Frames &f = g_frames[s];
    const int n = 5;
    std::vector<std::vector<unsigned char>> b(n, f.bytes);
    std::vector<std::vector<float>> fl(floats ? n : 0);
    uint32_t state = 12345;
    for (int k = 0; k < n; k++) {
        for (size_t i = 0; i < b[k].size(); i++) {
            if (i % 4 == 3) continue;
            state = state * 1664525u + 1013904223u;
            int v = b[k][i] + (int)(state >> 29) - 3;
            b[k][i] = (unsigned char)std::min(std::max(v, 0), 255);
        }
        if (floats) {
            fl[k].resize(b[k].size());
            for (size_t i = 0; i < b[k].size(); i++) fl[k][i] = b[k][i] / 255.0f;
        }
    }
    std::vector<const unsigned char *> pb;
    std::vector<const float *> pf;
    for (int k = 0; k < n; k++) {
        pb.push_back(b[k].data());
        if (floats) pf.push_back(fl[k].data());
    }
    std::vector<unsigned char> out8(floats ? 0 : f.bytes.size());
    std::vector<float> out(floats ? f.bytes.size() : 0);
    TemporalSettings t;
    Sums sum;
    for (auto _ : st) {
        if (floats) time_call(st, &sum, s, true, [&] { steady_frame(t, z.sx, z.sy, pf.data(), n, 2, out.data()); });
        else time_call(st, &sum, s, false, [&] { steady_frame_bytes(t, z.sx, z.sy, pb.data(), n, 2, out8.data()); });
    }
    report(st, sum, s, floats);
}

/* The built-in sample drawn as `chromasieve sample` draws a sequence:
 * frame after frame of the moving shot, without its matte, on as many
 * threads as the process's affinity mask allows (one under taskset -c N).
 * The first frame, untimed, draws what every frame of the size shares. */
void bench_sample(benchmark::State &st, int s)
{
    const Size &z = kSizes[s];
    std::vector<unsigned char> px((size_t)4 * z.sx * z.sy);
    int frame = 1;
    sample_shot(z.sx, z.sy, frame++, SampleLook(), px.data(), nullptr);
    Sums sum;
    for (auto _ : st)
        time_call(st, &sum, s, false, [&] { sample_shot(z.sx, z.sy, frame++, SampleLook(), px.data(), nullptr); });
    report(st, sum, s, false);
}

void setup_case(benchmark::internal::Benchmark *b)
{
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

/* The floor takes about a millisecond: a fixed count keeps the cache
 * evictions between its calls from dominating the run time. */
void setup_floor(benchmark::internal::Benchmark *b)
{
    setup_case(b);
    b->Iterations(40);
}

const char kAgainst[] = ".against";

/* The frame and blur cases of one plug-in build, names ending in suffix. */
void register_plugin_cases(const Plug *p, const std::string &suffix, int s, const std::string &tail, bool rec)
{
    Cast all = everything_on(g_defaults); /* (b) and (c) */
    auto name = [&](const char *cs) { return std::string(cs) + suffix + tail; };
    setup_case(benchmark::RegisterBenchmark(name("a_key_bytes").c_str(), bench_render, p, s, g_defaults, false, rec));
    setup_case(benchmark::RegisterBenchmark(name("b_all_bytes").c_str(), bench_render, p, s, all, false, rec));
    setup_case(benchmark::RegisterBenchmark(name("c_all_floats").c_str(), bench_render, p, s, all, true, rec));
    setup_case(benchmark::RegisterBenchmark(name("d_blur_all_r1").c_str(), bench_blur, p, s, 0.6f, 1, -1, rec));
    setup_case(benchmark::RegisterBenchmark(name("d_blur_all_r5").c_str(), bench_blur, p, s, 0.6f, 5, -1, rec));
    setup_case(benchmark::RegisterBenchmark(name("d_blur_u_r2").c_str(), bench_blur, p, s, 1.0f, 2, -2, rec));
}

void register_cases(bool fresh, bool recycled)
{
    std::vector<std::pair<const char *, bool>> modes;
    if (fresh) modes.push_back({"fresh", false});
    if (recycled) modes.push_back({"recycled", true});
    for (int s = 0; s < kNumSizes; s++) {
        std::string size = kSizes[s].name;
        setup_floor(benchmark::RegisterBenchmark(("floor_bytes/" + size).c_str(), bench_floor, s, false));
        setup_floor(benchmark::RegisterBenchmark(("floor_floats/" + size).c_str(), bench_floor, s, true));
        for (auto &m : modes) {
            std::string tail = "/" + size + "/alloc:" + m.first;
            bool rec = m.second;
            register_plugin_cases(&g_plug, "", s, tail, rec);
            if (g_against.blur) register_plugin_cases(&g_against, kAgainst, s, tail, rec);
            /* the refinement asks the host for no memory: once, with the fresh cases */
            if (!rec) {
                setup_case(benchmark::RegisterBenchmark(("e_refine_bytes" + tail).c_str(), bench_refine, s, false, false));
                setup_case(benchmark::RegisterBenchmark(("e_refine_floats" + tail).c_str(), bench_refine, s, true, false));
                setup_case(benchmark::RegisterBenchmark(("f_soft_bytes" + tail).c_str(), bench_refine, s, false, true));
                setup_case(benchmark::RegisterBenchmark(("f_soft_floats" + tail).c_str(), bench_refine, s, true, true));
                setup_case(benchmark::RegisterBenchmark(("f_sample" + tail).c_str(), bench_sample, s));
                setup_case(benchmark::RegisterBenchmark(("g_steady_bytes" + tail).c_str(), bench_steady, s, false));
                setup_case(benchmark::RegisterBenchmark(("g_steady_floats" + tail).c_str(), bench_steady, s, true));
            }
        }
    }
}

/* ---- the summary -------------------------------------------------------- */

/* The console reporter, keeping the median of every case for the summary
 * printed at the end. */
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!median && !single) continue;
            std::map<std::string, double> c;
            for (auto &kv : r.counters) c[kv.first] = kv.second.value;
            medians.push_back({r.run_name.function_name, c});
        }
    }
    std::vector<std::pair<std::string, std::map<std::string, double>>> medians;
};

/* "b_all_bytes/1080p/alloc:fresh" -> case, size, alloc. */
void split_name(const std::string &name, std::string *cs, std::string *size, std::string *alloc)
{
    size_t a = name.find('/');
    size_t b = name.find('/', a + 1);
    *cs = name.substr(0, a);
    *size = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    *alloc = b == std::string::npos ? "-" : name.substr(b + 1 + strlen("alloc:"));
}

void print_summary(const SummaryReporter &rep)
{
    printf("\nMedians (real time, one thread):\n\n");
    printf("| case | size | alloc | ms/frame | ns/pixel | floor ms | x byte floor | x float floor | faults |\n");
    printf("|---|---|---|---:|---:|---:|---:|---:|---:|\n");
    std::map<std::string, std::map<std::string, double>> ms; /* case/alloc -> size -> ms */
    /* in registration order (by size, then allocator, then case), whatever
     * order the repetitions ran in */
    auto rows = rep.medians;
    std::stable_sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) {
        std::string xc, xs, xa, yc, ys, ya;
        split_name(x.first, &xc, &xs, &xa);
        split_name(y.first, &yc, &ys, &ya);
        return std::tie(xs, xa, xc) < std::tie(ys, ya, yc);
    });
    for (auto &m : rows) {
        std::string cs, size, alloc;
        split_name(m.first, &cs, &size, &alloc);
        auto get = [&](const char *k) { return m.second.count(k) ? m.second.at(k) : -1.0; };
        printf("| %s | %s | %s | %.2f | %.2f | %.3f | %.2f |", cs.c_str(), size.c_str(), alloc.c_str(),
               get("ms_per_frame"), get("ns_per_px"), get("floor_ms"), get("x_floor"));
        if (get("x_float_floor") >= 0)
            printf(" %.2f |", get("x_float_floor"));
        else
            printf(" |");
        printf(" %.0f |\n", get("faults"));
        ms[cs + "|" + alloc][size] = get("ms_per_frame");
    }
    /* each case of the second build against the same case of the first */
    bool header = false;
    for (auto &m : rows) {
        std::string cs, size, alloc;
        split_name(m.first, &cs, &size, &alloc);
        size_t k = cs.size() >= strlen(kAgainst) ? cs.size() - strlen(kAgainst) : std::string::npos;
        if (k == std::string::npos || cs.compare(k, std::string::npos, kAgainst) != 0) continue;
        auto first = ms.find(cs.substr(0, k) + "|" + alloc);
        if (first == ms.end() || !first->second.count(size)) continue;
        if (!header) printf("\n| case | size | alloc | --plugin ms | --against ms | --plugin / --against |\n|---|---|---|---:|---:|---:|\n");
        header = true;
        double a = first->second[size], b = ms[cs + "|" + alloc][size];
        printf("| %s | %s | %s | %.2f | %.2f | %.3f |\n", cs.substr(0, k).c_str(), size.c_str(), alloc.c_str(), a, b, a / b);
    }
    printf("\n| case | alloc | 4K / 1080p |\n|---|---|---:|\n");
    for (auto &kv : ms) {
        if (!kv.second.count("1080p") || !kv.second.count("4K")) continue;
        size_t bar = kv.first.find('|');
        printf("| %s | %s | %.2f |\n", kv.first.substr(0, bar).c_str(), kv.first.substr(bar + 1).c_str(),
               kv.second["4K"] / kv.second["1080p"]);
    }
}

/* Loads the plug-in at path with its blur entry and its parameter
 * block's defaults, which must be a Cast; false after a message. */
bool load_plug(const std::string &path, Plug *p, std::vector<unsigned char> *defaults)
{
    std::string err;
    if (!host_load(path.c_str(), &p->host, &err)) {
        fprintf(stderr, "chromasieve_bench: %s\n", err.c_str());
        return false;
    }
    p->blur = (BlurFn)host_symbol(&p->host, "gaussianBlur");
    if (!p->blur) {
        fprintf(stderr, "chromasieve_bench: %s exports no gaussianBlur\n", path.c_str());
        return false;
    }
    *defaults = host_defaults(&p->host);
    if (defaults->size() != sizeof(Cast)) {
        fprintf(stderr, "chromasieve_bench: %s has %zu parameter bytes, not %zu\n", path.c_str(),
                defaults->size(), sizeof(Cast));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string plugin = CHROMASIEVE_PLUGIN;
    std::string alloc = "both";
    std::string against;
    /* our defaults first, so that the same flags given by the user win;
     * the repetitions of all cases run in random order, so that a spell of
     * other work on the machine spreads over many cases instead of
     * spoiling the median of one */
    std::vector<char *> args = {argv[0], (char *)"--benchmark_repetitions=5",
                                (char *)"--benchmark_report_aggregates_only=true",
                                (char *)"--benchmark_enable_random_interleaving=true",
                                (char *)"--benchmark_min_time=0.3"};
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--plugin=", 9) == 0)
            plugin = argv[i] + 9;
        else if (strncmp(argv[i], "--against=", 10) == 0)
            against = argv[i] + 10;
        else if (strncmp(argv[i], "--alloc=", 8) == 0)
            alloc = argv[i] + 8;
        else
            args.push_back(argv[i]);
    }
    if (alloc != "fresh" && alloc != "recycled" && alloc != "both") {
        fprintf(stderr, "chromasieve_bench: --alloc takes fresh, recycled or both, not '%s'\n",
                alloc.c_str());
        return 1;
    }
    /* Every block of a megabyte or more is a mapping of its own, released
     * when freed: without this, glibc moves its threshold up to the largest
     * block freed so far (at most 32 MiB), so that a 1080p float frame
     * (31.6 MiB) would come from the heap, with or without fresh pages
     * depending on what was freed before, while a 4K one never could. */
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    int nargs = (int)args.size();
    benchmark::Initialize(&nargs, args.data());
    if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;

    std::vector<unsigned char> block;
    if (!load_plug(plugin, &g_plug, &block)) return 1;
    if (!against.empty()) {
        std::vector<unsigned char> other;
        if (!load_plug(against, &g_against, &other)) return 1;
        if (other != block) {
            fprintf(stderr, "chromasieve_bench: %s and %s have different parameter defaults\n",
                    plugin.c_str(), against.c_str());
            return 1;
        }
    }
    memcpy(&g_defaults, block.data(), sizeof g_defaults);
    set_tristate(g_defaults.talk, 0);

    printf("plug-in: %s\n", plugin.c_str());
    if (!against.empty()) printf("against (cases named *%s): %s\n", kAgainst, against.c_str());
    for (int s = 0; s < kNumSizes; s++) {
        make_frames(s);
        printf("floor %s (memcpy input to output from cold caches, median of %d): byte frame %.3f ms, "
               "float frame %.3f ms; byte frame back to back (cache-warm) %.3f ms\n",
               kSizes[s].name, kFloorRuns, g_frames[s].floor_bytes_ms, g_frames[s].floor_floats_ms,
               g_frames[s].warm_bytes_ms);
    }
    fflush(stdout);

    register_cases(alloc != "recycled", alloc != "fresh");
    SummaryReporter rep(isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular
                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_summary(rep);
    benchmark::Shutdown();
    host_unload(&g_plug.host);
    if (g_against.blur) host_unload(&g_against.host);
    return 0;
}
