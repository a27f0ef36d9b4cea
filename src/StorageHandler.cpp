// The set files, their locks and the start-up: see StorageHandler.h.
#include "StorageHandler.h"

#include "KVMessageFormat.h"
#include "Journal.h"
#include "KVStats.h"
#include "KeyDirectory.h"
#include "KeyHash.h"
#include "ProcessExit.h"
#include "SetFileMap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Per set, all created by storage_init and alive until the process ends.
static int *fds;            // set file descriptors
// Held by one writer or by any number of readers: a reader-preferring
// readers-writer lock (glibc's default kind), so a writer waits while readers
// keep overlapping. It was two semaphores and a reader count, which every
// reader took and released twice: four workers reading two sets then queued
// on the count's semaphore, and slept on it, where this lock lets readers in
// with one atomic add.
static pthread_rwlock_t *mutex;
// Guarded by mutex[s]: changed only by a writer holding it alone, read by
// readers while their group holds it, so no reader sees a change half done.
static set_index *indexes;
// Each set file's read-only view (SetFileMap.h), or null where reads are
// preads; set by storage_init_in only.
static const char **maps;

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

// Durable writes (sync_writes=1): the journal, and its size for the next init.
static bool sync_on;
static int journal_kib = JOURNAL_DEFAULT_KIB;
static int journal_fd = -1; // open and locked while a journal exists in the folder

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
// it sleeps: with GETs and PUTs on every worker, sleeping on this lock (a
// futex round trip and the wake-up of an idle core) cost more than the
// sections it guards. Bounded, so a descheduled holder costs only the retries.
enum { LOCK_SPINS = 200 };

static void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Takes set s's lock with try_take a few times before it sleeps in take.
static inline void enter_set(unsigned s, int (*try_take)(pthread_rwlock_t *), int (*take)(pthread_rwlock_t *))
{
    for (int i = 0; i < LOCK_SPINS; i++) {
        if (try_take(&mutex[s]) == 0)
            return;
        spin_pause();
    }
    take(&mutex[s]);
}

static void enter_reader(unsigned s)
{
    enter_set(s, pthread_rwlock_tryrdlock, pthread_rwlock_rdlock);
}

static void enter_writer(unsigned s)
{
    enter_set(s, pthread_rwlock_trywrlock, pthread_rwlock_wrlock);
}

static void leave_set(unsigned s)
{
    pthread_rwlock_unlock(&mutex[s]);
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

uint64_t storage_key_hash(const char *text, size_t len)
{
    return keydir_text_hash(text, len);
}

void storage_set_hash_seed(const uint64_t *seed)
{
    key_hash_set_seed(seed);
}

void storage_set_indexed(int on)
{
    keydir_set_indexed(on != 0);
}

void storage_set_presized(int on)
{
    keydir_set_presized(on != 0);
}

void storage_set_record_limit(int64_t records)
{
    keydir_set_record_limit(records);
}

void storage_set_mapped(int on)
{
    set_map_enable(on != 0);
}

int storage_mapped_sets()
{
    int n = 0;
    for (int s = 0; maps != nullptr && s < setSize; s++)
        n += maps[s] != nullptr;
    return n;
}

void storage_set_sync(int on)
{
    sync_on = on != 0;
}

void storage_set_journal_size(int kib)
{
    journal_kib = kib > 0 ? kib : JOURNAL_DEFAULT_KIB;
}

int storage_sync_state(unsigned s, uint64_t seq)
{
    (void)s; // one journal covers both sets
    return journal_state(seq);
}

bool storage_set_failed(unsigned s)
{
    (void)s;
    return journal_failed();
}

void storage_sync_request(unsigned s, uint64_t seq)
{
    // The journal commits every entry as soon as it can, asked or not.
    (void)s;
    (void)seq;
}

int storage_sync_listen(int efd)
{
    return journal_listen(efd);
}

#ifdef KV_JOURNAL_PROFILE
void storage_profile_released(uint64_t seq)
{
    journal_profile_released(seq);
}

void storage_profile_look()
{
    journal_profile_look();
}

void storage_profile_woken(int before)
{
    journal_profile_woken(before);
}
#endif

void storage_sync_arm(int slot)
{
    journal_arm(slot);
}

enum { OPEN_TRIES = 100 };

// Opens dir/name locked, creating it only when create; -1 when it is missing
// and may not be created. Failures are reported on stdout and end the process
// (status 1).
static int open_locked(const char *dir, const char *name, bool create)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    for (int tries = 0; tries < OPEN_TRIES; tries++) {
        int fd = open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0700);
        if (fd < 0 && errno == ENOENT && !create)
            return -1;
        if (fd < 0)
            break;
        // Two servers on one folder would overwrite each other's records. The
        // lock goes with the process, so a restart after a crash finds it free.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                printf("\n[%s is in use by another server]\n", name);
            else
                perror("flock");
            fflush(stdout);
            fatal_exit(EXIT_FATAL);
        }
        // kvtool compact renames a new file over the name: a lock on the file
        // it replaced guards nothing, and writes to that file are lost.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    // Running on without the file would silently lose writes.
    printf("\n[Unable to Open %s]\n", name);
    fflush(stdout);
    fatal_exit(EXIT_FATAL);
}

