#include "mapped_parts.h"

#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

bool map_part(int fd, long long at, size_t n, MappedPart *m)
{
    *m = MappedPart();
    struct stat st;
    if (fd < 0 || at < 0 || n == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < at ||
        (unsigned long long)(st.st_size - at) < n)
        return false;
    long long page = sysconf(_SC_PAGESIZE);
    long long base = at / page * page;
    size_t len = (size_t)(at - base) + n;
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, (off_t)base);
    if (p == MAP_FAILED) return false;
    m->map = (unsigned char *)p, m->len = len, m->skip = (size_t)(at - base);
    return true;
}

void unmap_part(MappedPart *m)
{
    if (m->map) munmap(m->map, m->len);
    *m = MappedPart();
}

/* The watch, read by the signal handler: the address ranges watched and
 * which of them lost a page. */
static std::atomic<uintptr_t> watched_lo[2], watched_hi[2];
static std::atomic<int> lost{-1};
static uintptr_t page_size;

static void on_bus_error(int sig, siginfo_t *info, void *)
{
    uintptr_t a = (uintptr_t)info->si_addr;
    /* a fault's address, not a signal someone sent */
    for (int k = 0; info->si_code > 0 && k < 2; k++) {
        if (a < watched_lo[k].load() || a >= watched_hi[k].load()) continue;
        /* zeros in place of the page, and the instruction runs again */
        void *page = (void *)(a & ~(page_size - 1));
        if (mmap(page, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            break;
        int none = -1;
        lost.compare_exchange_strong(none, k);
        return;
    }
    /* not a watched page: the fault, met again when the instruction
     * runs again, or the signal sent, raised again, ends the process */
    signal(sig, SIG_DFL);
    if (info->si_code <= 0) raise(sig);
}

void watch_parts(const MappedPart *a, const MappedPart *b)
{
    const MappedPart *parts[2] = {a, b};
    bool any = false;
    for (const MappedPart *m : parts) any = any || (m && m->map);
    lost = -1;
    for (int k = 0; k < 2; k++) watched_lo[k] = 0, watched_hi[k] = 0;
    if (!any) return;
    static std::once_flag installed;
    std::call_once(installed, [] {
        page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
        struct sigaction act = {};
        act.sa_sigaction = on_bus_error;
        act.sa_flags = SA_SIGINFO;
        sigemptyset(&act.sa_mask);
        sigaction(SIGBUS, &act, nullptr);
    });
    for (int k = 0; k < 2; k++)
        if (parts[k] && parts[k]->map) {
            watched_lo[k] = (uintptr_t)parts[k]->map;
            watched_hi[k] = (uintptr_t)parts[k]->map + parts[k]->len;
        }
}

int lost_part()
{
    for (int k = 0; k < 2; k++) watched_lo[k] = 0, watched_hi[k] = 0;
    return lost.exchange(-1);
}
