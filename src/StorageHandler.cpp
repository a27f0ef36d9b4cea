#include "StorageHandler.h"

#include "KVMessageFormat.h"
#include "KVStats.h"
#include "KeyHash.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Per set, all created by storage_init and alive until the process ends.
static int *fds;            // set file descriptors
static sem_t *mutex;        // held by one writer or by the group of current readers
static sem_t *readerLocks;  // guards readCounters
static int *readCounters;   // readers inside the set; guarded by readerLocks

// An index entry: the top HASH_BITS bits of the key text's hash, then the
// record number + 1 in the low REC_BITS bits; 0 marks a free slot. The slot a
// key starts probing from is the top bits of its hash, so a table can be
// rebuilt at another size from its entries alone.
enum {
    REC_BITS = 26, // 2^26 - 1 records (32 GiB) per set; a longer file is scanned linearly
    HASH_BITS = 64 - REC_BITS,
    MIN_SLOTS = 64,
    BUILD_RECORDS = 2048, // records per read while building
};
static const uint64_t REC_MASK = (1ull << REC_BITS) - 1;
static const int64_t MAX_RECORDS = (int64_t)REC_MASK;
static int64_t record_limit = MAX_RECORDS; // lowered by tests; never above MAX_RECORDS

// Guarded by mutex[s]: changed only by a writer holding it alone, read by
// readers while their group holds it, so no reader sees a change half done.
struct set_index {
    uint64_t *slots;     // linear probing over mask + 1 slots, a power of two; null when !valid
    uint64_t mask;
    int shift;           // 64 - log2(slots): a hash's top bits pick its first slot
    uint64_t count;      // entries: records whose key text is not empty
    int64_t records;     // whole records in the file; the next append goes after them
    int64_t first_empty; // first record whose key text is empty, -1 if none
    // Every other record whose key text is empty: no lookup reaches it, so a
    // new key is written into the lowest of them before the file grows. A
    // binary min-heap, 4 bytes per record, at most twice that allocated.
    uint32_t *free_recs;
    uint64_t free_count;
    uint64_t free_cap;
    bool valid;          // false: this set is served by the linear scan alone
};
static set_index *indexes;

// A copy of each index's sizes for the metrics, stored under mutex[s] (or
// before the first request) as they change, read from any thread.
struct published_figures {
    std::atomic<int64_t> records, live_keys, reusable;
};
static published_figures published[setSize];

static void publish_figures(unsigned s)
{
    const set_index &ix = indexes[s];
    published[s].records.store(ix.valid ? ix.records : -1, std::memory_order_relaxed);
    published[s].live_keys.store(ix.valid ? (int64_t)ix.count : -1, std::memory_order_relaxed);
    published[s].reusable.store(ix.valid ? (int64_t)ix.free_count : -1, std::memory_order_relaxed);
}

static std::atomic<size_t> index_bytes_now;
static std::atomic<size_t> index_bytes_peak;

static storage_hash_fn hash_override; // set by tests between inits
static bool use_index = true;

// Durable writes. Every write to a set's file gets the next number of its set
// (written, under mutex[s]), once it has completed. One syncer thread per set
// runs fdatasync while anyone waits on a write it has not covered, and each
// fdatasync covers every write numbered before it began: however many
// requests wait, they share it. The first failed fdatasync fails the set for
// good: nothing after synced is ever called durable.
enum { MAX_LISTENERS = 64 };

struct set_sync {
    std::atomic<uint64_t> written;  // writes completed; changed under mutex[s]
    std::atomic<uint64_t> wanted;   // the highest write number someone waits on
    std::atomic<uint64_t> synced;   // every write up to this one is on stable storage
    std::atomic<bool> failed;       // a fdatasync failed: no write after synced will be
    std::mutex lock;                // guards stop, and orders the syncer's sleep
    std::condition_variable work;   // the syncer sleeps here
    bool stop;
    pthread_t thread;
    bool running;
    char name[32];                  // "File<i>.txt", for the failure line
};
static set_sync syncs[setSize];
static bool sync_on;

// Workers waiting on syncs: each round ends by writing the eventfd of every
// listener armed since the last one.
struct sync_listener {
    int efd;
    std::atomic<bool> armed;
};
static sync_listener listeners[MAX_LISTENERS];
static std::atomic<int> listener_count;
static std::mutex listeners_lock; // serialises registration