// Opens set file i of dir into fds[i], locked; creates it only when create,
// and returns false when it is missing and may not be created.
static bool open_set_file(const char *dir, int i, bool create)
{
    char name[32];
    snprintf(name, sizeof name, "File%d.txt", i);
    fds[i] = open_locked(dir, name, create);
    return fds[i] >= 0;
}

// Redoes what a journal left in dir holds, whatever sync_writes says, and
// leaves it empty; with sync on, makes sure a journal of the configured size
// and format is open and starts it. Failures are reported and end the process
// (status EXIT_FATAL; EXIT_NO_RESTART for a damaged journal, which only the
// operator can mend): serving without the journal's writes would show older
// values than replies did.
static void open_journal(const char *dir)
{
    uint64_t next = 1;
    journal_header h{};
    int64_t applied = journal_fd >= 0 ? journal_apply(journal_fd, fds, stderr, &next) : 0;
    if (applied == -2)
        fatal_exit(EXIT_NO_RESTART);
    if (applied < 0)
        fatal_exit(EXIT_FATAL);
    if (journal_fd >= 0 && journal_read_header(journal_fd, h) != 1)
        fatal_exit(EXIT_FATAL); // just written and synced: the disk is not keeping what it is given
    if (!sync_on)
        return;
    if (journal_fd >= 0 && (h.version != JOURNAL_VERSION || h.entries != journal_entries_for(journal_kib))) {
        // Resized, or left by an earlier version: every entry is applied, so
        // the old ring holds nothing.
        close(journal_fd);
        journal_fd = -1;
    }
    if (journal_fd < 0) {
        if (journal_create(dir, journal_kib, next) != 0) {
            printf("\n[Unable to create %s: %s]\n", JOURNAL_NAME, strerror(errno));
            fflush(stdout);
            fatal_exit(EXIT_FATAL);
        }
        journal_fd = open_locked(dir, JOURNAL_NAME, false);
        if (journal_fd < 0 || journal_apply(journal_fd, fds, stderr, &next) < 0 ||
            journal_read_header(journal_fd, h) != 1) {
            printf("\n[Unable to Open %s]\n", JOURNAL_NAME);
            fflush(stdout);
            fatal_exit(EXIT_FATAL);
        }
    }
    journal_start(journal_fd, h, next, fds);
}

