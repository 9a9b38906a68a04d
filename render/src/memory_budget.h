/* Memory: what keying a frame takes, estimated from the files' headers
 * before any pixel is decoded, and how much the run may take at once.
 *
 * A frame's estimate is the peak resident size of the process keying it:
 * the process itself with the image library loaded, the pictures it keeps
 * from frame to frame (foreground, background, result, a clean plate),
 * and the largest of what comes and goes while it works (the decoder's
 * copy of a file and its conversion to RGBA, the plug-in's frame buffers,
 * the --refine planes, the result converted for its file). It is an
 * upper bound: each part is counted at its largest. */
#ifndef CHROMASIEVE_RENDER_MEMORY_BUDGET_H
#define CHROMASIEVE_RENDER_MEMORY_BUDGET_H

#include <stddef.h>

#include <string>

#include "images/images.h"
#include "key_setup.h"

/* What the run may use. */
struct MemoryBudget {
    size_t total = 0;          /* every frame in flight together */
    bool asked = false;        /* set by --memory, else the memory available */
    size_t address_space = 0;  /* one process's address-space limit (ulimit -v), 0 for none */
};

/* The budget: `asked` bytes when not 0 (--memory), else the memory
 * available (MemAvailable of /proc/meminfo, or less where a cgroup memory
 * limit of this process's group or one above it leaves less room) less
 * an eighth of it, kept back for the page cache that the frames written
 * fill, for the kernel and for the other programs running. When none of
 * that can be read, no budget (SIZE_MAX). */
MemoryBudget memory_budget(size_t asked);

/* What keying one frame takes. */
struct FrameNeed {
    int sx = 0, sy = 0;
    std::string what;   /* the frame's foreground, for messages */
    size_t resident = 0; /* the peak resident size of the process keying it */
    size_t own = 0;      /* the part of it no other process shares (all but the libraries' pages) */
    size_t address = 0;  /* the address space it takes beyond the process's own */
};

/* What frame `frame` of a file run takes, from its files' headers, keyed
 * while the frame before is written (frame_pipe.h). False, with *err,
 * when a header cannot be read: the frame's reading then says why in its
 * own words. */
bool frame_need(const KeySetup &s, int frame, FrameNeed *need, std::string *err);

/* How many worker processes a raw stream may have within the budget, at
 * most `jobs` (1: the command keys the frames itself). The stream takes
 * its frame buffers (two in and two out per worker, or for the command
 * alone, and a background stream's frame beside each one in), which every
 * worker maps, and each process keying them.
 * When fewer than `jobs` fit, *note is the one line that says so; 0, with
 * *err, when not even one does. */
int stream_jobs(const KeySetup &s, const MemoryBudget &b, int jobs, std::string *note, std::string *err);

/* The input buffers a stream keyed by `jobs` processes holds: two for
 * each worker (or for the command alone), and with --temporal the
 * neighbours on each side of the frames in flight. */
int stream_input_buffers(const KeySetup &s, int jobs);

/* Whether frames whose own parts sum to `own` fit the budget together
 * (the libraries' pages they share counted once). */
bool budget_holds(const MemoryBudget &b, size_t own);

/* Why a frame cannot be keyed within the budget (it needs more than all
 * of it, or more address space than a process has left), or empty when
 * it can. */
std::string over_budget(const MemoryBudget &b, const FrameNeed &need);

/* The one line said when the budget runs fewer frames at once than the
 * jobs asked for. */
std::string fewer_at_once(const MemoryBudget &b, int at_once, int jobs, const FrameNeed &need);

/* An amount of memory for people: "512 MiB", "4.5 GiB". */
std::string bytes_text(size_t bytes);

#endif
