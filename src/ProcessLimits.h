// What this process may use: how many CPUs (its affinity mask, lowered to its
// cgroup's CPU quota), used to size the worker pool (thread_pool_size=0) and
// to tell when a pool shares CPUs; and how much memory (the machine's memory
// and swap, lowered to its cgroup's memory limit), used to refuse a cache
// that could never be filled.
#pragma once

// The CPUs this process may run on: the CPUs of its affinity mask, or the
// cgroup CPU quota rounded up when that is smaller. Always at least 1.
// Reads /proc/self/cgroup and the cgroup files under /sys/fs/cgroup; opens
// one descriptor at a time and closes it before returning.
int cpu_count();

// As cpu_count, with the membership read from proc_cgroup (the format of
// /proc/self/cgroup) and the cgroup file system mounted at cgroup_root.
int cpu_count_at(const char *cgroup_root, const char *proc_cgroup);

// The CPUs of the calling thread's affinity mask; 0 when it cannot be read.
int affinity_cpus();

// The tightest CPU quota of the process's cgroup and its ancestors, in whole
// CPUs rounded up (50000 per 100000 is 1, 150000 per 100000 is 2): cgroup v2
// cpu.max ("QUOTA PERIOD" or "max PERIOD"), and the v1 cpu controller's
// cpu.cfs_quota_us and cpu.cfs_period_us (-1: none). 0 when nothing limits
// it or no file can be read.
int cgroup_cpu_limit(const char *cgroup_root, const char *proc_cgroup);

// The tightest memory limit of the process's cgroup and its ancestors, in
// bytes: cgroup v2 memory.max ("max": none) and the v1 memory controller's
// memory.limit_in_bytes. 0 when nothing limits it or no file can be read.
long long cgroup_memory_limit(const char *cgroup_root, const char *proc_cgroup);

// The bytes of memory and swap this process may fill: the machine's memory
// and swap, or its cgroup's memory limit plus the machine's swap when that is
// less. 0 when the machine's figures cannot be read.
unsigned long long memory_room();
