// The key directory: see KeyDirectory.h for the contract and the locking.
#include "KeyDirectory.h"

#include "KVMessageFormat.h"
#include "KeyHash.h"
#include "SetFileMap.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    MIN_SLOTS = 64,
    BUILD_RECORDS = 2048, // records per read while building
};
static const off_t BUILD_AHEAD = 16 << 20; // bytes read ahead of the build
static const uint64_t REC_MASK = (1ull << REC_BITS) - 1;
static const int64_t MAX_RECORDS = (int64_t)REC_MASK;
static int64_t record_limit = MAX_RECORDS; // lowered by tests; never above MAX_RECORDS

static std::atomic<size_t> index_bytes_now;
static std::atomic<size_t> index_bytes_peak;

static storage_hash_fn hash_override; // set by tests between inits
static bool use_index = true;
static bool presize = true; // off in tests: the plain build, grown from MIN_SLOTS

// Hashes and index tables

uint64_t key_hash(const char *field, size_t len)
{
    if (len == 0)
        return 0;
    return hash_override != nullptr ? hash_override(field, len) : key_field_text_hash(field, len);
}

uint64_t key_hash_from(const char *field, size_t len, uint64_t keyed)
{
    if (len == 0)
        return 0;
    return hash_override != nullptr ? hash_override(field, len) : keyed;
}

uint64_t keydir_text_hash(const char *text, size_t len)
{
    if (len == 0)
        return 0;
    return hash_override != nullptr ? hash_override(text, len) : key_text_hash(text, len);
}

static void count_alloc(size_t bytes)
{
    size_t now = index_bytes_now.fetch_add(bytes) + bytes;
    size_t peak = index_bytes_peak.load();
    while (now > peak && !index_bytes_peak.compare_exchange_weak(peak, now)) {
    }
}

static void count_free(size_t bytes)
{
    index_bytes_now.fetch_sub(bytes);
}

// A table of 2 MiB or more is asked for in huge pages: a probe is a random
// read of it, and with 4 KiB pages nearly each one also missed the TLB (10M
// keys: 128 MB of table).
static const size_t HUGE_PAGE = 2u << 20;

static bool in_huge_pages(size_t bytes)
{
    return bytes >= HUGE_PAGE && bytes % HUGE_PAGE == 0;
}

