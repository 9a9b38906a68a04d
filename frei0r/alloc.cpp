/* The allocator the effect's frame routine asks for its buffers. In the
 * editor it comes from the host executable; inside a frei0r plug-in it is
 * the C library's (thread-safe, so several instances may render at once),
 * with the frame-sized blocks of the instance rendering on this thread
 * kept for its next frame. Hidden, like everything but the f0r_* entry
 * points, so it never meets a host's own symbols. */
#include "alloc.h"

#include <stdlib.h>

#include <new>

#include "plugin.h"

namespace {
/* Smaller blocks (blur kernels) always go straight back to the library. */
const int kFrameSized = 1 << 20;
/* A frame call holds at most four frame-sized blocks at once. */
const int kKept = 4, kOut = 8;

struct Block {
    void *p;
    int len;
};
} // namespace

struct FrameBlocks {
    Block kept[kKept]; /* released, waiting for a request of the same length */
    int nkept = 0;
    Block out[kOut];   /* handed out during this frame */
    int nout = 0;
};

static thread_local FrameBlocks *current = nullptr;

FrameBlocks *blocks_new() { return new (std::nothrow) FrameBlocks; }

void blocks_free(FrameBlocks *b)
{
    if (!b) return;
    for (int i = 0; i < b->nkept; i++) free(b->kept[i].p);
    for (int i = 0; i < b->nout; i++) free(b->out[i].p);
    delete b;
}

void blocks_enter(FrameBlocks *b) { current = b; }

extern "C" void *mallocN(int len, const char *label)
{
    (void)label;
    if (len < 0) return nullptr;
    FrameBlocks *b = current;
    if (!b || len < kFrameSized || b->nout == kOut) return malloc(len > 0 ? (size_t)len : 1);
    void *p = nullptr;
    for (int i = 0; i < b->nkept && !p; i++)
        if (b->kept[i].len == len) {
            p = b->kept[i].p;
            b->kept[i] = b->kept[--b->nkept];
        }
    if (!p) p = malloc((size_t)len);
    if (p) b->out[b->nout++] = {p, len};
    return p;
}

extern "C" void freeN(void *block)
{
    FrameBlocks *b = current;
    if (!block) return;
    for (int i = 0; b && i < b->nout; i++) {
        if (b->out[i].p != block) continue;
        Block k = b->out[i];
        b->out[i] = b->out[--b->nout];
        /* keep the newest: after a change of size the old blocks go */
        if (b->nkept == kKept) {
            free(b->kept[0].p);
            b->kept[0] = b->kept[--b->nkept];
        }
        b->kept[b->nkept++] = k;
        return;
    }
    free(block);
}
