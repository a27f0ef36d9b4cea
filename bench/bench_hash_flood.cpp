// Hash flooding: keys precomputed to share one probe run of the storage index.
//
// Usage: bench_hash_flood [keys]   (default 20000)
// The keys are crafted against a known seed (storage_set_hash_seed), as an
// attacker could against an unkeyed hash: every one has the same top 12 hash
// bits, so they all start probing within a few slots of each other. Each set
// of keys is PUT into empty set files (in a temporary folder under $TMPDIR),
// then as many absent keys, crafted the same way, are looked up. Under the
// known seed the crafted keys pile into one run and every operation walks it;
// under the process's random seed (the server's case) they spread like
// ordinary keys. Printed: per seed and key set, the largest group of keys
// sharing their top 12 bits, and PUT and absent-GET rates.
#include "KVMessageFormat.h"
#include "StorageHandler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

const uint64_t KNOWN_SEED[2] = {0x0123456789abcdefull, 0xfedcba9876543210ull};
const int TOP_BITS = 12;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

uint64_t top(const std::string &k)
{
    return storage_key_hash(k.data(), k.size()) >> (64 - TOP_BITS);
}

// n keys "<prefix><i>" whose top bits are target under the current seed.
std::vector<std::string> crafted(const char *prefix, uint64_t target, size_t n)
{
    std::vector<std::string> keys;
    for (long i = 0; keys.size() < n; i++) {
        std::string k = prefix + std::to_string(i);
        if (top(k) == target)
            keys.push_back(k);
    }
    return keys;
}

// n keys spaced as the crafted ones come out (one in 2^TOP_BITS), so both sets
// have the same lengths and hash at the same cost.
std::vector<std::string> ordinary(const char *prefix, size_t n)
{
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; i++)
        keys.push_back(prefix + std::to_string(i << TOP_BITS));
    return keys;
}

int largest_group(const std::vector<std::string> &keys)
{
    std::map<uint64_t, int> groups;
    int most = 0;
    for (const std::string &k : keys)
        most = std::max(most, ++groups[top(k)]);
    return most;
}

void field(char *f, const std::string &text)
{
    memset(f, 0, FIELD_SIZE);
    memcpy(f, text.data(), std::min(text.size(), (size_t)FIELD_SIZE - 1));
}

// PUTs every key of stored into empty set files, then GETs every key of absent.
void measure(const char *seed_name, const char *set_name, const std::vector<std::string> &stored,
             const std::vector<std::string> &absent)
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvflood.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    storage_init_in(tmpl.c_str());
    char key[FIELD_SIZE], value[FIELD_SIZE];
    field(value, "v");
    auto t = clock_type::now();
    for (const std::string &k : stored) {
        field(key, k);
        if (file_put(key, value) != 0)
            exit(1);
    }
    double put_s = seconds_since(t);
    long wrong = 0;
    t = clock_type::now();
    for (const std::string &k : absent) {
        field(key, k);
        wrong += file_get(key, value) != 0;
    }
    double get_s = seconds_since(t);
    printf("%-8s %-9s %8d %9d %12.0f %12.0f%s\n", seed_name, set_name, largest_group(stored),
           largest_group(absent), (double)stored.size() / put_s, (double)absent.size() / get_s,
           wrong > 0 ? "  (absent keys found!)" : "");
    for (int s = 0; s < setSize; s++)
        unlink((tmpl + "/File" + std::to_string(s) + ".txt").c_str());
    rmdir(tmpl.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    size_t n = argc > 1 ? (size_t)atol(argv[1]) : 20000;
    storage_set_hash(nullptr);
    storage_set_hash_seed(KNOWN_SEED);
    auto t = clock_type::now();
    uint64_t target = top("f0"); // the absent keys too: every lookup walks the stored keys' run
    std::vector<std::string> flood = crafted("f", target, n), flood_absent = crafted("g", target, n);
    printf("crafted %zu + %zu keys sharing their top %d hash bits under the known seed in %.1f s\n", n, n,
           TOP_BITS, seconds_since(t));
    std::vector<std::string> plain = ordinary("k", n), plain_absent = ordinary("m", n);
    printf("%-8s %-9s %8s %9s %12s %12s\n", "seed", "keys", "group", "absent", "puts/s", "absent_gets/s");
    for (int known = 1; known >= 0; known--) {
        storage_set_hash_seed(known ? KNOWN_SEED : nullptr);
        const char *seed_name = known ? "known" : "random";
        measure(seed_name, "ordinary", plain, plain_absent);
        measure(seed_name, "crafted", flood, flood_absent);
    }
    return 0;
}