unsigned modulus(const unsigned char *num, int size, unsigned divisor)
{
    (void)size; // only the first divisor bytes decide, whatever the length
    unsigned rem = 0;
    for (unsigned i = 0; i < divisor; i++)
        rem += num[i] % divisor;
    return rem % divisor;
}

// Bytes past the key's terminator are not part of the key, so they count as
// zero: otherwise the empty key sent with leftover bytes after its terminator
// would land in a set chosen by those bytes and be found there only by chance.
// Every key of one character or more reads exactly the raw bytes.
unsigned set_of(const char *key)
{
    unsigned char head[setSize] = {};
    for (int i = 0; i < setSize && key[i] != '\0'; i++)
        head[i] = (unsigned char)key[i];
    return modulus(head, FIELD_SIZE, setSize);
}

// A waiter retries for about as long as a record read or write takes before
// it sleeps: with GETs and PUTs on every worker, sleeping on these semaphores
// (a futex round trip and the wake-up of an idle core) cost more than the
// sections they guard. Bounded, so a descheduled holder costs only the retries.
enum { SEM_SPINS = 200 };

static void sem_wait_retry(sem_t *s)
{
    for (int i = 0; i < SEM_SPINS; i++) {
        if (sem_trywait(s) == 0)
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

// Reader-preferring: the first reader in takes mutex for the whole group and
// the last one out releases it, so mutex has no owner.
static void enter_reader(unsigned s)
{
    sem_wait_retry(&readerLocks[s]);
    if (++readCounters[s] == 1)
        sem_wait_retry(&mutex[s]);
    sem_post(&readerLocks[s]);
}

static void leave_reader(unsigned s)
{
    sem_wait_retry(&readerLocks[s]);
    if (--readCounters[s] == 0)
        sem_post(&mutex[s]);
    sem_post(&readerLocks[s]);
}

// Hashes and index tables

// The hash of the first len bytes of a 256-byte field; 0 for the empty key,
// which the tables never hold.
static uint64_t key_hash(const char *field, size_t len)
{
    if (len == 0)
        return 0;
    return hash_override != nullptr ? hash_override(field, len) : key_field_text_hash(field, len);
}

uint64_t storage_key_hash(const char *text, size_t len)
{
    if (len == 0)
        return 0;
    return hash_override != nullptr ? hash_override(text, len) : key_text_hash(text, len);
}

void storage_set_hash_seed(const uint64_t *seed)
{
    key_hash_set_seed(seed);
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

static uint64_t *alloc_slots(uint64_t n)
{
    uint64_t *slots = (uint64_t *)calloc(n, sizeof *slots);
    if (slots != nullptr)
        count_alloc(n * sizeof *slots);
    return slots;
}

static void free_slots(uint64_t *slots, uint64_t n)
{
    if (slots != nullptr)
        count_free(n * sizeof *slots);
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

static void release_index(set_index &ix)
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
static void drop_index(set_index &ix, const char *why)
{
    if (ix.valid)
        fprintf(stderr, "storage: index dropped, scanning the set file instead: %s\n", why);
    release_index(ix);
}

// Between a quarter and three quarters full: at most 32 bytes per entry, and
// at most 48 while a resize holds both tables.
static void add_entry(set_index &ix, uint64_t hash, int64_t rec)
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

static void pop_free(set_index &ix)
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

// Reads whole record rec; false on a short read or an error.
static bool read_record(int fd, char *record, int64_t rec)
{
    ssize_t n;
    do
        n = pread(fd, record, RECORD_SIZE, rec * RECORD_SIZE);
    while (n < 0 && errno == EINTR);
    return n == RECORD_SIZE;
}

// The first record holding key, as file_search would find it: its number, or
// -1. record, when not null, receives the record read. With record null the
// empty key's record is not read at all: it is the first zeroed or empty one.
// Caller holds set s's lock.
static int64_t index_find(int s, const char *key, size_t len, uint64_t hash, char *record)
{
    const set_index &ix = indexes[s];
    if (len == 0) {
        if (ix.first_empty < 0 || (record != nullptr && !read_record(fds[s], record, ix.first_empty)))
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
        if (read_record(fds[s], candidate, rec) && field_equal(candidate, key)) {
            best = rec;
            if (record != nullptr)
                memcpy(record, candidate, RECORD_SIZE);
        }
    }
    return best;
}

// One sequential pass over set s's file.
static void build_index(int s)
{
    set_index &ix = indexes[s];
    ix = set_index{};
    ix.first_empty = -1;
    if (!use_index)
        return;
    ix.slots = alloc_slots(MIN_SLOTS);
    ix.mask = MIN_SLOTS - 1;
    ix.shift = 64 - log2_of(MIN_SLOTS);
    ix.valid = ix.slots != nullptr;
    char *buf = (char *)malloc((size_t)BUILD_RECORDS * RECORD_SIZE);
    uint64_t *hashes = (uint64_t *)malloc(BUILD_RECORDS * sizeof *hashes);
    if (buf == nullptr || hashes == nullptr)
        drop_index(ix, "out of memory");
    while (ix.valid) {
        ssize_t n = pread(fds[s], buf, (size_t)BUILD_RECORDS * RECORD_SIZE, ix.records * RECORD_SIZE);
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
}

static void *build_thread(void *set)
{
    build_index((int)(intptr_t)set);
    return nullptr;
}

// Record rec, which held a non-empty key, now reads as the empty key.
static void note_zeroed(set_index &ix, uint64_t hash, int64_t rec)
{
    remove_entry(ix, hash, rec);
    note_empty(ix, rec);
}

// After a failed write at rec, which held key: the operating system may have
// written part of it. Only a partly zeroed key field can change the key text
// (a partial rewrite of a key with itself keeps it), so re-read and follow.
// Reads record rec back after a failed write to it; false, with the index
// dropped, when it cannot be read.
static bool reread_after_failure(int s, char *record, int64_t rec)
{
    if (read_record(fds[s], record, rec))
        return true;
    drop_index(indexes[s], "set file unreadable after a failed write");
    return false;
}

static void follow_failed_delete(int s, const char *key, uint64_t hash, int64_t rec)
{
    char record[RECORD_SIZE];
    if (reread_after_failure(s, record, rec) && !field_equal(record, key))
        note_zeroed(indexes[s], hash, rec);
}

size_t storage_index_bytes()
{
    return index_bytes_now.load();
}

size_t storage_index_peak_bytes()
{
    return index_bytes_peak.load();
}

size_t storage_free_records()
{
    size_t n = 0;
    for (int s = 0; indexes != nullptr && s < setSize; s++)
        n += indexes[s].free_count;
    return n;
}

size_t storage_index_entries()
{
    size_t n = 0;
    for (int s = 0; indexes != nullptr && s < setSize; s++)
        n += indexes[s].count;
    return n;
}

void storage_set_hash(storage_hash_fn hash)
{
    hash_override = hash;
}

void storage_set_indexed(int on)
{
    use_index = on != 0;
}

void storage_set_record_limit(int64_t records)
{
    record_limit = records > 0 && records < MAX_RECORDS ? records : MAX_RECORDS;
}

void storage_set_sync(int on)
{
    sync_on = on != 0;
}

static void wake_listeners()
{
    int n = listener_count.load();
    for (int i = 0; i < n; i++)
        if (listeners[i].armed.exchange(false)) {
            uint64_t one = 1;
            ssize_t w;
            do
                w = write(listeners[i].efd, &one, sizeof one);
            while (w < 0 && errno == EINTR);
        }
}

static void *sync_thread(void *set)
{
    int s = (int)(intptr_t)set;
    set_sync &y = syncs[s];
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(y.lock);
            y.work.wait(guard, [&] { return y.stop || (y.wanted.load() > y.synced.load() && !y.failed.load()); });
            if (y.stop)
                return nullptr;
        }
        // Every write counted here has completed, so this fdatasync, begun
        // after, covers it; writes completing meanwhile wait for the next.
        uint64_t upto = y.written.load();
        int64_t started = stats_now_ns();
        int r;
        do
            r = fdatasync(fds[s]);
        while (r != 0 && errno == EINTR);
        stats_sync_round((unsigned)s, (uint64_t)(stats_now_ns() - started), r == 0);
        if (r == 0) {
            y.synced.store(upto);
        } else {
            // Retrying would report success for pages the kernel has dropped.
            perror("fdatasync");
            fprintf(stderr, "storage: %s could not be synced; every request on it is answered 249 until the "
                            "server is restarted\n", y.name);
            y.failed.store(true);
        }
        wake_listeners();
    }
}

static void stop_syncers()
{
    for (int i = 0; i < setSize; i++) {
        set_sync &y = syncs[i];
        if (!y.running)
            continue;
        {
            std::lock_guard<std::mutex> guard(y.lock);
            y.stop = true;
        }
        y.work.notify_one();
        pthread_join(y.thread, nullptr);
        y.running = false;
    }
}

static void start_syncers()
{
    for (int i = 0; i < setSize; i++) {
        set_sync &y = syncs[i];
        y.written = y.wanted = y.synced = 0;
        y.failed = false;
        y.stop = false;
        snprintf(y.name, sizeof y.name, "File%d.txt", i);
        if (!sync_on)
            continue;
        if (pthread_create(&y.thread, nullptr, sync_thread, (void *)(intptr_t)i) != 0) {
            perror("sync thread");
            exit(1);
        }
        y.running = true;
    }
}

int storage_sync_state(unsigned s, uint64_t seq)
{
    set_sync &y = syncs[s];
    // failed is read first: a round that synced seq before failing is seen.
    bool failed = y.failed.load();
    if (seq <= y.synced.load())
        return 1;
    return failed ? -1 : 0;
}

bool storage_set_failed(unsigned s)
{
    return syncs[s].failed.load(std::memory_order_relaxed);
}

void storage_sync_request(unsigned s, uint64_t seq)
{
    set_sync &y = syncs[s];
    uint64_t w = y.wanted.load();
    while (w < seq && !y.wanted.compare_exchange_weak(w, seq)) {
    }
    if (w >= seq)
        return; // someone asked for as much already, and woke the syncer
    std::lock_guard<std::mutex> guard(y.lock);
    y.work.notify_one();
}

int storage_sync_listen(int efd)
{
    std::lock_guard<std::mutex> guard(listeners_lock);
    int n = listener_count.load();
    if (n == MAX_LISTENERS)
        return -1;
    listeners[n].efd = efd;
    listeners[n].armed = false;
    listener_count.store(n + 1);
    return n;
}

void storage_sync_arm(int slot)
{
    listeners[slot].armed.store(true);
}

enum { OPEN_TRIES = 100 };

// Opens set file i of dir into fds[i], locked; creates it only when create,
// and returns false when it is missing and may not be created. Failures are
// reported on stdout and end the process (status 1).
static bool open_set_file(const char *dir, int i, bool create)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/File%d.txt", dir, i);
    for (int tries = 0; tries < OPEN_TRIES; tries++) {
        int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0700);
        if (fd < 0 && errno == ENOENT && !create)
            return false;
        if (fd < 0)
            break;
        // Two servers on one folder would overwrite each other's records. The
        // lock goes with the process, so a restart after a crash finds it free.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                printf("\n[File%d.txt is in use by another server]\n", i);
            else
                perror("flock");
            fflush(stdout);
            exit(1);
        }
        // kvtool compact renames a new file over the name: a lock on the file
        // it replaced guards nothing, and writes to that file are lost.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fds[i] = fd;
            return true;
        }
        close(fd);
    }
    // Running on without the set would silently lose every write to it.
    printf("\n[Unable to Open File%d.txt]\n", i);
    fflush(stdout);
    exit(1);
}

