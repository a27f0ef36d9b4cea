// The index hash is keyed with a seed each process draws for itself: keys
// crafted to share one probe run under a known seed spread under the
// process's own, and another process's seed is another.
#include "KeyHash.h"
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

const int TOP_BITS = 10; // a table of 1024 slots: keys with equal top bits start at one slot

uint64_t top(const std::string &key)
{
    return storage_key_hash(key.data(), key.size()) >> (64 - TOP_BITS);
}

// The most keys that share their top bits under the current seed.
int largest_group(const std::vector<std::string> &keys)
{
    std::map<uint64_t, int> groups;
    int most = 0;
    for (const std::string &k : keys)
        most = std::max(most, ++groups[top(k)]);
    return most;
}

TEST(IndexHashSeed, KeysCraftedAgainstAKnownSeedSpreadUnderTheProcessSeed)
{
    storage_set_hash(nullptr);
    const uint64_t known[2] = {1, 2};
    storage_set_hash_seed(known);
    std::vector<std::string> crafted;
    uint64_t target = top("c0");
    for (long i = 0; crafted.size() < 64 && i < 10000000; i++) {
        std::string k = cat("c", i);
        if (top(k) == target)
            crafted.push_back(k);
    }
    ASSERT_EQ(crafted.size(), 64u);
    EXPECT_EQ(largest_group(crafted), 64);
    const uint64_t other[2] = {1, 3};
    storage_set_hash_seed(other);
    EXPECT_LE(largest_group(crafted), 8) << "a seed one bit away already spreads them";
    storage_set_hash_seed(nullptr);
    EXPECT_LE(largest_group(crafted), 8) << "the process's own seed spreads them";

    // The store still finds every key whatever the seed.
    std::string dir = make_temp_dir();
    storage_init_in(dir.c_str());
    for (const std::string &k : crafted)
        ASSERT_EQ(file_put(make_field(k).data(), make_field("v" + k).data()), 0);
    for (const std::string &k : crafted) {
        char value[FIELD_SIZE];
        ASSERT_EQ(file_get(make_field(k).data(), value), 1) << k;
        EXPECT_EQ(std::string(value), "v" + k);
    }
    remove_tree(dir);
}

// Run by the test below in processes of its own.
TEST(IndexHashSeed, PrintsTheKeyHashForAParent)
{
    if (getenv("KV_PRINT_KEY_HASH") == nullptr)
        GTEST_SKIP() << "only in a child of EachProcessDrawsItsOwnSeed";
    printf("key-hash=%016llx\n", (unsigned long long)storage_key_hash("key", 3));
}

std::string child_hash(const std::string &self)
{
    std::string cmd = "KV_PRINT_KEY_HASH=1 '" + self + "' --gtest_filter=IndexHashSeed.PrintsTheKeyHashForAParent";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    size_t at = out.find("key-hash=");
    return at == std::string::npos ? "" : out.substr(at + 9, 16);
}

TEST(IndexHashSeed, EachProcessDrawsItsOwnSeed)
{
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string a = child_hash(self), b = child_hash(self);
    ASSERT_EQ(a.size(), 16u);
    ASSERT_EQ(b.size(), 16u);
    EXPECT_NE(a, b);
    storage_set_hash(nullptr);
    storage_set_hash_seed(nullptr);
    char mine[17];
    snprintf(mine, sizeof mine, "%016llx", (unsigned long long)storage_key_hash("key", 3));
    EXPECT_NE(a, mine);
}

// The cache's buckets and the key stripes take the low bits of the same keyed
// hash. Under an unkeyed FNV-1a the low bits of the hash depend only on the
// low bits of its state, so keys sharing a bucket of 32,768 are found in a
// moment; under the process's seed those keys spread.
TEST(IndexHashSeed, KeysSharingAnUnkeyedBucketSpreadOverTheCachesBuckets)
{
    auto fnv = [](const std::string &k) {
        uint32_t h = 2166136261u;
        for (unsigned char c : k)
            h = (h ^ c) * 16777619u;
        return h;
    };
    const uint32_t mask = 0x7fff;
    std::vector<std::string> crafted;
    uint32_t target = fnv("f0") & mask;
    for (long i = 0; crafted.size() < 64 && i < 20000000; i++) {
        std::string k = cat("f", i);
        if ((fnv(k) & mask) == target)
            crafted.push_back(k);
    }
    ASSERT_EQ(crafted.size(), 64u);
    std::set<uint64_t> buckets, stripes;
    for (const std::string &k : crafted)
        ASSERT_EQ(key_field_hash(make_field(k).data()), key_text_hash(k.data(), k.size())) << k;
    for (int len : {0, 1, 7, 8, 9, 255, 256}) {
        field f = make_field(std::string((size_t)len, 'x'));
        f[(size_t)len % FIELD_SIZE] = len < FIELD_SIZE ? '\0' : f[0];
        EXPECT_EQ(key_field_hash(f.data()), key_text_hash(f.data(), (size_t)len)) << len;
    }
    for (const std::string &k : crafted) {
        buckets.insert(key_field_hash(make_field(k).data()) & mask);
        stripes.insert(key_field_hash(make_field(k).data()) % 256);
    }
    EXPECT_GE(buckets.size(), 56u) << "crafted keys still share the cache's buckets";
    EXPECT_GE(stripes.size(), 40u) << "crafted keys still share the key stripes";
}

} // namespace
