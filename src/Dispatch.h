// Dispatch: performs one request against the cache (LRU) and the storage
// (StorageHandler) and turns it into its reply, logging it (RequestLog).
//
// Owns the key locks (KEY_STRIPES stripes by the key's hash) and, with
// sync_writes=1, the number of the last write per stripe and set that a
// reply must wait for. Threads: every worker, for its own requests; the main
// thread sets sync_writes_on before the workers start. Locks: a request holds
// its key's stripe lock (a DEL also the empty key's, taken together) across
// its cache and storage steps; key locks are taken before, and never while
// holding, any lock of the cache or the storage.
#pragma once

#include "KVMessageFormat.h"

#include <cstdint>
#include <mutex>

struct worker_stats;

enum { KEY_STRIPES = 256 };

// With stats_port set: the calling worker's own figures (see KVStats.h), else
// null; set by each worker for itself before it serves.
extern constinit thread_local worker_stats *my_stats;
// sync_writes=1; set before the workers start.
extern bool sync_writes_on;
// The stripe locks; key_locks[key_stripe(key)].lock is key's. Held for the
// whole dispatch of a request on the key, and by whoever drops the key from
// the cache outside a dispatch (a reply whose sync failed). One cache line
// each: stripes packed side by side made workers on different keys take
// each other's lines.
struct alignas(64) key_lock {
    std::mutex lock;
};
extern key_lock key_locks[KEY_STRIPES];
// The stripe of key (a whole key field).
unsigned key_stripe(const char *key);

// Performs the request in m against cache and storage and turns m into its
// reply in place. The log line goes to the calling thread's log ring; formatting
// it waits only while that ring is full (stdout slower than the log).
// Requests on one key are serialised across the cache and the storage step.
void dispatch(message *m, int sock);

// What a reply may show before it is sent: writes up to number seq of set
// (the numbers file_put and file_del report); seq 0 when it shows none.
struct sync_hold {
    unsigned set;
    uint64_t seq;
};
// As dispatch; hold, when not null, receives what the reply must wait for
// under sync_writes=1: the last write to the key's set made by a request on a
// key that shares its lock stripe (the key's own last PUT or DEL among them).
// With hold not null, a request on a set whose sync has failed is answered
// 249 and touches neither cache nor storage.
void dispatch_held(message *m, int sock, sync_hold *hold);

