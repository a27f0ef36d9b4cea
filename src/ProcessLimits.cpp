#include "ProcessLimits.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/sysinfo.h>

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
static long long v2_cpu_limit(const std::string &dir)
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
static long long v1_cpu_limit(const std::string &dir)
{
    std::string quota, period;
    if (!read_line(dir + "/cpu.cfs_quota_us", &quota) || !read_line(dir + "/cpu.cfs_period_us", &period))
        return 0;
    return quota_cpus(strtoll(quota.c_str(), nullptr, 10), strtoll(period.c_str(), nullptr, 10));
}

// The tightest limit of mount + path and each of its parents up to mount:
// a limit anywhere above the process applies to it too. 0 is none.
static long long tightest(const std::string &mount, std::string path, long long (*limit)(const std::string &))
{
    long long best = 0;
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        std::string dir = path == "/" ? mount : mount + path;
        long long here = limit(dir);
        if (here > 0 && (best == 0 || here < best))
            best = here;
        size_t slash = path.rfind('/');
        if (path.empty() || path == "/" || slash == std::string::npos)
            return best;
        path.erase(slash == 0 ? 1 : slash);
    }
}

static long long tighter(long long a, long long b)
{
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return a < b ? a : b;
}

// The tightest limit of the process's cgroup and its ancestors, for the v1
// hierarchy of `controller` (read by v1) and the v2 one (read by v2).
static long long cgroup_limit(const char *cgroup_root, const char *proc_cgroup, const char *controller,
                              long long (*v2)(const std::string &), long long (*v1)(const std::string &))
{
    FILE *f = fopen(proc_cgroup, "re");
    if (f == nullptr)
        return 0;
    std::string root = cgroup_root;
    long long best = 0;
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
            best = tighter(best, tightest(root, path, v2));
            best = tighter(best, tightest(root + "/unified", path, v2));
            continue;
        }
        bool ours = false;
        for (size_t at = 0; at <= controllers.size();) {
            size_t comma = controllers.find(',', at);
            if (comma == std::string::npos)
                comma = controllers.size();
            ours = ours || controllers.compare(at, comma - at, controller) == 0;
            at = comma + 1;
        }
        if (!ours)
            continue;
        // Mounted under its controller list ("cpu,cpuacct"), often with a
        // link named for the controller beside it.
        best = tighter(best, tightest(root + "/" + controllers, path, v1));
        if (controllers != controller)
            best = tighter(best, tightest(root + "/" + controller, path, v1));
    }
    fclose(f);
    return best;
}

int cgroup_cpu_limit(const char *cgroup_root, const char *proc_cgroup)
{
    return (int)cgroup_limit(cgroup_root, proc_cgroup, "cpu", v2_cpu_limit, v1_cpu_limit);
}

// A byte count on the first line of path; 0 for "max", nonsense or none.
static long long bytes_in(const std::string &path)
{
    std::string line;
    if (!read_line(path, &line))
        return 0;
    char *end;
    errno = 0;
    long long n = strtoll(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != '\0' || n <= 0 || errno == ERANGE)
        return 0;
    return n;
}

static long long v2_memory_limit(const std::string &dir)
{
    return bytes_in(dir + "/memory.max");
}

// v1 writes "no limit" as a number near 2^63, which is then no bound at all.
static long long v1_memory_limit(const std::string &dir)
{
    return bytes_in(dir + "/memory.limit_in_bytes");
}

long long cgroup_memory_limit(const char *cgroup_root, const char *proc_cgroup)
{
    return cgroup_limit(cgroup_root, proc_cgroup, "memory", v2_memory_limit, v1_memory_limit);
}

unsigned long long memory_room()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    unsigned long long swap = (unsigned long long)si.totalswap * si.mem_unit;
    unsigned long long room = (unsigned long long)si.totalram * si.mem_unit + swap;
    long long cgroup = cgroup_memory_limit("/sys/fs/cgroup", "/proc/self/cgroup");
    // The cgroup's memory may still spill into the machine's swap: no swap
    // limit is read, so the bound errs on the side of letting a size through.
    if (cgroup > 0 && (unsigned long long)cgroup < ULLONG_MAX - swap && (unsigned long long)cgroup + swap < room)
        room = (unsigned long long)cgroup + swap;
    return room;
}

int cpu_count_at(const char *cgroup_root, const char *proc_cgroup)
{
    int cpus = (int)tighter(affinity_cpus(), cgroup_cpu_limit(cgroup_root, proc_cgroup));
    return cpus < 1 ? 1 : cpus;
}

int cpu_count()
{
    return cpu_count_at("/sys/fs/cgroup", "/proc/self/cgroup");
}
