/* Frame memory and the run's budget (memory_budget.h). */
#include "memory_budget.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cgroups.h"
#include "key_frame.h"
#include "refine.h"
#include "settings/settings.h"

static const size_t MiB = (size_t)1 << 20;

/* A process keying frames, the image library loaded, before its first
 * frame: some 132 MiB of peak resident size, 83 MiB of it the libraries'
 * pages mapped from their files (the same pages in every process), the
 * rest its own. Counted with room. */
static const size_t base_shared = 88 * MiB, base_own = 56 * MiB;

/* The plug-in obtains its frame buffers whole (a work image, the
 * composite on the byte path, the blur's image: 16 bytes a pixel each)
 * but keys a frame row by row, the rows in flight (a few: its filters
 * reach two rows and the edge softening at most five) at the start of
 * its work image; the rest of them is address space it does not touch. */
static const size_t plugin_rows = 64;

static size_t depth_bytes(Depth d)
{
    return d == DEPTH_16 || d == DEPTH_HALF ? 2 : d == DEPTH_FLOAT ? 4 : 1;
}

/* Reading a file into a picture of `e`-byte values: the decoder's copy of
 * the image as stored (some keep all of it) and, unless the file is RGBA
 * as it is, the channels converted before they are spread to RGBA. */
static size_t reading(const ImageHeader &h, size_t n, size_t e)
{
    size_t stored = n * h.channels * depth_bytes(h.depth);
    bool direct = h.channels == 4 && h.alpha == 3;
    return stored + (direct ? 0 : n * h.channels * e);
}

/* A frame of sx by sy pixels on the float path or not: `fg` and `bg` the
 * files' headers (null for a raw frame, or no background file); `pictures`
 * the frame-sized pictures the process keeps (foreground, background,
 * result; for a stream the background alone: its frames are in the
 * stream's buffers), and the clean plate beside them when there is one.
 * `piped`: the frame before's result is written meanwhile
 * (frame_pipe.h), its picture held and its encoding at work beside this
 * frame's reading and keying. */
static FrameNeed need_of(const KeySetup &s, int sx, int sy, bool isfloat, const ImageHeader *fg,
                         const ImageHeader *bg, int pictures, bool piped = false)
{
    size_t n = (size_t)sx * sy, e = isfloat ? 4 : 1, picture = 4 * n * e;
    size_t held = pictures * picture;
    /* the clean plate, read once and held on the frames' path */
    if (!s.plate.empty()) held += picture;
    /* --temporal: the steadied frame, and a sequence's neighbours held
     * (a stream's are in its buffers, copied where they are converted) */
    if (s.temporal) {
        size_t neighbours = fg ? 2 * (size_t)s.temporal_with.reach
                               : s.colour_space != COLOUR_SPACE_SRGB ? 2 * (size_t)s.temporal_with.reach + 1 : 0;
        held += (1 + neighbours) * picture + steady_memory(sx, sy);
    }
    size_t read = std::max(fg ? reading(*fg, n, e) : 0, bg ? reading(*bg, n, e) : 0);
    /* a stream's background still, read once, whatever its file holds:
     * counted as four float channels, converted */
    if (!fg && !s.background.empty()) read = 4 * n * 4 + 4 * n * e;
    size_t buffers = isfloat ? 2 : 3; /* on the float path the composite is the result itself */
    size_t plugin_whole = buffers * 16 * n, plugin_touched = buffers * 16 * (size_t)sx * std::min((size_t)sy, plugin_rows);
    size_t refine = s.refine ? refine_memory(s.refine_with, sx, sy) : 0;
    /* the result converted to the depth it is stored at, and a format
     * that is written into memory first holds the file too */
    size_t write = fg ? 2 * 4 * n * depth_bytes(result_depth(s, fg->depth)) : 0;

    if (piped) held += picture;
    size_t working = piped ? std::max({read, plugin_touched, refine}) + write : std::max({read, plugin_touched, refine, write});
    size_t reserved = piped ? std::max({read, plugin_whole, refine}) + write : std::max({read, plugin_whole, refine, write});

    /* and a sixteenth more for what the allocator keeps around them */
    size_t frame = held + working;
    FrameNeed need;
    need.sx = sx, need.sy = sy;
    need.own = base_own + frame + frame / 16;
    need.resident = base_shared + need.own;
    need.address = held + reserved;
    return need;
}

bool frame_need(const KeySetup &s, int frame, FrameNeed *need, std::string *err)
{
    std::string fgname = frame_path(s.foreground, frame);
    ImageHeader fg, bg;
    if (!image_header(fgname, &fg, err)) return false;
    bool has_bg = !s.background.empty();
    if (has_bg && !image_header(frame_path(s.background, frame), &bg, err)) return false;
    bool isfloat = foreground_path(s) == PATH_FLOATS || fg.floats;
    *need = need_of(s, fg.sx, fg.sy, isfloat, &fg, has_bg ? &bg : nullptr, has_bg ? 3 : 2, true);
    need->what = fgname;
    return true;
}

int stream_input_buffers(const KeySetup &s, int jobs)
{
    return (jobs > 1 ? 2 * jobs : 2) + (s.temporal ? 2 * s.temporal_with.reach : 0);
}

/* What a raw stream takes with `jobs` processes keying it: resident, the
 * buffers and each process; address space, the buffers and one process's
 * work. */
