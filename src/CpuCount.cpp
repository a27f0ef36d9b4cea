#include "CpuCount.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>

int affinity_cpus()
{
    // A mask as large as the kernel's: doubled until it is, since a machine
    // may have more CPUs than the fixed cpu_set_t holds.
    for (int cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (set == nullptr)
            return 0;
        size_t size = CPU_ALLOC_SIZE(cpus);
        int count = 0;
        int r = sched_getaffinity(0, size, set);
        int err = errno;
        if (r == 0)
            count = CPU_COUNT_S(size, set);
        CPU_FREE(set);
        if (r == 0)
            return count;
        if (err != EINVAL)
            return 0;
    }
    return 0;
}

// The first line of path, without its newline; false when it cannot be read.
static bool read_line(const std::string &path, std::string *line)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char buf[256];
    bool got = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!got)
        return false;
    *line = buf;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
        line->pop_back();
    return true;
}

// Whole CPUs for quota per period, rounded up; 0 for no quota or nonsense.
static int quota_cpus(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    long long cpus = quota / period + (quota % period != 0); // no overflow near LLONG_MAX
    return cpus > 1 << 20 ? 1 << 20 : (int)cpus;
}

// The limit of one v2 cgroup folder: cpu.max is "max PERIOD" or "QUOTA PERIOD".
static int v2_limit(const std::string &dir)
{
    std::string line;
    if (!read_line(dir + "/cpu.max", &line))
        return 0;
    char *end;
    long long quota = strtoll(line.c_str(), &end, 10);
    if (end == line.c_str())
        return 0; // "max", or unreadable
    long long period = strtoll(end, nullptr, 10);
    return quota_cpus(quota, period);
}

// The limit of one v1 cpu controller folder.
static int v1_limit(const std::string &dir)
{
    std::string quota, period;
    if (!read_line(dir + "/cpu.cfs_quota_us", &quota) || !read_line(dir + "/cpu.cfs_period_us", &period))
        return 0;
    return quota_cpus(strtoll(quota.c_str(), nullptr, 10), strtoll(period.c_str(), nullptr, 10));
}

// The tightest limit of mount + path and each of its parents up to mount:
// a quota anywhere above the process applies to it too.
static int tightest(const std::string &mount, std::string path, int (*limit)(const std::string &))
{
    int best = 0;
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        std::string dir = path == "/" ? mount : mount + path;
        int here = limit(dir);
        if (here > 0 && (best == 0 || here < best))
            best = here;
        size_t slash = path.rfind('/');
        if (path.empty() || path == "/" || slash == std::string::npos)
            return best;
        path.erase(slash == 0 ? 1 : slash);
    }
}

static int tighter(int a, int b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

int cgroup_cpu_limit(const char *cgroup_root, const char *proc_cgroup)
{
    FILE *f = fopen(proc_cgroup, "re");
    if (f == nullptr)
        return 0;
    std::string root = cgroup_root;
    int best = 0;
    char buf[4096];
    // Lines are "ID:CONTROLLERS:PATH"; "0::PATH" is the v2 hierarchy.
    while (fgets(buf, sizeof buf, f) != nullptr) {
        std::string line = buf;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (path.empty() || path[0] != '/')
            continue;
        if (controllers.empty()) {
            // Unified at the root, or beside v1 hierarchies under unified/.
            best = tighter(best, tightest(root, path, v2_limit));
            best = tighter(best, tightest(root + "/unified", path, v2_limit));
            continue;
        }
        bool cpu = false;
        for (size_t at = 0; at <= controllers.size();) {
            size_t comma = controllers.find(',', at);
            if (comma == std::string::npos)
                comma = controllers.size();
            cpu = cpu || controllers.compare(at, comma - at, "cpu") == 0;
            at = comma + 1;
        }
        if (!cpu)
            continue;
        // Mounted under its controller list ("cpu,cpuacct"), often with a
        // "cpu" link beside it.
        best = tighter(best, tightest(root + "/" + controllers, path, v1_limit));
        if (controllers != "cpu")
            best = tighter(best, tightest(root + "/cpu", path, v1_limit));
    }
    fclose(f);
    return best;
}

int cpu_count_at(const char *cgroup_root, const char *proc_cgroup)
{
    int cpus = tighter(affinity_cpus(), cgroup_cpu_limit(cgroup_root, proc_cgroup));
    return cpus < 1 ? 1 : cpus;
}

int cpu_count()
{
    return cpu_count_at("/sys/fs/cgroup", "/proc/self/cgroup");
}
