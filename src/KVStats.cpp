/*
 * Counts requests, replies, durations and journal work, and sums the counts on demand for a
 * scrape. Each worker adds to its own slot of a static array, while the accept, commit and
 * checkpoint figures sit in separate statics. Adding is a plain load and store, so a counter with
 * two writing threads would lose counts. stats_collect reads only as many slots as
 * stats_set_workers last stored, so until that call the workers' figures are missing from the
 * totals.
 */
#include "KVStats.h"

#include "KVMessageFormat.h"

#include <cstring>
#include <ctime>

const uint64_t latency_bounds_ns[LATENCY_BOUNDS] = {
    10000,    25000,    50000,     100000,    250000,    500000,     1000000,    2500000,    5000000,
    10000000, 25000000, 50000000, 100000000, 250000000, 500000000, 1000000000, 2500000000, 5000000000,
};
const uint64_t sync_bounds_ns[SYNC_BOUNDS] = {
    100000,   250000,    500000,    1000000,    2500000,    5000000,    10000000,
    25000000, 50000000, 100000000, 250000000, 1000000000, 2500000000, 10000000000,
};

static worker_stats workers[STATS_WORKER_SLOTS];
static std::atomic<int> worker_count;

// The main thread's, the commit thread's and the checkpoint thread's own figures.
static std::atomic<uint64_t> accepted, tls_accepted, descriptor_limit;
// Of the histogram's 19 count slots, sync rounds use the first 15: one per bound and one for
// longer rounds.
static struct {
    std::atomic<uint64_t> rounds, failures;
    stats_histogram duration;
} commits;
static std::atomic<uint64_t> checkpoints, checkpoint_failures;

// Folding unknown bytes into the last label keeps the result a valid index into the replies and
// latency arrays.
int stats_op_of(unsigned char op)
{
    switch (op) {
    case OP_GET: return STATS_GET;
    case OP_PUT: return STATS_PUT;
    case OP_DEL: return STATS_DEL;
    default: return STATS_OTHER_OP;
    }
}

int stats_status_of(unsigned char status)
{
    switch (status) {
    case STATUS_OK: return STATS_200;
    case STATUS_NOT_FOUND: return STATS_240;
    case STATUS_STORAGE_ERROR: return STATS_249;
    default: return STATS_OTHER_STATUS;
    }
}

void stats_observe(stats_histogram &h, const uint64_t *bounds, int n, uint64_t ns)
{
    int b = 0;
    // A bound belongs to its own bucket: with the latency bounds, 10000 ns lands in bucket 0,
    // 10001 in bucket 1, and 6 s passes all 18 bounds and lands in bucket 18.
    while (b < n && ns > bounds[b])
        b++;
    stats_add(h.counts[b]);
    stats_add(h.sum_ns, ns);
}

int64_t stats_now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Widened before multiplying, so the product is computed in 64 bits whatever the width of
    // time_t.
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

worker_stats *stats_worker(int i)
{
    return &workers[i];
}

void stats_set_workers(int n)
{
    worker_count.store(n);
}

void stats_accepted()
{
    stats_add(accepted);
}

void stats_tls_accepted()
{
    stats_add(tls_accepted);
}

void stats_descriptor_limit()
{
    stats_add(descriptor_limit);
}

void stats_sync_round(uint64_t ns, bool ok)
{
    // Failed rounds count here and in the duration too, so successes are rounds minus failures.
    stats_add(commits.rounds);
    if (!ok)
        stats_add(commits.failures);
    stats_observe(commits.duration, sync_bounds_ns, SYNC_BOUNDS, ns);
}

void stats_checkpoint(bool ok)
{
    // Unlike sync rounds, a failed checkpoint is not in checkpoints; attempts are the sum of both.
    stats_add(ok ? checkpoints : checkpoint_failures);
}

static uint64_t get(const std::atomic<uint64_t> &a)
{
    return a.load(std::memory_order_relaxed);
}

void stats_collect(stats_totals *t)
{
    // The worker loop adds with +=, so the totals must start at zero.
    memset(t, 0, sizeof *t);
    int n = worker_count.load();
    for (int w = 0; w < n; w++) {
        const worker_stats &ws = workers[w];
        for (int op = 0; op < STATS_OPS; op++) {
            for (int st = 0; st < STATS_STATUSES; st++)
                t->replies[op][st] += get(ws.replies[op][st]);
            // The bound is inclusive to take in the bucket above the last bound.
            for (int b = 0; b <= LATENCY_BOUNDS; b++)
                t->latency_counts[op][b] += get(ws.latency[op].counts[b]);
            t->latency_sum_ns[op] += get(ws.latency[op].sum_ns);
        }
        t->cache_hits += get(ws.cache_hits);
        t->cache_misses += get(ws.cache_misses);
        t->storage_reads += get(ws.storage_reads);
        t->storage_writes += get(ws.storage_writes);
        t->storage_write_failures += get(ws.storage_write_failures);
        t->connections_closed += get(ws.connections_closed); // first: never more closed than opened
        t->connections_opened += get(ws.connections_opened);
        t->tls_closed += get(ws.tls_closed);
        t->tls_opened += get(ws.tls_opened);
        for (int r = 0; r < STATS_TLS_REASONS; r++)
            t->tls_failures[r] += get(ws.tls_failures[r]);
    }
    t->tls_accepted = get(tls_accepted);
    t->connections_accepted = get(accepted);
    t->descriptor_limit = get(descriptor_limit);
    t->sync_rounds = get(commits.rounds);
    t->sync_failures = get(commits.failures);
    // Counts and sum are loaded separately while rounds may be finishing, so they can differ by a
    // round in progress.
    for (int b = 0; b <= SYNC_BOUNDS; b++)
        t->sync_counts[b] = get(commits.duration.counts[b]);
    t->sync_sum_ns = get(commits.duration.sum_ns);
    t->checkpoints = get(checkpoints);
    t->checkpoint_failures = get(checkpoint_failures);
}
