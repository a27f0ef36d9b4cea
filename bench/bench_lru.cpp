// Throughput of the LRU cache under each lock it can be built with, with as
// many threads as the server could run workers and more than there are cores.
//
// Usage: bench_lru [seconds per run] [thread counts...]
// Each thread runs the server's cache traffic on a key space twice the cache:
// gets (a miss is followed by the refill put), puts and deletes, 7:2:1. The
// figure is the median of three runs, in million cache operations per second.
#include "KVMessageFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <thread>
#include <vector>

#define DECLARE_VARIANT(v)                                                                                             \
    void v##_init_cache(int size);                                                                                     \
    int v##_cache_get(const char *key, char *value);                                                                   \
    void v##_cache_put(const char *key, const char *value);                                                            \
    int v##_cache_del(const char *key);

DECLARE_VARIANT(spin)
DECLARE_VARIANT(mutex)

struct variant {
    const char *name;
    void (*init)(int);
    int (*get)(const char *, char *);
    void (*put)(const char *, const char *);
    int (*del)(const char *);
};

static const variant variants[] = {
    {"spin flag", spin_init_cache, spin_cache_get, spin_cache_put, spin_cache_del},
    {"mutex", mutex_init_cache, mutex_cache_get, mutex_cache_put, mutex_cache_del},
};

enum {
    CACHE_SIZE = 1024,
    KEYS = 2 * CACHE_SIZE,
};

static char keys[KEYS][FIELD_SIZE];

static std::atomic<bool> go;
static std::atomic<bool> stop;

static void traffic(const variant *v, unsigned seed, uint64_t *ops_out)
{
    uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
    char value[FIELD_SIZE] = "a value of some length, as a client would send it";
    uint64_t ops = 0;
    while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
    while (!stop.load(std::memory_order_relaxed)) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char *key = keys[x % KEYS];
        unsigned roll = (unsigned)(x >> 32) % 10;
        if (roll < 7) {
            if (!v->get(key, value)) {
                v->put(key, value);
                ops++;
            }
        } else if (roll < 9) {
            v->put(key, value);
        } else {
            v->del(key);
        }
        ops++;
    }
    *ops_out = ops;
}

// Million operations per second over one run.
static double run_once(const variant *v, int nthreads, double seconds)
{
    v->init(CACHE_SIZE);
    go = false;
    stop = false;
    std::vector<uint64_t> ops((size_t)nthreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back(traffic, v, (unsigned)t, &ops[(size_t)t]);
    auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &th : threads)
        th.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t total = 0;
    for (uint64_t n : ops)
        total += n;
    return (double)total / elapsed / 1e6;
}

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {1, 4, 8, 16, 32};
    for (int i = 0; i < KEYS; i++)
        snprintf(keys[i], FIELD_SIZE, "key-%d", i);

    // Under taskset the process may run on fewer cores than the machine has.
    cpu_set_t cpus;
    int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    printf("cache %d slots, %d keys, %d of %u cores usable, %.1f s per run, median of 3\n", CACHE_SIZE, KEYS, usable,
           std::thread::hardware_concurrency(), seconds);
    printf("%8s", "threads");
    for (const variant &v : variants)
        printf("  %12s", v.name);
    printf("   (Mops/s)\n");
    for (int n : counts) {
        printf("%8d", n);
        for (const variant &v : variants) {
            double r[3];
            for (double &x : r)
                x = run_once(&v, n, seconds);
            std::sort(r, r + 3);
            printf("  %12.2f", r[1]);
        }
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