// A new set file's name is on stable storage only once its folder is synced.
static void sync_folder(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        perror("fsync: set file folder");
        exit(1);
    }
    close(fd);
}

int storage_init()
{
    return storage_init_in(".");
}

int storage_init_in(const char *dir)
{
    stop_syncers();
    if (fds == nullptr) {
        fds = (int *)calloc(setSize, sizeof *fds);
        mutex = (sem_t *)calloc(setSize, sizeof *mutex);
        readerLocks = (sem_t *)calloc(setSize, sizeof *readerLocks);
        readCounters = (int *)calloc(setSize, sizeof *readCounters);
        indexes = (set_index *)calloc(setSize, sizeof *indexes);
    } else {
        for (int i = 0; i < setSize; i++) {
            close(fds[i]);
            sem_destroy(&mutex[i]);
            sem_destroy(&readerLocks[i]);
            release_index(indexes[i]);
        }
    }
    index_bytes_peak.store(index_bytes_now.load());
    // Existing files first: a start refused for a locked one creates nothing.
    bool opened[setSize];
    for (int i = 0; i < setSize; i++)
        opened[i] = open_set_file(dir, i, false);
    for (int i = 0; i < setSize; i++)
        if (!opened[i])
            open_set_file(dir, i, true);
    for (int i = 0; i < setSize; i++) {
        sem_init(&readerLocks[i], 0, 1);
        sem_init(&mutex[i], 0, 1);
        readCounters[i] = 0;
    }
    // What the files hold may be there only in the page cache (a crash while
    // replies waited, or runs without sync_writes): no reply may show it
    // before it is on disk, whoever wrote it. Names included. Pages whose
    // writeback failed in an earlier run are clean but may still be cached
    // with the lost bytes, and no sync reports that error twice: once synced,
    // the cached pages are dropped, so what is served is read from the disk.
    if (sync_on) {
        for (int i = 0; i < setSize; i++) {
            if (fdatasync(fds[i]) != 0) {
                char what[64];
                snprintf(what, sizeof what, "fdatasync: File%d.txt", i);
                perror(what);
                exit(1);
            }
            posix_fadvise(fds[i], 0, 0, POSIX_FADV_DONTNEED);
        }
        sync_folder(dir);
    }
    start_syncers();
    // The set files are read side by side, so start-up takes about as long as
    // reading the larger one; a set whose thread cannot be had is read here.
    pthread_t builders[setSize];
    bool started[setSize] = {};
    for (int i = 1; i < setSize; i++)
        started[i] = pthread_create(&builders[i], nullptr, build_thread, (void *)(intptr_t)i) == 0;
    for (int i = 0; i < setSize; i++)
        if (!started[i])
            build_index(i);
    for (int i = 1; i < setSize; i++)
        if (started[i])
            pthread_join(builders[i], nullptr);
    for (unsigned i = 0; i < setSize; i++)
        publish_figures(i);
    return 0;
}