// A new set file's name is on stable storage only once its folder is synced.
static void sync_folder(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        perror("fsync: set file folder");
        fatal_exit(EXIT_FATAL);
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
    journal_stop();
    if (journal_fd >= 0)
        close(journal_fd);
    journal_fd = -1;
    if (fds == nullptr) {
        fds = (int *)calloc(setSize, sizeof *fds);
        mutex = (pthread_rwlock_t *)calloc(setSize, sizeof *mutex);
        indexes = (set_index *)calloc(setSize, sizeof *indexes);
        maps = (const char **)calloc(setSize, sizeof *maps);
    } else {
        for (int i = 0; i < setSize; i++) {
            set_map_close(maps[i]);
            maps[i] = nullptr;
            close(fds[i]);
            pthread_rwlock_destroy(&mutex[i]);
            release_index(indexes[i]);
        }
    }
    keydir_reset_peak();
    // Existing files first: a start refused for a locked one creates nothing.
    bool opened[setSize];
    for (int i = 0; i < setSize; i++)
        opened[i] = open_set_file(dir, i, false);
    journal_fd = open_locked(dir, JOURNAL_NAME, false);
    struct stat jst;
    if (journal_fd >= 0 && (fstat(journal_fd, &jst) != 0 || !S_ISREG(jst.st_mode))) {
        // Reading a FIFO or a device in its place would hang or do worse.
        printf("\n[Unable to Open %s]\n", JOURNAL_NAME);
        fflush(stdout);
        fatal_exit(EXIT_FATAL);
    }
    bool created = false;
    for (int i = 0; i < setSize; i++)
        if (!opened[i]) {
            open_set_file(dir, i, true);
            created = true;
        }
    for (int i = 0; i < setSize; i++)
        pthread_rwlock_init(&mutex[i], nullptr);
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
                fatal_exit(EXIT_FATAL);
            }
            posix_fadvise(fds[i], 0, 0, POSIX_FADV_DONTNEED);
        }
        sync_folder(dir);
    } else if (created && journal_fd >= 0) {
        // A replay into a set file made just now: once the journal says
        // empty, the entries live only there, so its name must be durable.
        sync_folder(dir);
    }
    open_journal(dir);
    // After the replay, and after the sync dropped the cached pages: a page
    // mapped into a view would not be dropped.
    for (int i = 0; i < setSize; i++)
        maps[i] = set_map_open(fds[i]);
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
    if (write_full(fd, record, RECORD_SIZE, offset) == 0)
        return 0;
    perror(what);
    return -1;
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
    int64_t rec = index_find(indexes[s], fds[s], maps[s], key, len, hash, value != nullptr ? record : nullptr);
    if (rec < 0)
        return -1;
    if (value != nullptr)
        memcpy(value, record + FIELD_SIZE, FIELD_SIZE);
    return rec * RECORD_SIZE;
}

int file_get(const char *key, char *value)
{
    return file_get_hashed(key, key_field_hash(key), value);
}

int file_get_hashed(const char *key, uint64_t keyed, char *value)
{
    unsigned s = set_of(key);
    size_t len = (size_t)field_len(key);
    uint64_t hash = key_hash_from(key, len, keyed);
    enter_reader(s);
    int64_t offset = locate(s, key, len, hash, value);
    leave_set(s);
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
    return file_put_hashed(key, key_field_hash(key), value, seq);
}

int file_put_hashed(const char *key, uint64_t keyed, const char *value, uint64_t *seq)
{
    unsigned s = set_of(key);
    size_t len = (size_t)field_len(key);
    uint64_t hash = key_hash_from(key, len, keyed);
    char record[RECORD_SIZE];
    memcpy(record, key, FIELD_SIZE);
    memcpy(record + FIELD_SIZE, value, FIELD_SIZE);
    enter_writer(s);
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
    uint64_t number = !journal_running() ? 0 : result == 0 ? journal_append(s, offset / RECORD_SIZE, record)
                                                           : journal_last();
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
    leave_set(s);
    if (seq != nullptr)
        *seq = number;
    return result;
}

int file_del(const char *key, uint64_t *seq)
{
    return file_del_hashed(key, key_field_hash(key), seq);
}

int file_del_hashed(const char *key, uint64_t keyed, uint64_t *seq)
{
    static const char zeros[RECORD_SIZE] = {};
    unsigned s = set_of(key);
    size_t len = (size_t)field_len(key);
    uint64_t hash = key_hash_from(key, len, keyed);
    enter_writer(s);
    set_index &ix = indexes[s];
    int64_t offset = locate(s, key, len, hash, nullptr);
    int result = 0;
    uint64_t number = 0;
    if (offset >= 0) {
        result = write_record(fds[s], zeros, offset, "file_del: write") == 0 ? 1 : -1;
        number = !journal_running() ? 0 : result == 1 ? journal_append(s, offset / RECORD_SIZE, zeros)
                                                      : journal_last();
        // Zeroing an empty-key record leaves it one: nothing in the index moves.
        if (ix.valid && len != 0) {
            if (result == 1)
                note_zeroed(ix, hash, offset / RECORD_SIZE);
            else
                follow_failed_delete((int)s, key, hash, offset / RECORD_SIZE);
        }
    }
    publish_figures(s);
    leave_set(s);
    if (seq != nullptr)
        *seq = number;
    return result;
}
