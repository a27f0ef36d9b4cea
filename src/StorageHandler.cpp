#include "StorageHandler.h"

#include "KVMessageFormat.h"
#include "KeyDirectory.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// Guarded by mutex[s]: changed only by a writer holding it alone, read by
// readers while their group holds it, so no reader sees a change half done.
static set_index *indexes;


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
    return keydir_bytes();
}

size_t storage_index_peak_bytes()
{
    return keydir_peak_bytes();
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
    keydir_set_hash(hash);
}

void storage_set_indexed(int on)
{
    keydir_set_indexed(on != 0);
}

void storage_set_record_limit(int64_t records)
{
    keydir_set_record_limit(records);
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
        int r;
        do
            r = fdatasync(fds[s]);
        while (r != 0 && errno == EINTR);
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

static void *build_thread(void *set)
{
    int s = (int)(intptr_t)set;
    build_index(indexes[s], fds[s]);
    return nullptr;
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
    keydir_reset_peak();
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
            build_index(indexes[i], fds[i]);
    for (int i = 1; i < setSize; i++)
        if (started[i])
            pthread_join(builders[i], nullptr);
    return 0;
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
    int64_t rec = index_find(indexes[s], fds[s], key, len, hash, value != nullptr ? record : nullptr);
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
    sem_post(&mutex[s]);
    if (seq != nullptr)
        *seq = number;
    return result;
}