void storage_figures_of(unsigned s, storage_figures *out)
{
    struct stat st;
    out->bytes = fds != nullptr && fstat(fds[s], &st) == 0 ? (int64_t)st.st_size : 0;
    out->records = published[s].records.load(std::memory_order_relaxed);
    out->live_keys = published[s].live_keys.load(std::memory_order_relaxed);
    out->reusable = published[s].reusable.load(std::memory_order_relaxed);
}

int64_t file_search(const char *key, char *value, int index)
{
    char record[RECORD_SIZE];
    for (int64_t offset = 0;; offset += RECORD_SIZE) {
        // Positional reads: the scan shares no file position with other threads.
        ssize_t n = pread(fds[index], record, RECORD_SIZE, offset);
        if (n < RECORD_SIZE)
            return -1; // end of file, error, or a torn trailing record
        if (field_equal(record, key)) {
            if (value != nullptr)
                memcpy(value, record + FIELD_SIZE, FIELD_SIZE);
            return offset;
        }
    }
}

// Writes all of one record at offset; 0, or -1 (reported) on failure.
static int write_record(int fd, const char *record, int64_t offset, const char *what)
{
    size_t done = 0;
    while (done < RECORD_SIZE) {
        ssize_t n = pwrite(fd, record + done, RECORD_SIZE - done, offset + (int64_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            perror(what);
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// Appends go after the last whole record, so a torn tail gets overwritten.
static int64_t append_offset(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return (int64_t)st.st_size / RECORD_SIZE * RECORD_SIZE;
}

// Key's record in set s, as file_search finds it: its byte offset, or -1.
// value, when not null, receives the record's value field. Caller holds the
// set's lock.
static int64_t locate(unsigned s, const char *key, size_t len, uint64_t hash, char *value)
{
    if (!indexes[s].valid)
        return file_search(key, value, (int)s);
    char record[RECORD_SIZE];
    int64_t rec = index_find((int)s, key, len, hash, value != nullptr ? record : nullptr);
    if (rec < 0)
        return -1;
    if (value != nullptr)
        memcpy(value, record + FIELD_SIZE, FIELD_SIZE);
    return rec * RECORD_SIZE;
}

int file_get(const char *key, char *value)
{
    unsigned s = set_of(key);
    size_t len = (size_t)field_len(key);
    uint64_t hash = key_hash(key, len);
    enter_reader(s);
    int64_t offset = locate(s, key, len, hash, value);
    leave_reader(s);
    return offset >= 0 ? 1 : 0;
}

// Where the scan puts a key its set does not hold: the lowest record that no
// lookup reaches (a record with empty key text after the first one), else
// after the last whole record, so a torn tail gets overwritten.
static int64_t scan_new_offset(int fd)
{
    char record[RECORD_SIZE];
    bool seen_empty = false;
    for (int64_t offset = 0;; offset += RECORD_SIZE) {
        ssize_t n = pread(fd, record, RECORD_SIZE, offset);
        if (n < RECORD_SIZE)
            return append_offset(fd);
        if (record[0] == '\0') {
            if (seen_empty)
                return offset;
            seen_empty = true;
        }
    }
}

// After a failed write into reusable record rec: the part written may have
// given it a key text, and then a lookup can reach it.
static void follow_failed_reuse(int s, int64_t rec)
{
    char record[RECORD_SIZE];
    if (reread_after_failure(s, record, rec) && record[0] != '\0') {
        pop_free(indexes[s]);
        add_entry(indexes[s], key_hash(record, (size_t)field_len(record)), rec);
    }
}

int file_put(const char *key, const char *value, uint64_t *seq)
{
    unsigned s = set_of(key);
    size_t len = (size_t)field_len(key);
    uint64_t hash = key_hash(key, len);
    char record[RECORD_SIZE];
    memcpy(record, key, FIELD_SIZE);
    memcpy(record + FIELD_SIZE, value, FIELD_SIZE);
    sem_wait_retry(&mutex[s]);
    set_index &ix = indexes[s];
    int64_t offset = locate(s, key, len, hash, nullptr);
    bool found = offset >= 0;
    // A set that holds no empty key has no reusable record either, so the
    // empty key is always appended when new.
    bool reuse = !found && ix.valid && ix.free_count > 0;
    if (reuse)
        offset = (int64_t)ix.free_recs[0] * RECORD_SIZE;
    else if (!found)
        offset = ix.valid ? ix.records * RECORD_SIZE : scan_new_offset(fds[s]);
    // A failed write in place keeps the record's key text; a failed append
    // leaves at most a torn tail, which is ignored; a failed reuse is re-read.
    int result = write_record(fds[s], record, offset, "file_put: write");
    uint64_t number = syncs[s].written.fetch_add(1) + 1;
    if (ix.valid && reuse) {
        if (result == 0) {
            pop_free(ix);
            add_entry(ix, hash, offset / RECORD_SIZE);
        } else {
            follow_failed_reuse((int)s, offset / RECORD_SIZE);
        }
    } else if (ix.valid && !found && result == 0) {
        int64_t rec = ix.records++;
        if (len == 0)
            ix.first_empty = rec;
        else
            add_entry(ix, hash, rec);
    }
    publish_figures(s);
    sem_post(&mutex[s]);
    if (seq != nullptr)
        *seq = number;
    return result;
}

int file_del(const char *key, uint64_t *seq)
{
    static const char zeros[RECORD_SIZE] = {};
    unsigned s = set_of(key);
    size_t len = (size_t)field_len(key);
    uint64_t hash = key_hash(key, len);
    sem_wait_retry(&mutex[s]);
    set_index &ix = indexes[s];
    int64_t offset = locate(s, key, len, hash, nullptr);
    int result = 0;
    uint64_t number = 0;
    if (offset >= 0) {
        result = write_record(fds[s], zeros, offset, "file_del: write") == 0 ? 1 : -1;
        number = syncs[s].written.fetch_add(1) + 1;
        // Zeroing an empty-key record leaves it one: nothing in the index moves.
        if (ix.valid && len != 0) {
            if (result == 1)
                note_zeroed(ix, hash, offset / RECORD_SIZE);
            else
                follow_failed_delete((int)s, key, hash, offset / RECORD_SIZE);
        }
    }
    publish_figures(s);
    sem_post(&mutex[s]);
    if (seq != nullptr)
        *seq = number;
    return result;
}
