/* How many CPUs this process may use: the default number of workers. */
#ifndef CHROMASIEVE_RENDER_CPUS_H
#define CHROMASIEVE_RENDER_CPUS_H

/* The CPUs of the process's affinity mask (taskset, a scheduler's CPU
 * set), fewer when a cgroup CPU quota (cgroup v2 cpu.max, v1
 * cpu.cfs_quota_us) of the process's group or of a group above it allows
 * less time: the quota over the period, rounded up. At least 1. */
int usable_cpus();

#endif
