/* Stand-in host: loads a sequence-effect plug-in the way the editor does,
 * builds parameter blocks from its table, renders frames, and owns the
 * allocator the plug-in calls (mallocN/freeN, exported from the
 * executable) with bookkeeping for tests. */
#ifndef CHROMASIEVE_HOST_H
#define CHROMASIEVE_HOST_H

#include <string>
#include <vector>

#include "plugin.h"

struct HostPlugin {
    std::string path;
    void *handle = nullptr;
    int version = 0;
    PluginInfo info{};
};

/* Loads the plug-in file; on failure returns false and says why in *err,
 * naming the file and, where one is missing, the symbol. */
bool host_load(const char *path, HostPlugin *plug, std::string *err);
void host_unload(HostPlugin *plug);

/* Address of an exported symbol of the loaded plug-in, or null. */
void *host_symbol(const HostPlugin *plug, const char *sym);

/* A parameter block of nvars 4-byte slots holding the table's defaults
 * (cast_defaults, defaults.h). */
std::vector<unsigned char> host_defaults(const HostPlugin *plug);

/* Sets the frame number and renders one frame. */
void host_render(const HostPlugin *plug, void *cast, float frame, int sx, int sy, ImBuf *ibuf1,
                 ImBuf *ibuf2, ImBuf *out);

/* Runs fn with file descriptor 1 redirected and returns what it printed. */
template <class Fn> std::string host_capture(Fn fn);
std::string host_capture_fn(void (*fn)(void *), void *arg);
template <class Fn> std::string host_capture(Fn fn)
{
    return host_capture_fn([](void *a) { (*static_cast<Fn *>(a))(); }, &fn);
}

/* ---- allocator bookkeeping ---- */
struct AllocRequest {
    int len;
    std::string label;
    bool failed;
};

/* Forgets the log and the failure settings; live blocks stay counted. */
void alloc_reset();
/* The requests since the last alloc_reset, in order: the first 4096 of
 * them (a frame makes a handful), so that a host rendering without end
 * keeps its memory flat; alloc_requests counts them all. */
const std::vector<AllocRequest> &alloc_log();
long long alloc_requests();
/* The requests refused (answered with null) since the process started,
 * whatever the reason: a host that finds this grown across a frame knows
 * the plug-in could not render it, although the plug-in went on. */
long long alloc_refusals();
long alloc_outstanding();
/* Fail the k-th request from now (1-based; 0 fails none). */
void alloc_fail_nth(int k);
/* Fail every request with this label ("" fails none). */
void alloc_fail_label(const std::string &label);
/* Off by default. When on, a released block of a megabyte or more is kept
 * and handed out again for the next request of the same length, so frame
 * after frame reuses pages already mapped; the log, the outstanding count
 * and failure injection stay exact. Turning it off releases the kept
 * blocks. */
void alloc_set_recycling(bool on);

#endif
