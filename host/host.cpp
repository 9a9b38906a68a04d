#include "host.h"
#include "defaults.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

/* ---- allocator ----------------------------------------------------------- */

namespace {
struct AllocState {
    std::mutex lock;
    /* the requests since the last alloc_reset, the first kLogMax of them:
     * what the tests look at, while a process rendering frame after frame
     * for days keeps its memory flat */
    std::vector<AllocRequest> log;
    long long requests = 0; /* since the last alloc_reset, all of them */
    long long refused = 0;  /* requests answered with null, since the start */
    std::unordered_map<void *, int> live; /* handed-out block -> its length */
    long long fail_nth = 0;
    std::string fail_label;
    /* Recycling: released frame-sized blocks kept for the next request of
     * the same length, as an editor's allocator keeps its frame buffers. */
    bool recycle = false;
    std::vector<std::pair<int, void *>> spare;
};

const size_t kLogMax = 4096;

/* Blocks of a megabyte and more are frame-sized; smaller ones (kernels)
 * always go straight back to malloc. */
const int kRecycleMin = 1 << 20;
/* A frame call holds at most four frame-sized blocks at once; keep twice that. */
const size_t kSpareMax = 8;

void *take_spare(AllocState &s, int len)
{
    for (size_t i = 0; i < s.spare.size(); i++) {
        if (s.spare[i].first == len) {
            void *p = s.spare[i].second;
            s.spare.erase(s.spare.begin() + (long)i);
            return p;
        }
    }
    return nullptr;
}

void free_spares(AllocState &s)
{
    for (auto &b : s.spare) free(b.second);
    s.spare.clear();
}

AllocState &alloc_state()
{
    static AllocState s;
    return s;
}
}  // namespace

/* Called from the plug-in's C code: nothing may be thrown through it, so
 * running out of memory for the bookkeeping refuses the request. */
extern "C" void *mallocN(int len, const char *label)
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    void *p = nullptr;
    try {
        s.requests++;
        bool fail = len < 0 || (s.fail_nth > 0 && s.requests == s.fail_nth) ||
                    (!s.fail_label.empty() && label && s.fail_label == label);
        if (s.log.size() < kLogMax) s.log.push_back({len, label ? label : "", fail});
        if (!fail) {
            p = s.recycle && len >= kRecycleMin ? take_spare(s, len) : nullptr;
            if (!p) p = malloc(len > 0 ? (size_t)len : 1);
            if (p) s.live[p] = len;
        }
    } catch (const std::bad_alloc &) {
        free(p);
        p = nullptr;
    }
    if (!p) s.refused++;
    return p;
}

extern "C" void freeN(void *block)
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!block) return;
    auto it = s.live.find(block);
    if (it == s.live.end()) {
        fprintf(stderr, "host: freeN of a block it never handed out (%p)\n", block);
        abort();
    }
    int len = it->second;
    s.live.erase(it);
    if (!s.recycle || len < kRecycleMin) {
        free(block);
        return;
    }
    /* keep the newest blocks: after a change of frame size the old size goes */
    if (s.spare.size() == kSpareMax) {
        free(s.spare.front().second);
        s.spare.erase(s.spare.begin());
    }
    s.spare.push_back({len, block});
}

void alloc_set_recycling(bool on)
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.recycle = on;
    if (!on) free_spares(s);
}

void alloc_reset()
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.log.clear();
    s.log.shrink_to_fit();
    s.requests = 0;
    s.fail_nth = 0;
    s.fail_label.clear();
}

const std::vector<AllocRequest> &alloc_log() { return alloc_state().log; }

long long alloc_requests()
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.requests;
}

long long alloc_refusals()
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.refused;
}

long alloc_outstanding()
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    return (long)s.live.size();
}

void alloc_fail_nth(int k)
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.fail_nth = k > 0 ? s.requests + k : 0;
}

void alloc_fail_label(const std::string &label)
{
    AllocState &s = alloc_state();
    std::lock_guard<std::mutex> g(s.lock);
    s.fail_label = label;
}

/* ---- loading -------------------------------------------------------------- */

bool host_load(const char *path, HostPlugin *plug, std::string *err)
{
    *plug = HostPlugin{};
    plug->path = path;
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        *err = std::string("cannot load plug-in ") + path + ": " + (why ? why : "unknown error");
        return false;
    }
    auto need = [&](const char *sym) -> void * {
        void *p = dlsym(h, sym);
        if (!p) *err = std::string(path) + ": not a sequence plug-in: missing symbol '" + sym + "'";
        return p;
    };
    auto getversion = (GetVersionFn)need("plugin_seq_getversion");
    auto getinfo = getversion ? (GetInfoFn)need("plugin_getinfo") : nullptr;
    if (!getinfo) {
        dlclose(h);
        return false;
    }
    plug->version = getversion();
    if (plug->version != PLUGIN_SEQ_VERSION) {
        *err = std::string(path) + ": plug-in interface version " + std::to_string(plug->version) +
               ", this host needs " + std::to_string(PLUGIN_SEQ_VERSION);
        dlclose(h);
        return false;
    }
    getinfo(&plug->info);
    const char *missing = !plug->info.seq_doit ? "seq_doit"
                          : !plug->info.varstr ? "varstr"
                          : !plug->info.cfra   ? "cfra"
                          : !plug->info.name   ? "name"
                                               : nullptr;
    if (missing || plug->info.nvars < 0 || plug->info.nvars > 256) {
        *err = std::string(path) + ": registration record lacks '" +
               (missing ? missing : "nvars") + "'";
        dlclose(h);
        return false;
    }
    plug->handle = h;
    return true;
}

void host_unload(HostPlugin *plug)
{
    if (plug->handle) dlclose(plug->handle);
    *plug = HostPlugin{};
}

void *host_symbol(const HostPlugin *plug, const char *sym)
{
    return plug->handle ? dlsym(plug->handle, sym) : nullptr;
}

std::vector<unsigned char> host_defaults(const HostPlugin *plug)
{
    std::vector<unsigned char> block((size_t)plug->info.nvars * 4, 0);
    cast_defaults(plug->info.varstr, plug->info.nvars, block.data());
    return block;
}

void host_render(const HostPlugin *plug, void *cast, float frame, int sx, int sy, ImBuf *ibuf1,
                 ImBuf *ibuf2, ImBuf *out)
{
    *plug->info.cfra = frame;
    plug->info.seq_doit(cast, 1.0f, 1.0f, sx, sy, ibuf1, ibuf2, out, nullptr);
}

std::string host_capture_fn(void (*fn)(void *), void *arg)
{
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = tmp ? dup(1) : -1;
    if (saved < 0) {
        if (tmp) fclose(tmp);
        fn(arg);
        return std::string();
    }
    dup2(fileno(tmp), 1);
    fn(arg);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    fclose(tmp);
    return text;
}