// A huge table is a mapping of its own, aligned to a huge page: its zeros
// cost no memory until a key lands near them, so a table sized for a file
// of mostly zeroed records holds little more than its keys' pages.
static uint64_t *map_huge(size_t bytes)
{
    void *p = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    uintptr_t start = (uintptr_t)p, aligned = (start + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
    if (aligned > start)
        munmap(p, aligned - start);
    if (aligned + bytes < start + bytes + HUGE_PAGE)
        munmap((void *)(aligned + bytes), start + bytes + HUGE_PAGE - (aligned + bytes));
    madvise((void *)aligned, bytes, MADV_HUGEPAGE);
    return (uint64_t *)aligned;
}

static uint64_t *alloc_slots(uint64_t n)
{
    uint64_t *slots;
    size_t bytes = n * sizeof *slots;
    slots = in_huge_pages(bytes) ? map_huge(bytes) : (uint64_t *)calloc(n, sizeof *slots);
    if (slots != nullptr)
        count_alloc(bytes);
    return slots;
}

static void free_slots(uint64_t *slots, uint64_t n)
{
    if (slots == nullptr)
        return;
    size_t bytes = n * sizeof *slots;
    count_free(bytes);
    if (in_huge_pages(bytes))
        munmap(slots, bytes);
    else
        free(slots);
}

static void place(uint64_t *slots, uint64_t mask, int shift, uint64_t entry)
{
    uint64_t i = entry >> shift;
    while (slots[i] != 0)
        i = (i + 1) & mask;
    slots[i] = entry;
}

static int log2_of(uint64_t n)
{
    int b = 0;
    while ((1ull << b) < n)
        b++;
    return b;
}

// The table add_entry grows to for count entries: the smallest power of two,
// at least MIN_SLOTS, that they fill to at most three quarters.
static uint64_t slots_for(uint64_t count)
{
    uint64_t n = MIN_SLOTS;
    while (count * 4 > n * 3)
        n *= 2;
    return n;
}

// Moves every entry into a table of n slots; false (and nothing changed) when
// it cannot be had.
static bool resize(set_index &ix, uint64_t n)
{
    uint64_t *slots = alloc_slots(n);
    if (slots == nullptr)
        return false;
    int shift = 64 - log2_of(n);
    for (uint64_t i = 0; i <= ix.mask; i++)
        if (ix.slots[i] != 0)
            place(slots, n - 1, shift, ix.slots[i]);
    free_slots(ix.slots, ix.mask + 1);
    ix.slots = slots;
    ix.mask = n - 1;
    ix.shift = shift;
    return true;
}

void release_index(set_index &ix)
{
    free_slots(ix.slots, ix.slots != nullptr ? ix.mask + 1 : 0);
    ix.slots = nullptr;
    ix.count = 0;
    if (ix.free_recs != nullptr)
        count_free(ix.free_cap * sizeof *ix.free_recs);
    free(ix.free_recs);
    ix.free_recs = nullptr;
    ix.free_count = ix.free_cap = 0;
    ix.valid = false;
}

// The set is served by the linear scan from now on; its results stay the same.
void drop_index(set_index &ix, const char *why)
{
    if (ix.valid)
        fprintf(stderr, "storage: index dropped, scanning the set file instead: %s\n", why);
    release_index(ix);
}

// Between a quarter and three quarters full: at most 32 bytes per entry, and
// at most 48 while a resize holds both tables.
void add_entry(set_index &ix, uint64_t hash, int64_t rec)
{
    if (rec >= record_limit) {
        drop_index(ix, "set file has too many records");
        return;
    }
    if ((ix.count + 1) * 4 > (ix.mask + 1) * 3 && !resize(ix, (ix.mask + 1) * 2)) {
        drop_index(ix, "out of memory");
        return;
    }
    place(ix.slots, ix.mask, ix.shift, (hash >> REC_BITS << REC_BITS) | (uint64_t)(rec + 1));
    ix.count++;
}

// Removes record rec's entry, shifting later entries of its probe run back so
// that no lookup stops early at the hole.
static void remove_entry(set_index &ix, uint64_t hash, int64_t rec)
{
    uint64_t i = hash >> ix.shift;
    while (ix.slots[i] != 0 && (ix.slots[i] & REC_MASK) != (uint64_t)(rec + 1))
        i = (i + 1) & ix.mask;
    if (ix.slots[i] == 0)
        return;
    for (uint64_t j = (i + 1) & ix.mask; ix.slots[j] != 0; j = (j + 1) & ix.mask) {
        uint64_t home = ix.slots[j] >> ix.shift;
        // The entry at j may fill the hole at i unless its home lies in (i, j].
        bool home_after_hole = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!home_after_hole) {
            ix.slots[i] = ix.slots[j];
            i = j;
        }
    }
    ix.slots[i] = 0;
    ix.count--;
    if (ix.mask + 1 > MIN_SLOTS && ix.count * 4 <= ix.mask + 1)
        resize(ix, (ix.mask + 1) / 2); // kept as it is when memory is short
}

// Reusable records

// Resizes the heap to cap entries; false (nothing changed) when memory is short.
static bool resize_free(set_index &ix, uint64_t cap)
{
    uint32_t *recs = nullptr;
    if (cap > 0) {
        recs = (uint32_t *)malloc(cap * sizeof *recs);
        if (recs == nullptr)
            return false;
        count_alloc(cap * sizeof *recs);
        if (ix.free_count > 0)
            memcpy(recs, ix.free_recs, ix.free_count * sizeof *recs);
    }
    if (ix.free_recs != nullptr)
        count_free(ix.free_cap * sizeof *recs);
    free(ix.free_recs);
    ix.free_recs = recs;
    ix.free_cap = cap;
    return true;
}

