/* The control groups this process is in: where their settings (CPU
 * quota, memory limit) are read. */
#ifndef CHROMASIEVE_RENDER_CGROUPS_H
#define CHROMASIEVE_RENDER_CGROUPS_H

#include <string>
#include <vector>

/* A group's folder, in a cgroup2 hierarchy or a v1 one. */
struct CgroupFolder {
    bool v2 = false;
    std::string path;
};

/* The folders of this process's group and of every group above it, up to
 * the root of each mounted hierarchy that can hold settings of
 * `controller` ("cpu", "memory"): every cgroup2 mount, and the v1 mounts
 * of that controller. A limit set at any of them holds for the process. */
std::vector<CgroupFolder> cgroup_folders(const std::string &controller);

#endif
