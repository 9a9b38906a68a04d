/* The allocator the effect's frame routine asks for its frame-sized
 * buffers. In the editor it comes from the host executable; inside a
 * frei0r plug-in it is the C library's, which is thread-safe, so several
 * instances may render at once. Hidden, like everything but the f0r_*
 * entry points, so it never meets a host's own symbols. */
#include <stdlib.h>

#include "plugin.h"

extern "C" void *mallocN(int len, const char *label)
{
    (void)label;
    if (len < 0) return nullptr;
    return malloc(len > 0 ? (size_t)len : 1);
}

extern "C" void freeN(void *block) { free(block); }
