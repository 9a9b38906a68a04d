/* The CPUs this process may use: affinity mask and cgroup CPU quota. */
#include "cpus.h"

#include <math.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/* A cgroup hierarchy mounted on this machine. */
struct Hierarchy {
    bool v2 = false;
    std::string root;  /* the group at the mount point, as /proc/self/cgroup names it */
    std::string mount; /* where it is mounted */
};

/* The cgroup2 mounts and the v1 mounts of the cpu controller. */
static std::vector<Hierarchy> cpu_hierarchies()
{
    std::vector<Hierarchy> found;
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        /* ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS */
        std::istringstream in(line);
        std::string id, parent, dev, root, mount, word;
        in >> id >> parent >> dev >> root >> mount;
        while (in >> word && word != "-") {
        }
        std::string type, source, super;
        in >> type >> source >> super;
        Hierarchy h;
        h.root = root, h.mount = mount;
        if (type == "cgroup2") {
            h.v2 = true;
            found.push_back(h);
        } else if (type == "cgroup" && ("," + super + ",").find(",cpu,") != std::string::npos) {
            found.push_back(h);
        }
    }
    return found;
}

/* This process's group in a hierarchy, from /proc/self/cgroup. */
static bool own_group(bool v2, std::string *path)
{
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        /* ID:CONTROLLERS:PATH; cgroup2 is 0 with no controllers */
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        bool match = v2 ? line.compare(0, a, "0") == 0 && controllers.empty()
                        : ("," + controllers + ",").find(",cpu,") != std::string::npos;
        if (match) {
            *path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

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
    for (const Hierarchy &h : cpu_hierarchies()) {
        std::string group;
        if (!own_group(h.v2, &group)) continue;
        /* the group as seen from the mount: below the mount's root */
        std::string root = h.root == "/" ? "" : h.root;
        if (group.compare(0, root.size(), root) != 0) continue;
        std::string rel = group.substr(root.size());
        for (;;) {
            double limit = group_limit(h.v2, h.mount + rel);
            if (limit > 0 && (least == 0 || limit < least)) least = limit;
            size_t slash = rel.rfind('/');
            if (rel.empty() || slash == std::string::npos) break;
            rel.erase(slash);
        }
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
