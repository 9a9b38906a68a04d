/* The control groups of this process (cgroups.h). */
#include "cgroups.h"

#include <fstream>
#include <sstream>

/* A cgroup hierarchy mounted on this machine. */
struct Hierarchy {
    bool v2 = false;
    std::string root;  /* the group at the mount point, as /proc/self/cgroup names it */
    std::string mount; /* where it is mounted */
};

/* The cgroup2 mounts and the v1 mounts of a controller. */
static std::vector<Hierarchy> hierarchies(const std::string &controller)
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
        } else if (type == "cgroup" && ("," + super + ",").find("," + controller + ",") != std::string::npos) {
            found.push_back(h);
        }
    }
    return found;
}

/* This process's group in a hierarchy, from /proc/self/cgroup. */
static bool own_group(bool v2, const std::string &controller, std::string *path)
{
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
        /* ID:CONTROLLERS:PATH; cgroup2 is 0 with no controllers */
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        bool match = v2 ? line.compare(0, a, "0") == 0 && controllers.empty()
                        : ("," + controllers + ",").find("," + controller + ",") != std::string::npos;
        if (match) {
            *path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

std::vector<CgroupFolder> cgroup_folders(const std::string &controller)
{
    std::vector<CgroupFolder> folders;
    for (const Hierarchy &h : hierarchies(controller)) {
        std::string group;
        if (!own_group(h.v2, controller, &group)) continue;
        /* the group as seen from the mount: below the mount's root */
        std::string root = h.root == "/" ? "" : h.root;
        if (group.compare(0, root.size(), root) != 0) continue;
        std::string rel = group.substr(root.size());
        for (;;) {
            CgroupFolder g;
            g.v2 = h.v2, g.path = h.mount + rel;
            folders.push_back(g);
            size_t slash = rel.rfind('/');
            if (rel.empty() || slash == std::string::npos) break;
            rel.erase(slash);
        }
    }
    return folders;
}