static FrameNeed stream_need(const KeySetup &s, int jobs)
{
    FrameNeed one = need_of(s, s.rw, s.rh, s.rawfloat, nullptr, nullptr, s.background.empty() ? 0 : 1);
    /* in and out, and a background stream's frame beside each one in */
    size_t nin = (size_t)stream_input_buffers(s, jobs), nout = jobs > 1 ? 2 * (size_t)jobs : 2;
    size_t buffers = (nout + nin * (!stream_background(s) ? 1 : 2)) * stream_frame_bytes(s);
    FrameNeed need = one;
    need.what = "a raw frame";
    need.own = buffers + jobs * one.own;
    need.resident = base_shared + need.own;
    need.address = buffers + one.address;
    return need;
}

int stream_jobs(const KeySetup &s, const MemoryBudget &b, int jobs, std::string *note, std::string *err)
{
    *err = over_budget(b, stream_need(s, 1));
    if (!err->empty()) return 0;
    int fit = jobs;
    while (fit > 1 && !over_budget(b, stream_need(s, fit)).empty()) fit--;
    if (fit < jobs) {
        /* each worker's part: its process and its four frames */
        FrameNeed each = stream_need(s, 1);
        each.resident = base_shared + each.own;
        *note = fewer_at_once(b, fit, jobs, each);
    }
    return fit;
}

bool budget_holds(const MemoryBudget &b, size_t own) { return own + base_shared <= b.total; }

/* ---- what the system leaves ------------------------------------------- */

/* A number from a file of one ("max" or nothing: none), or 0. */
static unsigned long long number_in(const std::string &path)
{
    std::ifstream f(path);
    unsigned long long v = 0;
    return f >> v ? v : 0;
}

/* A field of a memory.stat file, or 0. */
static unsigned long long stat_field(const std::string &path, const std::string &name)
{
    std::ifstream f(path);
    std::string key;
    unsigned long long v;
    while (f >> key >> v)
        if (key == name) return v;
    return 0;
}

/* The room a group's memory limit leaves (its limit less what its
 * processes use, the page cache not counted: it gives way), or 0 when it
 * sets none. */
static unsigned long long group_room(const CgroupFolder &g)
{
    unsigned long long limit, used, cache;
    if (g.v2) {
        limit = number_in(g.path + "/memory.max");
        used = number_in(g.path + "/memory.current");
        cache = stat_field(g.path + "/memory.stat", "file");
    } else {
        limit = number_in(g.path + "/memory.limit_in_bytes");
        /* v1 says "no limit" with a number near 2^63 */
        if (limit >= (1ull << 60)) limit = 0;
        used = number_in(g.path + "/memory.usage_in_bytes");
        cache = stat_field(g.path + "/memory.stat", "total_cache");
    }
    if (!limit) return 0;
    used = used > cache ? used - cache : 0;
    return limit > used ? limit - used : 1;
}

/* MemAvailable, or less where a cgroup leaves less; 0 when neither can
 * be read. */
static unsigned long long available()
{
    std::ifstream f("/proc/meminfo");
    std::string line;
    unsigned long long avail = 0;
    while (std::getline(f, line))
        if (line.compare(0, 13, "MemAvailable:") == 0) avail = strtoull(line.c_str() + 13, nullptr, 10) * 1024;
    for (const CgroupFolder &g : cgroup_folders("memory")) {
        unsigned long long room = group_room(g);
        if (room && (room < avail || !avail)) avail = room;
    }
    return avail;
}

MemoryBudget memory_budget(size_t asked)
{
    MemoryBudget b;
    b.asked = asked != 0;
    /* memory that cannot be known (no /proc) sets no budget: a frame then
     * fails only as its allocations do */
    unsigned long long avail = asked ? 0 : available();
    b.total = asked ? asked : avail ? (size_t)(avail / 8 * 7) : SIZE_MAX;
    struct rlimit r;
    if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY) b.address_space = (size_t)r.rlim_cur;
    return b;
}

/* The address space this process takes now (VmSize), or 0. */
static size_t address_space_used()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 7, "VmSize:") == 0) return (size_t)strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    return 0;
}

/* ---- what is said -------------------------------------------------------- */

std::string bytes_text(size_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = (double)bytes;
    int u = -1;
    while (v >= 1024 && u < 3) v /= 1024, u++;
    char buf[32];
    snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

static std::string budget_text(const MemoryBudget &b)
{
    return "the memory budget of " + bytes_text(b.total) +
           (b.asked ? " (set by --memory)" : " (the memory available less an eighth; --memory sets it)");
}

static std::string frame_text(const FrameNeed &need)
{
    return need.what + " (" + std::to_string(need.sx) + "x" + std::to_string(need.sy) + ")";
}

std::string over_budget(const MemoryBudget &b, const FrameNeed &need)
{
    if (need.resident > b.total)
        return frame_text(need) + " needs about " + bytes_text(need.resident) + " of memory to key, more than " +
               budget_text(b);
    if (b.address_space) {
        size_t used = address_space_used();
        size_t left = b.address_space > used ? b.address_space - used : 0;
        if (need.address > left)
            return frame_text(need) + " needs about " + bytes_text(need.address) +
                   " of address space to key, more than the " + bytes_text(left) +
                   " a process has left under its limit (ulimit -v)";
    }
    return "";
}

std::string fewer_at_once(const MemoryBudget &b, int at_once, int jobs, const FrameNeed &need)
{
    return "keying " + std::to_string(at_once) + (at_once == 1 ? " frame" : " frames") + " at once, not " +
           std::to_string(jobs) + ": each needs about " + bytes_text(need.resident) + " of memory (" +
           bytes_text(base_shared) + " of it the libraries they share), and " +
           budget_text(b) + " holds " + std::to_string(at_once);
}
