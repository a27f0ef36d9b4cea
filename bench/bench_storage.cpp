// Set-file storage at 1k, 100k and 1M stored keys: the index's size and build
// time, the process's resident memory, and single-thread GET/PUT/DEL rates
// through the index and, at the smaller sizes, through the linear scan.
//
// Usage: bench_storage [seconds per rate] [key counts...]
//        bench_storage --fill DIR N   (writes set files holding N keys into DIR)
// The set files are written directly in a temporary folder (under $TMPDIR),
// then opened with storage_init_in, which builds the index by one sequential
// read; that build is timed against a plain sequential read of the same files.
// Keys vary in their first two bytes, so both set files are used. Each rate
// runs for the given seconds (default 1) or until its keys run out.
#include "KVMessageFormat.h"
#include "StorageHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

void make_key(char *field, long i)
{
    memset(field, 0, FIELD_SIZE);
    snprintf(field, FIELD_SIZE, "%c%ckey-%ld", 'a' + (int)(i % 26), 'a' + (int)(i / 26 % 26), i);
}

void make_value(char *field, long i)
{
    memset(field, 0, FIELD_SIZE);
    snprintf(field, FIELD_SIZE, "value of key %ld, of a length a client might send", i);
}

std::string set_path(const std::string &dir, int s)
{
    return dir + "/File" + std::to_string(s) + ".txt";
}

// Keys 0..n-1, each appended to its set's file, as n PUTs into empty files would leave them.
bool fill(const std::string &dir, long n)
{
    FILE *files[setSize];
    for (int s = 0; s < setSize; s++) {
        files[s] = fopen(set_path(dir, s).c_str(), "wb");
        if (files[s] == nullptr) {
            perror("fopen");
            return false;
        }
        setvbuf(files[s], nullptr, _IOFBF, 1 << 20);
    }
    char record[RECORD_SIZE];
    for (long i = 0; i < n; i++) {
        make_key(record, i);
        make_value(record + FIELD_SIZE, i);
        fwrite(record, RECORD_SIZE, 1, files[set_of(record)]);
    }
    bool ok = true;
    for (int s = 0; s < setSize; s++)
        ok = fclose(files[s]) == 0 && ok;
    return ok;
}

double sequential_read_seconds(const std::string &dir)
{
    std::vector<char> buf(1 << 20);
    auto t = clock_type::now();
    for (int s = 0; s < setSize; s++) {
        int fd = open(set_path(dir, s).c_str(), O_RDONLY);
        while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
        }
        if (fd >= 0)
            close(fd);
    }
    return seconds_since(t);
}

// VmRSS and VmHWM of this process, in KiB.
void resident(long *rss, long *hwm)
{
    *rss = *hwm = -1;
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        sscanf(line, "VmRSS: %ld", rss);
        sscanf(line, "VmHWM: %ld", hwm);
    }
    if (f != nullptr)
        fclose(f);
}

struct rate {
    long ops;
    double secs;
    long wrong; // results that differ from what the filled files must give
};

// Runs op(i) for i = 0, 1, ... until the time is up or limit ops are done.
template <class Op> rate run(double seconds, long limit, Op op)
{
    rate r{0, 0, 0};
    auto t = clock_type::now();
    while (r.ops < limit) {
        if (!op(r.ops))
            r.wrong++;
        r.ops++;
        if (r.ops % 16 == 0 && seconds_since(t) >= seconds)
            break;
    }
    r.secs = seconds_since(t);
    return r;
}

void print_rate(const char *what, const char *how, const rate &r)
{
    printf("  %-10s %-7s %9.0f ops/s  (%ld ops in %.2f s%s)\n", what, how, r.ops / r.secs, r.ops, r.secs,
           r.wrong != 0 ? ", WRONG RESULTS" : "");
}

// GET, PUT (rewrite in place), PUT of new keys, DEL, each on keys in random order.
void rates(long n, double seconds, const char *how, long limit)
{
    std::vector<long> order((size_t)n);
    for (long i = 0; i < n; i++)
        order[(size_t)i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    char key[FIELD_SIZE], value[FIELD_SIZE], want[FIELD_SIZE];
    limit = std::min(limit, n);
    rate get = run(seconds, limit, [&](long i) {
        make_key(key, order[(size_t)i]);
        make_value(want, order[(size_t)i]);
        return file_get(key, value) == 1 && memcmp(value, want, FIELD_SIZE) == 0;
    });
    print_rate("get", how, get);
    rate miss = run(seconds, limit, [&](long i) {
        make_key(key, n + i);
        return file_get(key, value) == 0;
    });
    print_rate("get miss", how, miss);
    rate put = run(seconds, limit, [&](long i) {
        make_key(key, order[(size_t)i]);
        make_value(value, order[(size_t)i]);
        return file_put(key, value) == 0;
    });
    print_rate("put", how, put);
    rate put_new = run(seconds, limit, [&](long i) {
        make_key(key, 2 * n + i);
        make_value(value, 2 * n + i);
        return file_put(key, value) == 0;
    });
    print_rate("put new", how, put_new);
    rate del = run(seconds, limit, [&](long i) {
        make_key(key, order[(size_t)i]);
        return file_del(key) == 1;
    });
    print_rate("del", how, del);
}

void bench(long n, double seconds)
{
    const char *base = getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/bench_storage.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        return;
    }
    printf("%ld keys (%s)\n", n, dir.c_str());
    if (fill(dir, n)) {
        double read_secs = sequential_read_seconds(dir);
        storage_set_indexed(1);
        auto t = clock_type::now();
        storage_init_in(dir.c_str());
        double build_secs = seconds_since(t);
        long rss, hwm;
        resident(&rss, &hwm);
        printf("  index: %zu entries, %zu reusable records, %.1f bytes/key now, %.1f bytes/key at its peak\n",
               storage_index_entries(), storage_free_records(), (double)storage_index_bytes() / (double)n,
               (double)storage_index_peak_bytes() / (double)n);
        printf("  start-up: index built in %.3f s; reading the set files takes %.3f s (%.2f x)\n", build_secs,
               read_secs, build_secs / read_secs);
        printf("  process: VmRSS %ld KiB, VmHWM %ld KiB\n", rss, hwm);
        rates(n, seconds, "index", 1L << 40);
        if (n <= 100000) {
            fill(dir, n); // the same files again, undoing the writes above
            storage_set_indexed(0);
            storage_init_in(dir.c_str());
            rates(n, seconds, "linear", 1L << 40);
            storage_set_indexed(1);
        }
    }
    // The store keeps the files open until the next storage_init_in; their
    // space is freed then.
    for (int s = 0; s < setSize; s++)
        unlink(set_path(dir, s).c_str());
    rmdir(dir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--fill") == 0)
        return fill(argv[2], atol(argv[3])) ? 0 : 1;
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    std::vector<long> counts;
    for (int i = 2; i < argc; i++)
        counts.push_back(atol(argv[i]));
    if (counts.empty())
        counts = {1000, 100000, 1000000};
    for (long n : counts)
        bench(n, seconds);
    return 0;
}
