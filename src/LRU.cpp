#include "LRU.h"

#include "KVMessageFormat.h"
#include "KeyHash.h"
#include "ProcessExit.h"
#include "ProcessLimits.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

static_assert(sizeof(KV::key) == FIELD_SIZE && sizeof(KV::value) == FIELD_SIZE);

// ---- the cache lock ----

// One lock for the whole cache: every operation is a hash probe, a few link
// updates and at most two 256-byte copies. A mutex measured better than a
// spin flag (bench/bench_lru.cpp) once workers outnumber cores, because a
// spinner whose holder is descheduled burns its time slice. LRU_SPIN_LOCK
// builds the spin-flag variant, for that benchmark only.
#ifdef LRU_SPIN_LOCK
static std::atomic<bool> cache_flag{false};

static void lock_cache()
{
    while (cache_flag.exchange(true, std::memory_order_seq_cst)) {
    }
}

static void unlock_cache()
{
    cache_flag.store(false, std::memory_order_release);
}
#else
static std::mutex cache_mutex;

// A waiter first retries for about as long as the section takes: under a
// get-hit load most waits then end without a sleep, whose futex round trip
// and wake-up of an idle core cost more than the section itself. The retries
// are bounded, so a descheduled holder costs a waiter only those.
static void lock_cache()
{
    for (int i = 0; i < 100; i++) {
        if (cache_mutex.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    cache_mutex.lock();
}

static void unlock_cache()
{
    cache_mutex.unlock();
}
#endif

// ---- the tables; all guarded by the cache lock ----

enum {
    MAX_LEVELS = 8, // 64^8 leaves: more than any int slot count
};

static int maxsize;
static KV *array;
// Slots that ever took a key are indexed by key text (chains through
// KV::hash_next). Slots are claimed lowest first, so the never-filled ones are
// exactly [never_filled, maxsize); they still carry the empty key.
static int *buckets;
static size_t bucket_mask;
static int never_filled;
// Recency order: qu is the least recently used valid slot, last the most; -1
// when no slot is valid.
static int qu = -1;
static int last = -1;
// Bitmap tree over the valid flags. Level 0 has one bit per slot, set while
// valid; a bit of level k+1 is set while word j of level k is all ones.
// Padding bits past the end of each level are set, so they are never chosen.
static uint64_t *full_bits[MAX_LEVELS];
static int levels;

// ---- key index ----

static int index_find(const char *key, uint64_t hash)
{
    for (int s = buckets[hash & bucket_mask]; s >= 0; s = array[s].hash_next)
        if (array[s].hash == hash && field_equal(array[s].key, key))
            return s;
    return -1;
}

static void index_add(int slot, uint64_t hash)
{
    int *head = &buckets[hash & bucket_mask];
    array[slot].hash = hash;
    array[slot].hash_next = *head;
    *head = slot;
}

static void index_remove(int slot)
{
    int *link = &buckets[array[slot].hash & bucket_mask];
    while (*link != slot)
        link = &array[*link].hash_next;
    *link = array[slot].hash_next;
}

// The slot that carries key's text, valid or not, or -1. A key occupies at
// most one filled slot; the empty key may also be carried by never-filled
// slots, of which never_filled is the lowest.
static int slot_of(const char *key, uint64_t hash)
{
    int s = index_find(key, hash);
    if (s < 0 && field_len(key) == 0 && never_filled < maxsize)
        s = never_filled;
    return s;
}

// ---- valid-slot bitmap ----

static const uint64_t ALL_ONES = ~(uint64_t)0;

static void mark_valid(int slot)
{
    size_t bit = (size_t)slot;
    for (int k = 0; k < levels; k++) {
        uint64_t *w = &full_bits[k][bit / 64];
        *w |= (uint64_t)1 << (bit % 64);
        if (*w != ALL_ONES)
            return;
        bit /= 64;
    }
}

static void mark_not_valid(int slot)
{
    size_t bit = (size_t)slot;
    for (int k = 0; k < levels; k++) {
        uint64_t *w = &full_bits[k][bit / 64];
        bool was_full = *w == ALL_ONES;
        *w &= ~((uint64_t)1 << (bit % 64));
        if (!was_full)
            return;
        bit /= 64;
    }
}

static int lowest_not_valid()
{
    size_t word = 0;
    for (int k = levels - 1; k >= 0; k--) {
        uint64_t w = full_bits[k][word];
        if (w == ALL_ONES)
            return -1; // only possible at the top: below it a clear bit led here
        word = word * 64 + (size_t)__builtin_ctzll(~w);
    }
    return (int)word;
}

// ---- recency order ----

void remove_element_from_deque(int slot)
{
    KV *s = &array[slot];
    if (s->prev >= 0)
        array[s->prev].next = s->next;
    else
        qu = s->next;
    if (s->next >= 0)
        array[s->next].prev = s->prev;
    else
        last = s->prev;
    s->prev = -1;
    s->next = -1;
}

void insert_into_queue(int slot)
{
    KV *s = &array[slot];
    s->prev = last;
    s->next = -1;
    if (last >= 0)
        array[last].next = slot;
    else
        qu = slot;
    last = slot;
}

// Evictions so far: changed under the cache lock, read by the metrics without it.
static std::atomic<uint64_t> evictions;

uint64_t cache_evictions()
{
    return evictions.load(std::memory_order_relaxed);
}

int remove_front_element()
{
    int slot = qu;
    if (slot < 0)
        return -1;
    evictions.store(evictions.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    remove_element_from_deque(slot);
    array[slot].valid = false;
    mark_not_valid(slot);
    return slot;
}

int find_empty_location()
{
    int slot = lowest_not_valid();
    return slot >= 0 ? slot : remove_front_element();
}

// ---- set-up ----

// A cache that cannot be had at start-up is a cache_size too large for this
// machine: a restart would only fail the same way.
static void *alloc_or_die(size_t count, size_t size)
{
    void *p = calloc(count, size);
    if (p == nullptr) {
        perror("init_cache");
        fatal_exit(EXIT_NO_RESTART); // a smaller cache_size is the operator's to set
    }
    return p;
}

// A cache larger than the memory and swap this server may use is refused
// before it is allocated: where the kernel overcommits, the allocation would
// succeed and the server be killed while it fills the slots (by the kernel,
// or by its cgroup's limit), which a supervisor restarts.
static void refuse_cache_larger_than_memory(int size)
{
    unsigned long long room = memory_room();
    unsigned long long needed = (unsigned long long)size * sizeof(KV);
    if (room == 0 || needed <= room)
        return; // the allocation decides
    fprintf(stderr, "init_cache: cache_size %d needs %llu MiB, more than the %llu MiB of memory and swap this server may use\n",
            size, needed >> 20, room >> 20);
    fatal_exit(EXIT_NO_RESTART);
}

void init_cache(int size)
{
    refuse_cache_larger_than_memory(size);
    // Build the new tables first, publish them under the lock (so workers
    // started earlier see them whole), release the old ones afterwards.
    KV *new_array = (KV *)alloc_or_die((size_t)size, sizeof(KV));
    for (int i = 0; i < size; i++) {
        new_array[i].prev = -1;
        new_array[i].next = -1;
        new_array[i].hash_next = -1;
    }
    size_t nbuckets = 1;
    while (nbuckets < (size_t)size)
        nbuckets *= 2;
    int *new_buckets = (int *)alloc_or_die(nbuckets, sizeof(int));
    for (size_t i = 0; i < nbuckets; i++)
        new_buckets[i] = -1;
    uint64_t *new_bits[MAX_LEVELS] = {};
    int new_levels = 0;
    size_t bits = (size_t)size;
    do {
        size_t words = (bits + 63) / 64;
        uint64_t *level = (uint64_t *)alloc_or_die(words, sizeof(uint64_t));
        if (bits % 64 != 0)
            level[words - 1] = ALL_ONES << (bits % 64);
        new_bits[new_levels] = level;
        new_levels++;
        bits = words;
    } while (bits > 1);

    lock_cache();
    KV *old_array = array;
    int *old_buckets = buckets;
    uint64_t *old_bits[MAX_LEVELS];
    for (int k = 0; k < MAX_LEVELS; k++) {
        old_bits[k] = full_bits[k];
        full_bits[k] = new_bits[k];
    }
    maxsize = size;
    array = new_array;
    buckets = new_buckets;
    bucket_mask = nbuckets - 1;
    never_filled = 0;
    qu = -1;
    last = -1;
    levels = new_levels;
    unlock_cache();

    free(old_array);
    free(old_buckets);
    for (int k = 0; k < MAX_LEVELS; k++)
        free(old_bits[k]);
}

// ---- operations ----

int cache_get(const char *key, char *value)
{
    return cache_get_hashed(key, key_field_hash(key), value);
}

int cache_get_hashed(const char *key, uint64_t hash, char *value)
{
    lock_cache();
    int slot = slot_of(key, hash);
    int found = slot >= 0 && array[slot].valid;
    if (found) {
        if (slot != last) {
            remove_element_from_deque(slot);
            insert_into_queue(slot);
        }
        memcpy(value, array[slot].value, FIELD_SIZE);
    }
    unlock_cache();
    return found;
}

void cache_put(const char *key, const char *value)
{
    cache_put_hashed(key, key_field_hash(key), value);
}

void cache_put_hashed(const char *key, uint64_t hash, const char *value)
{
    lock_cache();
    int slot = slot_of(key, hash);
    if (slot >= 0) {
        if (array[slot].valid)
            remove_element_from_deque(slot);
    } else {
        slot = find_empty_location();
    }
    if (slot >= 0) {
        KV *s = &array[slot];
        bool indexed = slot < never_filled && field_equal(s->key, key);
        if (!indexed) {
            if (slot < never_filled)
                index_remove(slot); // the slot changes hands: drop its old key
            else
                never_filled = slot + 1; // always the lowest never-filled slot
        }
        memcpy(s->key, key, FIELD_SIZE);
        if (!indexed)
            index_add(slot, hash);
        memcpy(s->value, value, FIELD_SIZE);
        s->valid = true;
        s->modified = true;
        mark_valid(slot);
        insert_into_queue(slot);
    }
    unlock_cache();
}

int cache_del(const char *key)
{
    return cache_del_hashed(key, key_field_hash(key));
}

int cache_del_hashed(const char *key, uint64_t hash)
{
    lock_cache();
    int slot = slot_of(key, hash);
    if (slot >= 0 && array[slot].valid) {
        remove_element_from_deque(slot);
        array[slot].valid = false;
        mark_not_valid(slot);
    }
    unlock_cache();
    return slot >= 0;
}

void print_cache_to(FILE *out)
{
    lock_cache();
    for (int i = 0; i < maxsize; i++)
        fprintf(out, "[%d] (%.*s) : (%.*s)\n", array[i].valid ? 1 : 0, field_len(array[i].key), array[i].key,
                field_len(array[i].value), array[i].value);
    unlock_cache();
}

void print_cache()
{
    print_cache_to(stdout);
}
