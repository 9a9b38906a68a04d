/* The CPUs this process may use: affinity mask and cgroup CPU quota. */
#include "cpus.h"

#include <math.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cgroups.h"

/* The CPUs a group's own quota allows, or 0 when it sets none. */
static double group_limit(bool v2, const std::string &folder)
{
    double quota = -1, period = 0;
    if (v2) {
        std::ifstream f(folder + "/cpu.max");
        std::string q;
        if (!(f >> q >> period) || q == "max") return 0;
        quota = atof(q.c_str());
    } else {
        std::ifstream fq(folder + "/cpu.cfs_quota_us"), fp(folder + "/cpu.cfs_period_us");
        if (!(fq >> quota) || !(fp >> period)) return 0;
    }
    return quota > 0 && period > 0 ? quota / period : 0;
}

/* The smallest quota of the process's group and the groups above it, in
 * CPUs, or 0 when none sets one. */
static double quota_cpus()
{
    double least = 0;
    for (const CgroupFolder &g : cgroup_folders("cpu")) {
        double limit = group_limit(g.v2, g.path);
        if (limit > 0 && (least == 0 || limit < least)) least = limit;
    }
    return least;
}

int usable_cpus()
{
    int n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? (int)online : 1;
    }
    double quota = quota_cpus();
    if (quota > 0 && ceil(quota) < n) n = (int)ceil(quota);
    return n > 0 ? n : 1;
}
