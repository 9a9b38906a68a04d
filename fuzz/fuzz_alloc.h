/* The host allocator as the fuzzers provide it: every block is exactly the
 * size asked for, so AddressSanitizer reports a read or write one byte past
 * it; one request of a run can be made to fail; every request is logged so
 * a target can check what was asked for and that all of it came back. */
#ifndef CHROMASIEVE_FUZZ_ALLOC_H
#define CHROMASIEVE_FUZZ_ALLOC_H

#include "plugin.h"

#define FUZZ_MAX_REQUESTS 32

typedef struct FuzzRequest {
    int len;
    const char *label;
    int failed;
} FuzzRequest;

/* Starts a run: forgets the log; fail_at is the 1-based request to fail,
 * 0 fails none. Blocks still live from an earlier run abort the process. */
void fuzz_alloc_begin(int fail_at);
int fuzz_alloc_count(void);
const FuzzRequest *fuzz_alloc_request(int i);
int fuzz_alloc_outstanding(void);

/* Ends the run: aborts with a message unless every block came back. */
void fuzz_alloc_end(void);

/* Stops the fuzzer with a message: a broken property is a finding. */
[[noreturn]] void fuzz_fail(const char *what);

#endif
