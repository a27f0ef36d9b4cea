// Dispatch: one request against the cache and the storage, under its key's lock.
#include "Dispatch.h"

#include "KVStats.h"
#include "KeyHash.h"
#include "LRU.h"
#include "RequestLog.h"
#include "StorageHandler.h"

#include <cstdint>
#include <mutex>

// With stats_port set: the calling worker's own figures (see KVStats.h), else null.
constinit thread_local worker_stats *my_stats = nullptr;

// Held for the whole dispatch of a request, so the cache step and the storage
// step of requests on one key never interleave. Taken before, and never while
// holding, any lock of the cache or the storage.
key_lock key_locks[KEY_STRIPES];

// With sync_writes=1: per stripe and set, the number of the last write to the
// set by a request on the stripe (guarded by the stripe's lock). A reply on a
// key of the stripe may show that write, so it is sent only once the write is
// synced.
bool sync_writes_on;
static uint64_t stripe_writes[KEY_STRIPES][setSize];

// Stripe, cache bucket and index slot all come from one keyed hash of the
// key, computed once per request: the stripe from its low bits, the bucket
// from its low bits too (same keys, same chains as before), the index slot
// from its top bits.
static unsigned stripe_of(uint64_t hash)
{
    return (unsigned)(hash % KEY_STRIPES);
}

unsigned key_stripe(const char *key)
{
    return stripe_of(key_field_hash(key));
}

void dispatch(message *m, int sock)
{
    dispatch_held(m, sock, nullptr);
}

void dispatch_held(message *m, int sock, sync_hold *hold)
{
    // With sync_writes=1 a set whose sync has failed answers every request on
    // it with 249 until a restart: what its file holds on disk is unknown.
    if (hold != nullptr && (m->status == OP_GET || m->status == OP_PUT || m->status == OP_DEL) &&
        storage_set_failed(set_of(m->key))) {
        if (log_requests_on)
            log_request(m, sock);
        m->status = STATUS_STORAGE_ERROR;
        return;
    }
    switch (m->status) {
    case OP_GET: {
        if (log_requests_on)
            log_request(m, sock);
        uint64_t hash = key_field_hash(m->key);
        unsigned stripe = stripe_of(hash);
        std::lock_guard<std::mutex> guard(key_locks[stripe].lock);
        if (cache_get_hashed(m->key, hash, m->value)) {
            m->status = STATUS_OK;
            if (my_stats != nullptr)
                stats_add(my_stats->cache_hits);
        } else {
            if (my_stats != nullptr) {
                stats_add(my_stats->cache_misses);
                stats_add(my_stats->storage_reads);
            }
            if (file_get_hashed(m->key, hash, m->value)) {
                cache_put_hashed(m->key, hash, m->value);
                m->status = STATUS_OK;
            } else {
                m->status = STATUS_NOT_FOUND;
            }
        }
        if (hold != nullptr) {
            hold->set = set_of(m->key);
            hold->seq = stripe_writes[stripe][hold->set];
        }
        break;
    }
    case OP_PUT: {
        if (log_requests_on)
            log_request(m, sock);
        uint64_t hash = key_field_hash(m->key);
        unsigned stripe = stripe_of(hash);
        std::lock_guard<std::mutex> guard(key_locks[stripe].lock);
        cache_put_hashed(m->key, hash, m->value);
        uint64_t seq;
        if (file_put_hashed(m->key, hash, m->value, &seq) == 0) {
            m->status = STATUS_OK;
        } else {
            cache_del_hashed(m->key, hash); // the cache never holds what storage does not
            m->status = STATUS_STORAGE_ERROR;
        }
        if (my_stats != nullptr)
            stats_add(m->status == STATUS_OK ? my_stats->storage_writes : my_stats->storage_write_failures);
        if (hold != nullptr) {
            hold->set = set_of(m->key);
            hold->seq = stripe_writes[stripe][hold->set] = seq;
        }
        break;
    }
    case OP_DEL: {
        if (log_requests_on)
            log_request(m, sock);
        // A zeroed record reads as the empty key, so deleting any key can change
        // what the empty key finds in storage: its cache entry goes too, under
        // its own stripe, so a GET of it cannot refill the old value meanwhile.
        static const char empty_key[FIELD_SIZE] = {};
        uint64_t hash = key_field_hash(m->key), empty_hash = key_field_hash(empty_key);
        unsigned stripe = stripe_of(hash), empty_stripe = stripe_of(empty_hash);
        std::mutex &mine = key_locks[stripe].lock;
        std::mutex &empty = key_locks[empty_stripe].lock;
        std::unique_lock<std::mutex> first(mine, std::defer_lock), second(empty, std::defer_lock);
        if (&mine == &empty)
            first.lock();
        else
            std::lock(first, second);
        cache_del_hashed(m->key, hash);
        uint64_t seq;
        int found = file_del_hashed(m->key, hash, &seq);
        if (found != 0 && m->key[0] != '\0') // a failed zeroing may have cleared the key text
            cache_del_hashed(empty_key, empty_hash);
        m->status = found == 1 ? STATUS_OK : found == 0 ? STATUS_NOT_FOUND : STATUS_STORAGE_ERROR;
        if (my_stats != nullptr && found != 0)
            stats_add(found == 1 ? my_stats->storage_writes : my_stats->storage_write_failures);
        if (hold != nullptr) {
            unsigned set = set_of(m->key);
            // The zeroed record may be what the empty key finds: its replies wait too.
            if (found != 0)
                stripe_writes[stripe][set] = stripe_writes[empty_stripe][set] = seq;
            hold->set = set;
            hold->seq = stripe_writes[stripe][set];
        }
        break;
    }
    default:
        break; // unknown op codes come back unchanged
    }
}
