/*
 * Hands out and takes back blocks while logging requests in one array and live blocks in another.
 * A run goes from begin, through the code under test, to end. The log stays readable until the
 * next begin resets its count.
 */
#include "fuzz_alloc.h"

#include <stdio.h>
#include <stdlib.h>

static FuzzRequest requests[FUZZ_MAX_REQUESTS];
static int nrequests;
static int failat;
static void *live[FUZZ_MAX_REQUESTS];
static int nlive;

void fuzz_fail(const char *what)
{
    fprintf(stderr, "fuzz property broken: %s\n", what);
    fflush(stderr);
    abort();
}

extern "C" void *mallocN(int len, const char *label)
{
    if (nrequests == FUZZ_MAX_REQUESTS) fuzz_fail("more allocator requests than one frame can need");
    int n = nrequests++;
    // With failat 2, the request at index 1 fails; 0 matches none.
    bool fail = len < 0 || n + 1 == failat;
    requests[n] = {len, label, fail};
    if (fail) return NULL;
    /* exactly len bytes: no slack for an overrun to hide in */
    void *p = malloc((size_t)len);
    if (!p) return NULL;
    // Stays in bounds: begin resets nrequests only when nlive is 0.
    live[nlive++] = p;
    return p;
}

extern "C" void freeN(void *block)
{
    for (int i = 0; i < nlive; i++) {
        if (live[i] == block) {
            // The last entry fills the gap, keeping live blocks contiguous.
            live[i] = live[--nlive];
            free(block);
            return;
        }
    }
    fuzz_fail("freeN of a block mallocN never handed out (or freed twice)");
}

void fuzz_alloc_begin(int fail_at)
{
    if (nlive) fuzz_fail("blocks still live from the previous run");
    nrequests = 0;
    failat = fail_at;
}

int fuzz_alloc_count(void) { return nrequests; }

const FuzzRequest *fuzz_alloc_request(int i) { return &requests[i]; }

int fuzz_alloc_outstanding(void) { return nlive; }

void fuzz_alloc_end(void)
{
    if (nlive) fuzz_fail("a block from mallocN was not released before the call returned");
}