// Grown by half when full and cut to one and a half times the count when less
// than half full: never more than 8 bytes per record, and a resize is paid for
// by at least a quarter of the count in pushes or pops since the last one.
static void push_free(set_index &ix, int64_t rec)
{
    if (ix.free_count == ix.free_cap && !resize_free(ix, ix.free_cap < 2 ? 2 : ix.free_cap + ix.free_cap / 2)) {
        drop_index(ix, "out of memory");
        return;
    }
    uint64_t i = ix.free_count++;
    while (i > 0 && ix.free_recs[(i - 1) / 2] > (uint32_t)rec) {
        ix.free_recs[i] = ix.free_recs[(i - 1) / 2];
        i = (i - 1) / 2;
    }
    ix.free_recs[i] = (uint32_t)rec;
}

void pop_free(set_index &ix)
{
    uint32_t last = ix.free_recs[--ix.free_count];
    uint64_t i = 0;
    for (;;) {
        uint64_t child = 2 * i + 1;
        if (child >= ix.free_count)
            break;
        if (child + 1 < ix.free_count && ix.free_recs[child + 1] < ix.free_recs[child])
            child++;
        if (ix.free_recs[child] >= last)
            break;
        ix.free_recs[i] = ix.free_recs[child];
        i = child;
    }
    if (ix.free_count > 0)
        ix.free_recs[i] = last;
    if (ix.free_count < ix.free_cap / 2)
        resize_free(ix, ix.free_count + ix.free_count / 2); // kept as it is when memory is short
}

// Record rec now reads as the empty key: it becomes the empty key's record
// when it comes first, and the one it displaces becomes reusable. The heap
// holds 32-bit record numbers, which the index's bound keeps exact.
static void note_empty(set_index &ix, int64_t rec)
{
    if (rec >= record_limit) {
        drop_index(ix, "set file has too many records");
        return;
    }
    if (ix.first_empty < 0) {
        ix.first_empty = rec;
    } else if (rec < ix.first_empty) {
        push_free(ix, ix.first_empty);
        ix.first_empty = rec;
    } else {
        push_free(ix, rec);
    }
}

bool read_record(int fd, char *record, int64_t rec)
{
    ssize_t n;
    do
        n = pread(fd, record, RECORD_SIZE, rec * RECORD_SIZE);
    while (n < 0 && errno == EINTR);
    return n == RECORD_SIZE;
}

int64_t index_find(const set_index &ix, int fd, const char *map, const char *key, size_t len, uint64_t hash,
                   char *record)
{
    if (len == 0) {
        // Always pread: past a cut the view reads zeros, which is this key's
        // record, where the file no longer has one.
        if (ix.first_empty < 0 || (record != nullptr && !read_record(fd, record, ix.first_empty)))
            return -1;
        return ix.first_empty;
    }
    // Every entry of the probe run with the same hash bits is a candidate; the
    // lowest-numbered one whose key field matches wins, as in the scan. Short of
    // a hash collision or a key stored twice by hand, that is one read.
    uint64_t tag = hash >> REC_BITS;
    int64_t best = -1;
    char candidate[RECORD_SIZE];
    for (uint64_t i = hash >> ix.shift; ix.slots[i] != 0; i = (i + 1) & ix.mask) {
        uint64_t e = ix.slots[i];
        int64_t rec = (int64_t)(e & REC_MASK) - 1;
        if ((e >> REC_BITS) != tag || (best >= 0 && rec > best))
            continue;
        bool match;
        // Whole records below ix.records only: the view is never read where
        // the file may not reach.
        if (map != nullptr && rec < ix.records) {
            match = set_map_match(map, rec, key, record) == 1;
        } else {
            match = read_record(fd, candidate, rec) && field_equal(candidate, key);
            if (match && record != nullptr)
                memcpy(record, candidate, RECORD_SIZE);
        }
        if (match)
            best = rec;
    }
    return best;
}

