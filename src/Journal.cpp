// The journal: see Journal.h for the format, the contract and the locking.
#include "Journal.h"

#include "KVStats.h"
#include "ProcessExit.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char MAGIC[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
enum {
    HEADER_SIZE = 512,
    HEADER_BYTES = 8 + 4 + 4 + 8 + 8 + 8, // magic, entry size, spare, entries, generation, start
    SCAN_ENTRIES = 2048,                   // entries per read while scanning
    MAX_LISTENERS = 64,
};

// Hashes

static uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Any change of a byte, and any torn mix of two versions, changes it but for
// a chance of 2^-64; len is a multiple of 8.
static uint64_t block_hash(const char *p, size_t len)
{
    uint64_t h = 0x6a09e667f3bcc909ull ^ len;
    for (size_t i = 0; i < len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = mix64(h ^ w) + 0x9e3779b97f4a7c15ull;
    }
    return mix64(h);
}

static void put64(char *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

static void put32(char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static uint64_t get64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

static uint32_t get32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static void encode_entry(char *out, uint64_t seq, uint32_t gen, unsigned set, int64_t record, const char *image)
{
    put64(out, seq);
    put32(out + 8, gen);
    put32(out + 12, set);
    put64(out + 16, (uint64_t)record);
    memcpy(out + 24, image, RECORD_SIZE);
    put64(out + 24 + RECORD_SIZE, block_hash(out, 24 + RECORD_SIZE));
}

static void encode_header(char *out, const journal_header &h)
{
    memset(out, 0, HEADER_SIZE);
    memcpy(out, MAGIC, 8);
    put32(out + 8, JOURNAL_ENTRY_SIZE);
    put64(out + 16, h.entries);
    put64(out + 24, h.generation);
    put64(out + 32, h.start);
    put64(out + HEADER_BYTES, block_hash(out, HEADER_BYTES));
}

static bool decode_header(const char *in, journal_header &h)
{
    if (memcmp(in, MAGIC, 8) != 0 || get32(in + 8) != JOURNAL_ENTRY_SIZE ||
        get64(in + HEADER_BYTES) != block_hash(in, HEADER_BYTES))
        return false;
    h.entries = get64(in + 16);
    h.generation = get64(in + 24);
    h.start = get64(in + 32);
    return h.entries > 0 && h.start > 0;
}

// I/O helpers: whole transfers, EINTR retried.

ssize_t read_full(int fd, char *buf, size_t len, int64_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, offset + (int64_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

int write_full(int fd, const char *buf, size_t len, int64_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, buf + done, len - done, offset + (int64_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

static int sync_data(int fd)
{
    int r;
    do
        r = fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r;
}

static int64_t slot_offset(const journal_header &h, uint64_t seq)
{
    return JOURNAL_RING_OFFSET + (int64_t)(seq % h.entries) * JOURNAL_ENTRY_SIZE;
}

// Writes header h into the copy after h.copy and syncs the journal; h.copy
// then names it. 0; -1 (errno kept) when the write failed, -2 when the sync did.
static int write_header(int fd, journal_header &h)
{
    char buf[HEADER_SIZE];
    int copy = 1 - h.copy;
    encode_header(buf, h);
    if (write_full(fd, buf, HEADER_SIZE, (int64_t)copy * HEADER_SIZE) != 0)
        return -1;
    if (sync_data(fd) != 0)
        return -2;
    h.copy = copy;
    return 0;
}

int journal_read_header(int fd, journal_header &h)
{
    char buf[2 * HEADER_SIZE];
    ssize_t n = read_full(fd, buf, sizeof buf, 0);
    if (n < 0)
        return -1;
    bool found = false;
    for (int c = 0; c < 2 && (c + 1) * HEADER_SIZE <= n; c++) {
        journal_header one{};
        if (!decode_header(buf + c * HEADER_SIZE, one))
            continue;
        one.copy = c;
        if (!found || one.generation > h.generation || (one.generation == h.generation && one.start > h.start))
            h = one;
        found = true;
    }
    struct stat st;
    // A ring that does not fit in the file is not a journal this code wrote.
    if (found && (fstat(fd, &st) != 0 || st.st_size < JOURNAL_RING_OFFSET + (int64_t)h.entries * JOURNAL_ENTRY_SIZE))
        found = false;
    return found ? 1 : 0;
}

int64_t journal_scan(int fd, const journal_header &h, const journal_visitor &visit, uint64_t *end)
{
    char *buf = (char *)malloc((size_t)SCAN_ENTRIES * JOURNAL_ENTRY_SIZE);
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int64_t visited = 0, result = 0;
    uint64_t seq = h.start;
    bool more = true;
    while (more && visited < (int64_t)h.entries) {
        // Up to the end of the ring or SCAN_ENTRIES, whichever comes first.
        uint64_t slot = seq % h.entries;
        uint64_t count = h.entries - slot;
        if (count > SCAN_ENTRIES)
            count = SCAN_ENTRIES;
        if (count > h.entries - (uint64_t)visited)
            count = h.entries - (uint64_t)visited;
        ssize_t n = read_full(fd, buf, (size_t)count * JOURNAL_ENTRY_SIZE, slot_offset(h, seq));
        if (n < 0) {
            result = -1;
            break;
        }
        for (uint64_t k = 0; k < count && more; k++) {
            const char *e = buf + k * JOURNAL_ENTRY_SIZE;
            if ((uint64_t)n < (k + 1) * JOURNAL_ENTRY_SIZE || get64(e) != seq || get32(e + 8) != (uint32_t)h.generation ||
                get32(e + 12) >= setSize || get64(e + 24 + RECORD_SIZE) != block_hash(e, 24 + RECORD_SIZE)) {
                more = false;
                break;
            }
            journal_entry je{seq, get32(e + 12), (int64_t)get64(e + 16), e + 24};
            if (je.record < 0) {
                more = false;
                break;
            }
            if (visit) {
                int r = visit(je);
                if (r != 0) {
                    free(buf);
                    return r;
                }
            }
            visited++;
            seq++;
        }
    }
    free(buf);
    if (result < 0)
        return -1;
    if (end != nullptr)
        *end = seq;
    return visited;
}

int64_t journal_apply(int fd, const int set_fds[setSize], FILE *err, uint64_t *next)
{
    journal_header h{};
    int r = journal_read_header(fd, h);
    if (r <= 0) {
        fprintf(err, "%s: %s\n", JOURNAL_NAME, r < 0 ? strerror(errno) : "not a journal, or its header is damaged");
        return -1;
    }
    const char *failed = nullptr;
    uint64_t end = h.start;
    // Each entry rewrites part of a page, which the write would first read
    // from the disk, one page at a time: the pages are asked for all at once
    // beforehand, so the disk reads them side by side.
    journal_scan(fd, h, [&](const journal_entry &e) {
        posix_fadvise(set_fds[e.set], e.record * RECORD_SIZE, RECORD_SIZE, POSIX_FADV_WILLNEED);
        return 0;
    });
    int64_t applied = journal_scan(
        fd, h,
        [&](const journal_entry &e) {
            if (write_full(set_fds[e.set], e.image, RECORD_SIZE, e.record * RECORD_SIZE) != 0) {
                failed = e.set == 0 ? "write: File0.txt" : "write: File1.txt";
                return 1;
            }
            return 0;
        },
        &end);
    if (applied < 0 && failed == nullptr)
        failed = "read: " JOURNAL_NAME;
    for (int s = 0; failed == nullptr && s < setSize; s++)
        if (sync_data(set_fds[s]) != 0)
            failed = s == 0 ? "fdatasync: File0.txt" : "fdatasync: File1.txt";
    if (failed == nullptr) {
        h.generation++;
        h.start = end;
        int w = write_header(fd, h);
        if (w != 0)
            failed = w == -1 ? "write: " JOURNAL_NAME : "fdatasync: " JOURNAL_NAME;
    }
    if (failed != nullptr) {
        fprintf(err, "%s: %s\n", failed, strerror(errno));
        return -1;
    }
    if (next != nullptr)
        *next = end;
    return applied;
}

uint64_t journal_entries_for(int kib)
{
    if (kib < JOURNAL_MIN_KIB)
        kib = JOURNAL_MIN_KIB;
    return ((uint64_t)kib * 1024 - JOURNAL_RING_OFFSET) / JOURNAL_ENTRY_SIZE;
}

int journal_create(const char *dir, int kib, uint64_t start)
{
    std::string path = std::string(dir) + "/" JOURNAL_NAME, tmp = path + ".new";
    journal_header h{journal_entries_for(kib), 1, start, 1};
    int64_t size = JOURNAL_RING_OFFSET + (int64_t)h.entries * JOURNAL_ENTRY_SIZE;
    unlink(tmp.c_str()); // left by a start that ended while creating it
    int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        // Zeros written, not just allocated: a first write into an unwritten
        // extent is a metadata change that every fdatasync would have to commit.
        enum { CHUNK = 1 << 20 };
        char *zeros = (char *)calloc(1, CHUNK);
        ok = zeros != nullptr;
        for (int64_t off = 0; ok && off < size; off += CHUNK) {
            size_t n = size - off < CHUNK ? (size_t)(size - off) : (size_t)CHUNK;
            ok = write_full(fd, zeros, n, off) == 0;
        }
        int e = errno;
        free(zeros);
        errno = e;
        ok = ok && write_header(fd, h) == 0 && fsync(fd) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
        int dfd = ok ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ok = ok && dfd >= 0 && fsync(dfd) == 0;
        e = errno;
        if (dfd >= 0)
            close(dfd);
        errno = e;
    }
    int e = errno;
    if (!ok)
        unlink(tmp.c_str());
    if (fd >= 0)
        close(fd);
    errno = e;
    return ok ? 0 : -1;
}

// The running journal.

struct sync_listener {
    int efd;
    std::atomic<bool> armed;
};
static sync_listener listeners[MAX_LISTENERS];
static std::atomic<int> listener_count;
static std::mutex listeners_lock; // serialises registration

// Never destroyed: a fatal error may end the process while the journal's
// threads sleep on its condition variables, whose destructors would wait for
// them for ever.
static struct journal_run {
    int fd = -1;
    int set_fds[setSize];
    journal_header header; // entries and generation fixed while running; start and copy: checkpoint thread's
    std::mutex lock;
    std::condition_variable commit_work; // the commit thread sleeps here
    std::condition_variable ckpt_work;   // the checkpoint thread sleeps here
    std::condition_variable room;        // writers waiting for a full ring sleep here
    // Guarded by lock:
    char *staged = nullptr;      // entries appended and not yet taken by the commit thread
    size_t staged_count = 0;
    size_t staged_cap = 0;       // in entries
    uint64_t staged_first = 0;   // number of staged[0]
    uint64_t next = 0;           // number of the next entry
    uint64_t ring_start = 0;     // first entry a replay would redo: slots from here on are in use
    bool stop = false;
    bool ckpt_wanted = false;
    // Published:
    std::atomic<uint64_t> last{0};    // the last number appended
    std::atomic<uint64_t> durable{0}; // every entry up to this one is durable
    std::atomic<uint64_t> first_kept{0}; // ring_start, for the metrics
    std::atomic<bool> failed{false};
    pthread_t committer, checkpointer;
    bool running = false;
} &J = *new journal_run;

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

// The first failure: reported once, and every waiter is woken to see it.
static void fail_store(const char *call, const char *file)
{
    if (J.failed.exchange(true))
        return;
    perror(call);
    fprintf(stderr, "storage: %s could not be synced; every request is answered 249 until the server is restarted\n",
            file);
    {
        std::lock_guard<std::mutex> guard(J.lock);
    }
    J.room.notify_all();
    wake_listeners();
}

static void *commit_thread(void *)
{
    char *mine = nullptr;
    size_t mine_cap = 0;
    for (;;) {
        uint64_t first;
        size_t count;
        {
            std::unique_lock<std::mutex> guard(J.lock);
            J.commit_work.wait(guard, [] { return J.stop || J.staged_count > 0; });
            if (J.stop)
                break;
            // The staged buffer is swapped for the spare one: appenders go on at once.
            std::swap(mine, J.staged);
            std::swap(mine_cap, J.staged_cap);
            first = J.staged_first;
            count = J.staged_count;
            J.staged_count = 0;
            J.staged_first = J.next;
        }
        if (J.failed.load())
            continue;
        int64_t started = stats_now_ns();
        uint64_t slot = first % J.header.entries;
        size_t head = count;
        if (slot + head > J.header.entries)
            head = (size_t)(J.header.entries - slot);
        int r = write_full(J.fd, mine, head * JOURNAL_ENTRY_SIZE, slot_offset(J.header, first));
        if (r == 0 && head < count)
            r = write_full(J.fd, mine + head * JOURNAL_ENTRY_SIZE, (count - head) * JOURNAL_ENTRY_SIZE,
                           JOURNAL_RING_OFFSET);
        if (r != 0) {
            stats_sync_round((uint64_t)(stats_now_ns() - started), false);
            fail_store("write: " JOURNAL_NAME, JOURNAL_NAME);
            continue;
        }
        r = sync_data(J.fd);
        stats_sync_round((uint64_t)(stats_now_ns() - started), r == 0);
        if (r != 0) {
            fail_store("fdatasync", JOURNAL_NAME);
            continue;
        }
        J.durable.store(first + count - 1);
        wake_listeners();
        // A checkpoint may have found nothing durable to move past.
        std::lock_guard<std::mutex> guard(J.lock);
        if (!J.ckpt_wanted && J.next - J.ring_start > J.header.entries / 2) {
            J.ckpt_wanted = true;
            J.ckpt_work.notify_one();
        }
    }
    free(mine);
    return nullptr;
}

static void *checkpoint_thread(void *)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(J.lock);
            J.ckpt_work.wait(guard, [] { return J.stop || (J.ckpt_wanted && !J.failed.load()); });
            if (J.stop)
                return nullptr;
            J.ckpt_wanted = false;
        }
        // Every entry up to D was appended after its set-file write had
        // completed, so the fdatasyncs below cover them all.
        uint64_t start = J.durable.load() + 1;
        if (start <= J.header.start)
            continue;
        bool ok = true;
        for (int s = 0; ok && s < setSize; s++)
            if (sync_data(J.set_fds[s]) != 0) {
                fail_store("fdatasync", s == 0 ? "File0.txt" : "File1.txt");
                ok = false;
            }
        journal_header h = J.header;
        h.start = start;
        int w = ok ? write_header(J.fd, h) : 0;
        if (w != 0) {
            fail_store(w == -1 ? "write: " JOURNAL_NAME : "fdatasync", JOURNAL_NAME);
            ok = false;
        }
        stats_checkpoint(ok);
        if (!ok)
            continue;
        J.header.start = h.start;
        J.header.copy = h.copy;
        {
            std::lock_guard<std::mutex> guard(J.lock);
            J.ring_start = start;
            J.first_kept.store(start);
            // Half the ring in use again already: another round at once.
            if (J.next - J.ring_start > J.header.entries / 2)
                J.ckpt_wanted = true;
        }
        J.room.notify_all();
    }
}

void journal_start(int fd, const journal_header &h, uint64_t next, const int set_fds[setSize])
{
    journal_stop();
    J.fd = fd;
    J.header = h;
    memcpy(J.set_fds, set_fds, sizeof J.set_fds);
    J.next = J.staged_first = J.ring_start = next;
    J.first_kept = next;
    J.staged_count = 0;
    J.stop = J.ckpt_wanted = false;
    J.last = J.durable = next - 1;
    J.failed = false;
    if (pthread_create(&J.committer, nullptr, commit_thread, nullptr) != 0 ||
        pthread_create(&J.checkpointer, nullptr, checkpoint_thread, nullptr) != 0) {
        perror("journal thread");
        fatal_exit(EXIT_FATAL);
    }
    J.running = true;
}

void journal_stop()
{
    if (!J.running)
        return;
    {
        std::lock_guard<std::mutex> guard(J.lock);
        J.stop = true;
    }
    J.commit_work.notify_one();
    J.ckpt_work.notify_one();
    J.room.notify_all();
    pthread_join(J.committer, nullptr);
    pthread_join(J.checkpointer, nullptr);
    J.running = false;
    free(J.staged);
    J.staged = nullptr;
    J.staged_cap = J.staged_count = 0;
}

bool journal_running()
{
    return J.running;
}

uint64_t journal_bytes_in_use()
{
    // No lock a writer takes. The start first: it never passes last + 1, and
    // last only grows.
    uint64_t start = J.first_kept.load();
    uint64_t last = J.last.load();
    return last + 1 > start ? (last + 1 - start) * JOURNAL_ENTRY_SIZE : 0;
}

uint64_t journal_append(unsigned s, int64_t record, const char *image)
{
    std::unique_lock<std::mutex> guard(J.lock);
    // Slot next % N is free once the checkpoint has moved the start past the
    // entry a lap before it.
    while (J.next >= J.ring_start + J.header.entries && !J.failed.load() && !J.stop) {
        J.ckpt_wanted = true;
        J.ckpt_work.notify_one();
        J.room.wait(guard);
    }
    uint64_t seq = J.next++;
    J.last.store(seq);
    if (J.failed.load() || J.stop)
        return seq; // never durable: its reply is 249
    if (J.staged_count == J.staged_cap) {
        size_t cap = J.staged_cap < 64 ? 64 : J.staged_cap * 2;
        char *grown = (char *)realloc(J.staged, cap * JOURNAL_ENTRY_SIZE);
        if (grown == nullptr) {
            guard.unlock();
            fail_store("journal: out of memory", JOURNAL_NAME);
            return seq;
        }
        J.staged = grown;
        J.staged_cap = cap;
    }
    encode_entry(J.staged + J.staged_count * JOURNAL_ENTRY_SIZE, seq, (uint32_t)J.header.generation, s, record, image);
    if (J.staged_count++ == 0)
        J.commit_work.notify_one();
    if (!J.ckpt_wanted && J.next - J.ring_start > J.header.entries / 2) {
        J.ckpt_wanted = true;
        J.ckpt_work.notify_one();
    }
    return seq;
}

uint64_t journal_last()
{
    return J.last.load();
}

int journal_state(uint64_t seq)
{
    // failed is read first: a round that made seq durable before failing is seen.
    bool failed = J.failed.load();
    if (seq <= J.durable.load())
        return 1;
    return failed ? -1 : 0;
}

bool journal_failed()
{
    return J.failed.load(std::memory_order_relaxed);
}

int journal_listen(int efd)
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

void journal_arm(int slot)
{
    listeners[slot].armed.store(true);
}
