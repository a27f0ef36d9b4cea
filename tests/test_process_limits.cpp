// The CPU count behind thread_pool_size=0 and the memory bound on cache_size:
// cgroup limits read from fixture folders laid out as /sys/fs/cgroup and
// /proc/self/cgroup are.
#include "ProcessLimits.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// One fixture layout and the CPU limit it should give. The limit is in whole CPUs, and 0 means
// that no usable quota was found.
struct quota_case {
    const char *name;
    const char *proc_cgroup;                                  // as /proc/self/cgroup
    // May be empty, which leaves a cgroup root with nothing in it.
    std::vector<std::pair<const char *, const char *>> files; // path under the root, content
    int limit;                                                // cgroup_cpu_limit
};

// A quota divided by its period is rounded up: 150000 over 100000 gives 2, and 50000 over 100000
// gives 1, never 0, which would read as no limit. With several levels or both cgroup versions the
// smallest result counts: a parent at 1 beats its child at 8. Text that is no number, a zero
// period or a quota without its period file yields 0, and an enormous quota stops at 1 << 20.
const quota_case quota_cases[] = {
    {"v2_max_is_no_limit", "0::/svc\n", {{"svc/cpu.max", "max 100000\n"}}, 0},
    {"v2_half_a_cpu_is_one", "0::/svc\n", {{"svc/cpu.max", "50000 100000\n"}}, 1},
    {"v2_one_and_a_half_is_two", "0::/svc\n", {{"svc/cpu.max", "150000 100000\n"}}, 2},
    {"v2_huge_quota_is_clamped", "0::/svc\n", {{"svc/cpu.max", "9223372036854775807 100000\n"}}, 1 << 20},
    {"v2_exactly_four", "0::/svc\n", {{"svc/cpu.max", "400000 100000\n"}}, 4},
    {"v2_no_newline", "0::/svc\n", {{"svc/cpu.max", "200000 100000"}}, 2},
    {"v2_parent_tighter", "0::/a/b\n", {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}}, 1},
    {"v2_child_tighter", "0::/a/b\n", {{"a/cpu.max", "800000 100000\n"}, {"a/b/cpu.max", "300000 100000\n"}}, 3},
    {"v2_root_file", "0::/\n", {{"cpu.max", "250000 100000\n"}}, 3},
    {"v2_hybrid_unified", "0::/svc\n", {{"unified/svc/cpu.max", "50000 100000\n"}}, 1},
    {"v2_no_files", "0::/svc\n", {}, 0},
    {"v2_nonsense", "0::/svc\n", {{"svc/cpu.max", "lots\n"}}, 0},
    {"v2_zero_period", "0::/svc\n", {{"svc/cpu.max", "50000 0\n"}}, 0},
    {"v1_no_quota", "3:cpu,cpuacct:/svc\n",
     {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}}, 0},
    {"v1_quota", "3:cpu,cpuacct:/svc\n",
     {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}}, 3},
    {"v1_cpu_link", "3:cpuacct,cpu:/svc\n",
     {{"cpu/svc/cpu.cfs_quota_us", "50000\n"}, {"cpu/svc/cpu.cfs_period_us", "100000\n"}}, 1},
    {"v1_parent_quota", "1:cpu:/a/b\n",
     {{"cpu/a/cpu.cfs_quota_us", "200000\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}}, 2},
    {"v1_quota_without_period", "1:cpu:/svc\n", {{"cpu/svc/cpu.cfs_quota_us", "50000\n"}}, 0},
    {"v1_other_controller_ignored", "4:cpuset:/svc\n",
     {{"cpuset/svc/cpu.cfs_quota_us", "50000\n"}, {"cpuset/svc/cpu.cfs_period_us", "100000\n"}}, 0},
    {"v1_and_v2_tighter_wins", "1:cpu:/svc\n0::/svc\n",
     {{"cpu/svc/cpu.cfs_quota_us", "300000\n"}, {"cpu/svc/cpu.cfs_period_us", "100000\n"},
      {"svc/cpu.max", "200000 100000\n"}}, 2},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// quota_case. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const quota_case &c, std::ostream *os)
{
    *os << c.name;
}

// Writes path (relative to root) with its folders.
void put(const std::string &root, const std::string &path, const std::string &content)
{
    // Makes the parents from the outside in: for a/b/cpu.max first a, then a/b. The result of
    // mkdir is not checked because a folder may exist from an earlier file of the same case. The
    // root itself must already exist.
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        mkdir((root + "/" + path.substr(0, at)).c_str(), 0700);
    write_file(root + "/" + path, content);
}

// A fixture folder: "self" as /proc/self/cgroup, files under "cgroup".
std::string cgroup_fixture(const char *proc_cgroup, const std::vector<std::pair<const char *, const char *>> &files)
{
    std::string dir = make_temp_dir();
    // Made even when there are no files, since put creates only the folders below its root.
    mkdir((dir + "/cgroup").c_str(), 0700);
    write_file(dir + "/self", proc_cgroup);
    for (const auto &[path, content] : files)
        put(dir + "/cgroup", path, content);
    // The caller owns the folder and removes it.
    return dir;
}

class CgroupQuota : public ::testing::TestWithParam<quota_case> {};

// Checks the limit read from the fixture alone first, then the count that combines it with the
// CPUs this process may run on.
TEST_P(CgroupQuota, IsTheTightestQuotaRoundedUp)
{
    const quota_case &c = GetParam();
    std::string dir = cgroup_fixture(c.proc_cgroup, c.files);
    std::string root = dir + "/cgroup";
    EXPECT_EQ(cgroup_cpu_limit(root.c_str(), (dir + "/self").c_str()), c.limit);
    int affinity = affinity_cpus();
    ASSERT_GT(affinity, 0);
    // The lower of quota and affinity, so the test holds on a machine of any size: a limit of 3
    // expects 3 on eight CPUs but 2 on two. A limit of 0 leaves the affinity count.
    int expected = c.limit > 0 && c.limit < affinity ? c.limit : affinity;
    EXPECT_EQ(cpu_count_at(root.c_str(), (dir + "/self").c_str()), expected);
    remove_tree(dir);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CgroupQuota, ::testing::ValuesIn(quota_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// As quota_case, but the limit is in bytes, hence the wider type; 0 again means none.
struct memory_case {
    const char *name;
    const char *proc_cgroup;
    std::vector<std::pair<const char *, const char *>> files;
    long long limit; // cgroup_memory_limit
};

// The number must be the whole text and fit in 64 bits: 12k and a twenty-digit value both give 0.
// The huge v1 figure still fits in a long long and is expected back unchanged, not turned into 0.
const memory_case memory_cases[] = {
    {"v2_max_is_no_limit", "0::/svc\n", {{"svc/memory.max", "max\n"}}, 0},
    {"v2_limit", "0::/svc\n", {{"svc/memory.max", "1073741824\n"}}, 1073741824},
    {"v2_parent_tighter", "0::/a/b\n", {{"a/memory.max", "1048576\n"}, {"a/b/memory.max", "max\n"}}, 1048576},
    {"v2_no_files", "0::/svc\n", {}, 0},
    {"v2_nonsense", "0::/svc\n", {{"svc/memory.max", "12k\n"}}, 0},
    {"v2_beyond_64_bits", "0::/svc\n", {{"svc/memory.max", "99999999999999999999\n"}}, 0},
    {"v1_limit", "5:memory:/svc\n", {{"memory/svc/memory.limit_in_bytes", "536870912\n"}}, 536870912},
    {"v1_no_limit", "5:memory:/svc\n", {{"memory/svc/memory.limit_in_bytes", "9223372036854771712\n"}},
     9223372036854771712},
    {"v1_cpu_files_ignored", "3:cpu:/svc\n", {{"cpu/svc/memory.limit_in_bytes", "4096\n"}}, 0},
    {"v1_and_v2_tighter_wins", "5:memory:/svc\n0::/svc\n",
     {{"memory/svc/memory.limit_in_bytes", "8192\n"}, {"svc/memory.max", "4096\n"}}, 4096},
};

void PrintTo(const memory_case &c, std::ostream *os)
{
    *os << c.name;
}

class CgroupMemory : public ::testing::TestWithParam<memory_case> {};

TEST_P(CgroupMemory, IsTheTightestLimit)
{
    const memory_case &c = GetParam();
    std::string dir = cgroup_fixture(c.proc_cgroup, c.files);
    EXPECT_EQ(cgroup_memory_limit((dir + "/cgroup").c_str(), (dir + "/self").c_str()), c.limit);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, CgroupMemory, ::testing::ValuesIn(memory_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With neither a membership file nor a cgroup root, the limit is 0 and the count falls back to
// affinity instead of failing.
TEST(CpuCount, NoMembershipFileLeavesTheAffinityMask)
{
    EXPECT_EQ(cgroup_cpu_limit("/nonexistent", "/nonexistent/cgroup"), 0);
    EXPECT_EQ(cpu_count_at("/nonexistent", "/nonexistent/cgroup"), affinity_cpus());
}

// The mask is the calling thread's: narrowed to one CPU, the count follows.
TEST(CpuCount, FollowsTheAffinityMask)
{
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    int first = 0;
    // CPU 0 may be outside the mask, as in a container confined to CPUs 2 and 3, where this stops
    // at 2. Pinning to a CPU that is not allowed would fail.
    while (!CPU_ISSET(first, &old))
        first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Both counts are taken while the mask is narrow and compared only after it is restored, so a
    // mismatch can't leave later tests in this process on one CPU.
    int narrowed = affinity_cpus();
    int counted = cpu_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
    EXPECT_EQ(narrowed, 1);
    // Holds under a cgroup quota on the test machine too, because a quota never rounds below 1.
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(affinity_cpus(), CPU_COUNT(&old));
}

} // namespace