void build_index(set_index &ix, int fd)
{
    ix = set_index{};
    ix.first_empty = -1;
    if (!use_index)
        return;
    // Sized at once for every whole record the file holds now, as if all were
    // keyed: growing by doubling from the smallest table moved every entry
    // about once more and held two tables at each step. Cut to the size the
    // keys call for at the end, so the table is the one add_entry would have
    // grown. Without the memory for it (most records zeroed, perhaps), grown.
    struct stat st;
    uint64_t want = MIN_SLOTS;
    if (presize && fstat(fd, &st) == 0 && st.st_size / RECORD_SIZE < record_limit)
        want = slots_for((uint64_t)(st.st_size / RECORD_SIZE));
    ix.slots = alloc_slots(want);
    if (ix.slots == nullptr && want > MIN_SLOTS)
        ix.slots = alloc_slots(want = MIN_SLOTS);
    ix.mask = want - 1;
    ix.shift = 64 - log2_of(want);
    ix.valid = ix.slots != nullptr;
    // Read without the kernel's readahead, which caches the file in large
    // folios: a record write (512 bytes) into one walks all its blocks and
    // dirties all of it, so writes ran several times slower after the
    // start-up than into the small folios this leaves. Its own readahead
    // instead (WILLNEED reads ahead in small folios and does not wait), so
    // the disk reads on while the records already read are indexed.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    posix_fadvise(fd, 0, BUILD_AHEAD, POSIX_FADV_WILLNEED);
    char *buf = (char *)malloc((size_t)BUILD_RECORDS * RECORD_SIZE);
    uint64_t *hashes = (uint64_t *)malloc(BUILD_RECORDS * sizeof *hashes);
    if (buf == nullptr || hashes == nullptr)
        drop_index(ix, "out of memory");
    while (ix.valid) {
        posix_fadvise(fd, ix.records * RECORD_SIZE + BUILD_AHEAD, (off_t)BUILD_RECORDS * RECORD_SIZE,
                      POSIX_FADV_WILLNEED);
        ssize_t n = pread(fd, buf, (size_t)BUILD_RECORDS * RECORD_SIZE, ix.records * RECORD_SIZE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            drop_index(ix, strerror(errno)); // the scan decides record by record
            break;
        }
        if (n < RECORD_SIZE)
            break; // end of file, or a torn trailing record that the scan ignores too
        // Hashes first, each key's first slot fetched ahead, then the entries:
        // the table is far larger than the caches.
        size_t whole = (size_t)n / RECORD_SIZE;
        for (size_t k = 0; k < whole; k++) {
            const char *key = buf + k * RECORD_SIZE;
            size_t len = (size_t)field_len(key);
            hashes[k] = key_hash(key, len);
            if (len != 0)
                __builtin_prefetch(&ix.slots[hashes[k] >> ix.shift]);
        }
        for (size_t k = 0; k < whole && ix.valid; k++, ix.records++) {
            if (buf[k * RECORD_SIZE] != 0)
                add_entry(ix, hashes[k], ix.records);
            else
                note_empty(ix, ix.records);
        }
    }
    free(hashes);
    free(buf);
    posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
    if (ix.valid && slots_for(ix.count) < ix.mask + 1)
        resize(ix, slots_for(ix.count)); // kept as it is when memory is short
}

void note_zeroed(set_index &ix, uint64_t hash, int64_t rec)
{
    remove_entry(ix, hash, rec);
    note_empty(ix, rec);
}

size_t keydir_bytes()
{
    return index_bytes_now.load();
}

size_t keydir_peak_bytes()
{
    return index_bytes_peak.load();
}

void keydir_reset_peak()
{
    index_bytes_peak.store(index_bytes_now.load());
}

void keydir_set_hash(storage_hash_fn hash)
{
    hash_override = hash;
}

void keydir_set_indexed(bool on)
{
    use_index = on;
}

void keydir_set_presized(bool on)
{
    presize = on;
}

void keydir_set_record_limit(int64_t records)
{
    record_limit = records > 0 && records < MAX_RECORDS ? records : MAX_RECORDS;
}
