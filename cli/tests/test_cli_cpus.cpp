/* The default number of workers: the CPUs the command may really use. */
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"

namespace {

/* The default --jobs as `key --help` states it. */
int default_jobs(const Outcome &r)
{
    size_t at = r.out.find("(default: ");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 10);
}

/* The CPUs of this test's own affinity mask, in order. */
std::vector<int> own_cpus()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

TEST_F(CliTest, DefaultJobsFollowTheAffinityMask)
{
    std::vector<int> cpus = own_cpus();
    EXPECT_EQ(default_jobs(sh("chromasieve key --help")), (int)cpus.size());
    /* one CPU, two, and three that are not next to each other */
    const std::vector<std::vector<size_t>> masks = {{0}, {0, 1}, {0, 2, 3}};
    for (const auto &mask : masks) {
        if (mask.back() >= cpus.size()) continue;
        std::string list;
        for (size_t i : mask) list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
        Outcome r = sh("taskset -c " + list + " " + q(CLI_EXE) + " key --help");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(default_jobs(r), (int)mask.size()) << "taskset -c " << list;
    }
}

/* A cgroup of the cpu controller made for the test and removed after it,
 * where the machine lets the test make one (as root, with cgroup v1's
 * cpu hierarchy or cgroup v2 mounted writable). */
struct QuotaGroup {
    std::string folder, tasks;
    bool make(long quota_us, long period_us)
    {
        std::string name = "/chromasieve-test-" + std::to_string(getpid());
        struct stat st;
        if (stat("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", &st) == 0) {
            folder = "/sys/fs/cgroup/cpu" + name;
            tasks = folder + "/tasks";
            if (mkdir(folder.c_str(), 0755) != 0) return folder.clear(), false;
            spit(folder + "/cpu.cfs_period_us", std::to_string(period_us) + "\n");
            spit(folder + "/cpu.cfs_quota_us", std::to_string(quota_us) + "\n");
            return slurp(folder + "/cpu.cfs_quota_us") == std::to_string(quota_us) + "\n";
        }
        if (stat("/sys/fs/cgroup/cgroup.controllers", &st) == 0 &&
            slurp("/sys/fs/cgroup/cgroup.subtree_control").find("cpu") != std::string::npos) {
            folder = "/sys/fs/cgroup" + name;
            tasks = folder + "/cgroup.procs";
            if (mkdir(folder.c_str(), 0755) != 0) return folder.clear(), false;
            spit(folder + "/cpu.max", std::to_string(quota_us) + " " + std::to_string(period_us) + "\n");
            return slurp(folder + "/cpu.max").rfind(std::to_string(quota_us) + " ", 0) == 0;
        }
        return false;
    }
    ~QuotaGroup()
    {
        if (!folder.empty()) rmdir(folder.c_str());
    }
};

TEST_F(CliTest, DefaultJobsFollowACgroupQuota)
{
    if (own_cpus().size() < 3) GTEST_SKIP() << "needs three CPUs";
    QuotaGroup group;
    if (!group.make(150000, 100000)) GTEST_SKIP() << "cannot make a cgroup with a CPU quota here";
    /* 1.5 CPUs of time: two workers; the subshell moves itself into the
     * group and becomes the command */
    Outcome r = sh("echo $BASHPID > " + q(group.tasks) + " && exec " + q(CLI_EXE) + " key --help");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(default_jobs(r), 2);
}

}  // namespace
