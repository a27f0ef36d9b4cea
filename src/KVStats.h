// The server's figures for its metrics. The request path pays no shared atomic
// and no lock for them: each worker counts into its own record, which only it
// writes (a relaxed load and store, no read-modify-write); the main thread and
// the journal's commit and checkpoint threads have records of their own. A scrape reads every record with
// relaxed loads and sums them, so it never blocks a worker.
// A leaf: it knows nothing of the server, the cache or the storage that count
// into it; the metrics listener adds their own figures to a scrape.
#pragma once

#include <atomic>
#include <cstdint>

// Request ops and reply statuses as the metrics label them.
enum { STATS_GET, STATS_PUT, STATS_DEL, STATS_OTHER_OP, STATS_OPS };
enum { STATS_200, STATS_240, STATS_249, STATS_OTHER_STATUS, STATS_STATUSES };
// Why a TLS handshake failed, as the metrics label it.
enum {
    STATS_TLS_NO_CERTIFICATE,
    STATS_TLS_UNKNOWN_CA,
    STATS_TLS_EXPIRED,
    STATS_TLS_PROTOCOL,
    STATS_TLS_OTHER,
    STATS_TLS_REASONS
};
int stats_op_of(unsigned char op);
int stats_status_of(unsigned char status);

enum {
    LATENCY_BOUNDS = 18, // request latency buckets, 10 us to 5 s
    SYNC_BOUNDS = 14,    // sync round buckets, 100 us to 10 s
    STATS_MAX_BOUNDS = 18,
};
extern const uint64_t latency_bounds_ns[LATENCY_BOUNDS];
extern const uint64_t sync_bounds_ns[SYNC_BOUNDS];

// One observer, any number of readers. counts are per bucket (not
// cumulative); the last one counts what is above every bound.
struct stats_histogram {
    std::atomic<uint64_t> counts[STATS_MAX_BOUNDS + 1];
    std::atomic<uint64_t> sum_ns;
};

// Written by one worker alone.
struct alignas(64) worker_stats {
    std::atomic<uint64_t> replies[STATS_OPS][STATS_STATUSES]; // replies handed to the socket
    stats_histogram latency[STATS_OPS]; // last request byte read to its reply handed to the socket
    std::atomic<uint64_t> cache_hits, cache_misses;
    std::atomic<uint64_t> storage_reads, storage_writes, storage_write_failures;
    std::atomic<uint64_t> connections_opened, connections_closed;
    std::atomic<uint64_t> tls_opened, tls_closed; // TLS connections registered and closed
    std::atomic<uint64_t> tls_failures[STATS_TLS_REASONS]; // handshakes failed, by reason
};

inline void stats_add(std::atomic<uint64_t> &counter, uint64_t n = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
// By its single observer: bounds holds n bucket bounds in ascending order.
void stats_observe(stats_histogram &h, const uint64_t *bounds, int n, uint64_t ns);
int64_t stats_now_ns(); // CLOCK_MONOTONIC

// Worker records: one for each worker the server may run (its MAX_WORKERS).
enum { STATS_WORKER_SLOTS = 50 };
// Record slot of worker i (0 <= i < STATS_WORKER_SLOTS); the scrape sums the first
// stats_set_workers(n) of them.
worker_stats *stats_worker(int i);
void stats_set_workers(int n);
// The main thread alone: a connection accepted; an accept refused for want of
// a descriptor (EMFILE, ENFILE).
void stats_accepted();
void stats_tls_accepted(); // one of them on the TLS port
void stats_descriptor_limit();
// The journal's commit thread alone: one round (the pwrite of every entry
// appended since the last, and one fdatasync of the journal) of ns nanoseconds.
void stats_sync_round(uint64_t ns, bool ok);
// The journal's checkpoint thread alone: one checkpoint done (the set files and
// the journal's header synced), or failed.
void stats_checkpoint(bool ok);

// What a scrape reads: every record summed.
struct stats_totals {
    uint64_t replies[STATS_OPS][STATS_STATUSES];
    uint64_t latency_counts[STATS_OPS][LATENCY_BOUNDS + 1];
    uint64_t latency_sum_ns[STATS_OPS];
    uint64_t cache_hits, cache_misses;
    uint64_t cache_evictions; // the cache's own count: left 0 here, the scrape reads it from the cache
    uint64_t storage_reads, storage_writes, storage_write_failures;
    uint64_t connections_opened, connections_closed, connections_accepted, descriptor_limit;
    uint64_t sync_rounds, sync_failures; // the journal's commit rounds
    uint64_t sync_counts[SYNC_BOUNDS + 1];
    uint64_t sync_sum_ns;
    uint64_t checkpoints, checkpoint_failures;
    uint64_t tls_accepted, tls_opened, tls_closed;
    uint64_t tls_failures[STATS_TLS_REASONS];
};
void stats_collect(stats_totals *out);
