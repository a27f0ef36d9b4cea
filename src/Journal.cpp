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

static const char MAGIC_V1[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '1'};
static const char MAGIC[8] = {'K', 'V', 'J', 'R', 'N', 'L', '0', '2'};
enum {
    HEADER_SIZE = 512,
    HEADER_BYTES = 8 + 4 + 4 + 8 + 8 + 8, // magic, entry size, spare, entries, generation, start
    SCAN_ENTRIES = 2048,                   // entries per read while scanning
    MAX_LISTENERS = 64,
    // Slots in a row holding no entry of this lap (never written, or an
    // older lap's) that end the search for entries after the last one: a
    // block lost is shorter.
    IDLE_RUN_BYTES = 1 << 20,
    // Format 1: copies at 0 and 512, the ring from 4096, no durable number.
    V1_ENTRY_SIZE = 8 + 4 + 4 + 8 + RECORD_SIZE + 8,
    V1_RING_OFFSET = 4096,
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

static void encode_entry(char *out, uint64_t seq, uint32_t gen, unsigned set, int64_t record, uint64_t durable,
                         const char *image)
{
    put64(out, seq);
    put32(out + 8, gen);
    put32(out + 12, set);
    put64(out + 16, (uint64_t)record);
    put64(out + 24, durable);
    memcpy(out + 32, image, RECORD_SIZE);
    put64(out + 32 + RECORD_SIZE, block_hash(out, 32 + RECORD_SIZE));
}

static size_t entry_size(const journal_header &h)
{
    return h.version == 1 ? (size_t)V1_ENTRY_SIZE : (size_t)JOURNAL_ENTRY_SIZE;
}

static int64_t ring_offset(const journal_header &h)
{
    return h.version == 1 ? (int64_t)V1_RING_OFFSET : (int64_t)JOURNAL_RING_OFFSET;
}

static int64_t copy_offset(const journal_header &h, int copy)
{
    return copy == 0 ? 0 : h.version == 1 ? (int64_t)HEADER_SIZE : (int64_t)JOURNAL_HEADER_COPY_1;
}

// The parts of one slot's bytes in format version.
struct slot_view {
    bool intact;      // its hash holds
    bool zero;        // never written
    uint64_t seq;
    uint32_t generation;
    unsigned set;
    uint64_t record;
    uint64_t durable; // 0 in format 1
    const char *image;
    size_t image_at;  // the image's offset in the slot
};

static slot_view view_slot(const char *e, int version)
{
    size_t image = version == 1 ? 24 : 32;
    slot_view v{};
    v.intact = get64(e + image + RECORD_SIZE) == block_hash(e, image + RECORD_SIZE);
    v.zero = !v.intact && get64(e) == 0 && get64(e + image + RECORD_SIZE) == 0;
    for (size_t i = 0; v.zero && i < image + RECORD_SIZE; i += 8)
        v.zero = get64(e + i) == 0;
    v.seq = get64(e);
    v.generation = get32(e + 8);
    v.set = get32(e + 12);
    v.record = get64(e + 16);
    v.durable = version == 1 ? 0 : get64(e + 24);
    v.image = e + image;
    v.image_at = image;
    return v;
}

static void encode_header(char *out, const journal_header &h)
{
    memset(out, 0, HEADER_SIZE);
    memcpy(out, h.version == 1 ? MAGIC_V1 : MAGIC, 8);
    put32(out + 8, (uint32_t)entry_size(h));
    put64(out + 16, h.entries);
    put64(out + 24, h.generation);
    put64(out + 32, h.start);
    put64(out + HEADER_BYTES, block_hash(out, HEADER_BYTES));
}

static bool decode_header(const char *in, int version, journal_header &h)
{
    h.version = version;
    if (memcmp(in, version == 1 ? MAGIC_V1 : MAGIC, 8) != 0 || get32(in + 8) != entry_size(h) ||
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
    return ring_offset(h) + (int64_t)(seq % h.entries) * (int64_t)entry_size(h);
}

// Writes header h and syncs the journal. Format 2: copy 0, a sync, copy 1, a
// sync, so a cut anywhere leaves one copy whole; format 1: the copy after
// h.copy, which then names it. 0; -1 (errno kept) when a write failed, -2
// when a sync did.
static int write_header(int fd, journal_header &h)
{
    char buf[HEADER_SIZE];
    encode_header(buf, h);
    int first = h.version == 1 ? 1 - h.copy : 0, last = h.version == 1 ? first : 1;
    for (int copy = first; copy <= last; copy++) {
        if (write_full(fd, buf, HEADER_SIZE, copy_offset(h, copy)) != 0)
            return -1;
        if (sync_data(fd) != 0)
            return -2;
    }
    h.copy = last;
    return 0;
}

int journal_read_header(int fd, journal_header &h)
{
    char buf[(size_t)JOURNAL_HEADER_COPY_1 + HEADER_SIZE];
    ssize_t n = read_full(fd, buf, sizeof buf, 0);
    if (n < 0)
        return -1;
    h = journal_header{};
    h.problem = "not a journal, or both copies of its header are damaged";
    // A magic of either format in either copy's place tells the format.
    int version = JOURNAL_VERSION;
    if (n >= 8 && memcmp(buf, MAGIC_V1, 8) == 0)
        version = 1;
    if (n >= 2 * HEADER_SIZE && memcmp(buf + HEADER_SIZE, MAGIC_V1, 8) == 0 && memcmp(buf, MAGIC, 8) != 0)
        version = 1;
    journal_header probe{};
    probe.version = version;
    int valid = 0, bad = -1, older = -1;
    journal_header best{};
    for (int c = 0; c < 2; c++) {
        journal_header one{};
        int64_t at = copy_offset(probe, c);
        if (at + HEADER_SIZE > n || !decode_header(buf + at, version, one)) {
            bad = c;
            continue;
        }
        one.copy = c;
        if (valid == 0 || one.generation > best.generation ||
            (one.generation == best.generation && one.start > best.start)) {
            older = valid == 0 ? -1 : best.copy;
            best = one;
        } else if (one.generation != best.generation || one.start != best.start) {
            older = c;
        }
        valid++;
    }
    if (valid == 0)
        return 0;
    if (valid == 1 && version == 1) {
        // Written in turn: the one valid copy may be the older, whose start
        // the newer generation's entries no longer match.
        h.problem = "one copy of its header (format 1) is damaged, and the other may be the older";
        return 0;
    }
    best.damaged_copy = valid == 2 ? -1 : bad;
    best.stale_copy = version == 1 ? -1 : older;
    best.problem = nullptr;
    struct stat st;
    // A ring that does not fit in the file is not a journal this code wrote.
    if (fstat(fd, &st) != 0 || st.st_size < ring_offset(best) ||
        best.entries > (uint64_t)(st.st_size - ring_offset(best)) / entry_size(best) ||
        best.start > UINT64_MAX / 2) {
        h.problem = "its ring does not fit in the file";
        return 0;
    }
    h = best;
    return 1;
}

void journal_set_records(const int set_fds[setSize], int64_t records[setSize])
{
    for (int s = 0; s < setSize; s++) {
        struct stat st;
        records[s] = set_fds[s] >= 0 && fstat(set_fds[s], &st) == 0 ? (int64_t)st.st_size / RECORD_SIZE : 0;
    }
}

// Slots read a chunk at a time, in ring order.
struct slot_reader {
    int fd;
    const journal_header *h;
    char *buf;
    uint64_t first = 0, count = 0; // entry numbers buffered: first .. first + count - 1
};

// Slot of entry seq, or null on a read error (errno kept); reads ahead up to
// limit (exclusive).
static const char *slot_of(slot_reader &r, uint64_t seq, uint64_t limit)
{
    if (seq >= r.first && seq < r.first + r.count)
        return r.buf + (seq - r.first) * entry_size(*r.h);
    uint64_t n = r.h->entries - seq % r.h->entries; // up to the end of the ring
    if (n > SCAN_ENTRIES)
        n = SCAN_ENTRIES;
    if (n > limit - seq)
        n = limit - seq;
    size_t len = (size_t)n * entry_size(*r.h);
    ssize_t got = read_full(r.fd, r.buf, len, slot_offset(*r.h, seq));
    if (got < 0)
        return nullptr;
    if ((size_t)got < len) // the size was checked with the header: the file shrank
        memset(r.buf + got, 0, len - (size_t)got);
    r.first = seq;
    r.count = n;
    return r.buf;
}

static const char *set_name(unsigned s)
{
    return s == 0 ? "File0.txt" : "File1.txt";
}

int64_t journal_scan(int fd, const journal_header &h, const int64_t records[setSize], const journal_visitor &visit,
                     journal_scan_result *res, bool past_damage)
{
    journal_scan_result local;
    journal_scan_result &out = res != nullptr ? *res : local;
    out = journal_scan_result{};
    if (past_damage) {
        // Past a torn tail nothing is applied, as a start would not: only
        // damage makes the scan go on.
        if (journal_scan(fd, h, records, nullptr, &out, false) < 0)
            return -1;
        past_damage = out.damaged;
        out = journal_scan_result{};
    }
    slot_reader rd{fd, &h, (char *)malloc((size_t)SCAN_ENTRIES * entry_size(h))};
    if (rd.buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    int64_t count[setSize];
    for (int s = 0; s < setSize; s++)
        count[s] = records[s];
    const uint64_t limit = h.start + h.entries; // one lap
    int64_t visited = 0;
    int result = 0;
    // Applies the entry in v when its set and record are possible: 1 applied,
    // 0 impossible, -1 stop (visit's result in result).
    auto apply = [&](const slot_view &v, uint64_t seq) {
        if (v.set >= setSize || v.record > (uint64_t)count[v.set]) {
            if (!out.damaged) {
                if (v.set >= setSize)
                    snprintf(out.why, sizeof out.why, "%s: entry %llu names set %u, which does not exist",
                             JOURNAL_NAME, (unsigned long long)seq, v.set);
                else
                    snprintf(out.why, sizeof out.why,
                             "%s: entry %llu names record %llu of %s, which then had %lld records", JOURNAL_NAME,
                             (unsigned long long)seq, (unsigned long long)v.record, set_name(v.set),
                             (long long)count[v.set]);
            }
            return 0;
        }
        journal_entry je{seq, v.set, (int64_t)v.record, v.image, slot_offset(h, seq) + (int64_t)v.image_at};
        if (visit && (result = visit(je)) != 0)
            return -1;
        if (v.record == (uint64_t)count[v.set])
            count[v.set]++;
        visited++;
        return 1;
    };
    uint64_t seq = h.start;
    const char *e = nullptr;
    slot_view v{};
    for (; seq < limit; seq++) {
        if ((e = slot_of(rd, seq, limit)) == nullptr)
            break;
        v = view_slot(e, h.version);
        if (!v.intact || v.seq != seq || v.generation != (uint32_t)h.generation)
            break;
        int a = apply(v, seq);
        if (a < 0) {
            free(rd.buf);
            return result;
        }
        if (a == 0) {
            out.damaged = true; // its hash holds: no tear makes such an entry
            break;
        }
    }
    if (seq < limit && e == nullptr) {
        free(rd.buf);
        return -1;
    }
    out.end = seq;
    out.bad = seq;
    // Where the entries end (an intact slot of an older lap or generation, a
    // hash that fails, zeros) is the end, a torn tail or damage (a block lost,
    // reading back as zeros or as it was a lap before): the slots after it
    // tell which, up to a long run of slots that hold no entry of this lap
    // (the rest of a ring not yet written once, or the lap before).
    bool ended = seq >= limit || (out.damaged && !past_damage);
    // gap: slots passed since the last entry of this lap; they count as left
    // out only once an entry follows them (the rest of the ring never held one).
    uint64_t after = seq + 1, idle = v.zero || (v.intact && !out.damaged) ? 1 : 0, gap = 0;
    for (; !ended && after < limit; after++) {
        const char *f = slot_of(rd, after, limit);
        if (f == nullptr) {
            free(rd.buf);
            return -1;
        }
        slot_view w = view_slot(f, h.version);
        bool current = w.intact && w.seq == after && w.generation == (uint32_t)h.generation;
        idle = w.zero || (w.intact && !current) ? idle + 1 : 0;
        if (idle * entry_size(h) > IDLE_RUN_BYTES)
            break;
        if (current && w.durable >= out.bad && !out.damaged) {
            snprintf(out.why, sizeof out.why,
                     "%s: entry %llu is damaged (it fails its checksum or numbering), and entry %llu after it "
                     "was written once it was durable",
                     JOURNAL_NAME, (unsigned long long)out.bad, (unsigned long long)after);
            out.damaged = true;
            if (!past_damage)
                break;
        }
        if (!past_damage)
            continue;
        int a = current ? apply(w, after) : 0;
        if (a < 0) {
            free(rd.buf);
            return result;
        }
        if (current) {
            out.not_applied += (int64_t)gap + (a == 0);
            gap = 0;
        } else {
            gap++;
        }
    }
    if (past_damage && out.damaged) {
        out.not_applied++; // the damaged entry itself
        out.end = after;
    } else if (past_damage) {
        out.not_applied = 0; // a torn tail: nothing acknowledged is left out
    }
    free(rd.buf);
    return visited;
}

int64_t journal_apply(int fd, const int set_fds[setSize], FILE *err, uint64_t *next, bool past_damage)
{
    journal_header h{};
    int r = journal_read_header(fd, h);
    if (r <= 0) {
        if (r < 0)
            fprintf(err, "%s: %s\n", JOURNAL_NAME, strerror(errno));
        else
            fprintf(err, "%s: %s; refused: kvtool recover DIR sets it aside\n", JOURNAL_NAME, h.problem);
        return r < 0 ? -1 : -2;
    }
    if (h.damaged_copy >= 0)
        fprintf(err, "%s: header copy %d is damaged or was torn by a cut; copy %d is used and both are rewritten\n",
                JOURNAL_NAME, h.damaged_copy, 1 - h.damaged_copy);
    int64_t records[setSize];
    journal_set_records(set_fds, records);
    // Each entry rewrites part of a page, which the write would first read
    // from the disk, one page at a time: the pages are asked for all at once
    // beforehand, so the disk reads them side by side. This pass also finds
    // damage before anything is written.
    journal_scan_result res;
    int64_t found = journal_scan(
        fd, h, records,
        [&](const journal_entry &e) {
            posix_fadvise(set_fds[e.set], e.record * RECORD_SIZE, RECORD_SIZE, POSIX_FADV_WILLNEED);
            return 0;
        },
        &res, past_damage);
    if (found < 0) {
        fprintf(err, "read: %s: %s\n", JOURNAL_NAME, strerror(errno));
        return -1;
    }
    if (res.damaged && !past_damage) {
        fprintf(err, "%s; refused: kvtool recover DIR applies what is valid\n", res.why);
        return -2;
    }
    const char *failed = nullptr;
    int64_t applied = journal_scan(
        fd, h, records,
        [&](const journal_entry &e) {
            if (write_full(set_fds[e.set], e.image, RECORD_SIZE, e.record * RECORD_SIZE) != 0) {
                failed = e.set == 0 ? "write: File0.txt" : "write: File1.txt";
                return 1;
            }
            return 0;
        },
        &res, past_damage);
    if (applied < 0 && failed == nullptr)
        failed = "read: " JOURNAL_NAME;
    for (int s = 0; failed == nullptr && s < setSize; s++)
        if (sync_data(set_fds[s]) != 0)
            failed = s == 0 ? "fdatasync: File0.txt" : "fdatasync: File1.txt";
    if (failed == nullptr) {
        h.generation++;
        h.start = res.end;
        int w = write_header(fd, h);
        if (w != 0)
            failed = w == -1 ? "write: " JOURNAL_NAME : "fdatasync: " JOURNAL_NAME;
    }
    if (failed != nullptr) {
        fprintf(err, "%s: %s\n", failed, strerror(errno));
        return -1;
    }
    if (res.damaged)
        fprintf(err, "%s; %lld entries could not be applied\n", res.why, (long long)res.not_applied);
    if (next != nullptr)
        *next = res.end;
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
    journal_header h{};
    h.entries = journal_entries_for(kib);
    h.generation = 1;
    h.start = start;
    h.version = JOURNAL_VERSION;
    h.damaged_copy = h.stale_copy = -1;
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

#ifdef KV_JOURNAL_PROFILE
// Bench-only (cmake -DKV_JOURNAL_PROFILE=ON): what the group commit does,
// one line on stderr a second while rounds run. Never in a shipped build.
namespace {
enum { PROF_SIZES = 129, PROF_RING = 1024, PROF_LAT = 64 };
// The commit thread's own, over the last second.
struct profile_window {
    uint64_t rounds = 0, entries = 0, slept = 0;
    uint64_t sizes[PROF_SIZES] = {};
    int64_t stage_to_sync = 0, write_ns = 0, sync_ns = 0, idle_ns = 0;
};
profile_window W;
int64_t last_done = 0, last_report = 0;
struct journal_profile {
    // Rounds published: the last entry of each and when it became durable.
    std::atomic<uint64_t> round_end[PROF_RING];
    std::atomic<int64_t> round_ns[PROF_RING];
    std::atomic<uint64_t> published{0};
    // Workers': publish to release of each held reply, and by power of two of µs.
    std::atomic<uint64_t> released{0}, release_ns{0};
    std::atomic<uint64_t> release_hist[PROF_LAT];
    // Workers': publish to a worker's first look at its held replies after it.
    std::atomic<uint64_t> looked{0}, look_ns{0};
    // Workers': publish to the batch that holds the eventfd's event, and the events before it.
    std::atomic<uint64_t> woken{0}, woken_ns{0}, woken_before{0};
    // The commit thread's: publish to the last eventfd written.
    std::atomic<uint64_t> wakes{0}, wake_ns{0};
};
journal_profile P;

int log2_bucket(uint64_t v)
{
    int b = 0;
    while (v > 1 && b < PROF_LAT - 1)
        v >>= 1, b++;
    return b;
}

uint64_t size_quantile(double q)
{
    uint64_t want = (uint64_t)(q * (double)W.rounds), seen = 0;
    for (int i = 0; i < PROF_SIZES; i++)
        if ((seen += W.sizes[i]) > want)
            return (uint64_t)i;
    return PROF_SIZES - 1;
}

uint64_t release_quantile(const uint64_t *hist, double q, uint64_t total)
{
    uint64_t want = (uint64_t)(q * (double)total), seen = 0;
    for (int i = 0; i < PROF_LAT; i++)
        if ((seen += hist[i]) > want)
            return (uint64_t)2 << i;
    return 0;
}

// One round: count entries, the first staged at staged_at, taken by the
// commit thread at taken, written by written, synced and published at synced.
void profile_round(size_t count, int64_t staged_at, int64_t taken, int64_t written, int64_t synced, bool slept,
                   uint64_t last)
{
    W.rounds++;
    W.entries += count;
    W.sizes[count < PROF_SIZES ? count : PROF_SIZES - 1]++;
    W.slept += slept;
    W.stage_to_sync += written - staged_at;
    W.write_ns += written - taken;
    W.sync_ns += synced - written;
    if (last_done != 0)
        W.idle_ns += taken - last_done;
    last_done = synced;
    uint64_t r = P.published.load(std::memory_order_relaxed);
    P.round_end[r % PROF_RING].store(last, std::memory_order_relaxed);
    P.round_ns[r % PROF_RING].store(synced, std::memory_order_relaxed);
    P.published.store(r + 1, std::memory_order_release);
    if (last_report == 0)
        last_report = synced;
    if (synced - last_report < 1000000000)
        return;
    double n = (double)W.rounds;
    uint64_t rel = P.released.exchange(0);
    uint64_t rel_ns = P.release_ns.exchange(0);
    uint64_t looked = P.looked.exchange(0), look_ns = P.look_ns.exchange(0);
    uint64_t woken = P.woken.exchange(0), woken_ns = P.woken_ns.exchange(0), before = P.woken_before.exchange(0);
    uint64_t wakes = P.wakes.exchange(0), wake_ns = P.wake_ns.exchange(0);
    uint64_t hist[PROF_LAT];
    for (int i = 0; i < PROF_LAT; i++)
        hist[i] = P.release_hist[i].exchange(0, std::memory_order_relaxed);
    auto mean = [](double sum, uint64_t count) { return count ? sum / (double)count / 1e3 : 0.0; };
    fprintf(stderr,
            "[journal profile] rounds/s %.0f entries/round %.1f (p10 %llu p50 %llu p90 %llu max %llu) slept %.0f%% | "
            "stage->sync start %.1f us write %.1f us sync %.1f us idle between rounds %.1f us | "
            "eventfds written %.1f us, batch with it %.1f us (%.1f events before it), first look %.1f us, "
            "release after publish: %llu, mean %.1f us p50<%llu p99<%llu us\n",
            n * 1e9 / (double)(synced - last_report), (double)W.entries / n, (unsigned long long)size_quantile(0.1),
            (unsigned long long)size_quantile(0.5), (unsigned long long)size_quantile(0.9),
            (unsigned long long)size_quantile(0.99999), 100.0 * (double)W.slept / n, (double)W.stage_to_sync / n / 1e3,
            (double)W.write_ns / n / 1e3, (double)W.sync_ns / n / 1e3, (double)W.idle_ns / n / 1e3,
            mean((double)wake_ns, wakes), mean((double)woken_ns, woken), woken ? (double)before / (double)woken : 0.0,
            mean((double)look_ns, looked), (unsigned long long)rel, mean((double)rel_ns, rel),
            (unsigned long long)release_quantile(hist, 0.5, rel),
            (unsigned long long)release_quantile(hist, 0.99, rel));
    W = profile_window{};
    last_report = synced;
}
} // namespace

void journal_profile_woken(int before)
{
    uint64_t r = P.published.load(std::memory_order_acquire);
    if (r == 0)
        return;
    int64_t at = P.round_ns[(r - 1) % PROF_RING].load(std::memory_order_relaxed), now = stats_now_ns();
    if (now < at)
        return;
    P.woken.fetch_add(1, std::memory_order_relaxed);
    P.woken_ns.fetch_add((uint64_t)(now - at), std::memory_order_relaxed);
    P.woken_before.fetch_add((uint64_t)before, std::memory_order_relaxed);
}

void journal_profile_look()
{
    static thread_local uint64_t seen;
    uint64_t r = P.published.load(std::memory_order_acquire);
    if (r == seen || r == 0)
        return;
    seen = r;
    int64_t at = P.round_ns[(r - 1) % PROF_RING].load(std::memory_order_relaxed), now = stats_now_ns();
    if (now < at)
        return;
    P.looked.fetch_add(1, std::memory_order_relaxed);
    P.look_ns.fetch_add((uint64_t)(now - at), std::memory_order_relaxed);
}

void journal_profile_released(uint64_t seq)
{
    int64_t now = stats_now_ns();
    uint64_t r = P.published.load(std::memory_order_acquire);
    // The round that made seq durable, among the last few (a reply showing an
    // older write, a GET's, is not counted).
    int64_t at = -1;
    bool found = false;
    for (uint64_t k = r; k > 0 && r - k < 4; k--) {
        if (P.round_end[(k - 1) % PROF_RING].load(std::memory_order_relaxed) < seq) {
            found = true;
            break;
        }
        at = P.round_ns[(k - 1) % PROF_RING].load(std::memory_order_relaxed);
    }
    if (!found || at < 0 || now < at)
        return;
    P.released.fetch_add(1, std::memory_order_relaxed);
    P.release_ns.fetch_add((uint64_t)(now - at), std::memory_order_relaxed);
    P.release_hist[log2_bucket((uint64_t)(now - at) / 1000)].fetch_add(1, std::memory_order_relaxed);
}
#endif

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
    // Held across every fdatasync of fd while running, and until a failed one
    // is marked: a sync that follows a failed one returns 0 for pages whose
    // writeback failed. Taken before lock, never after.
    std::mutex sync_lock;
    // Guarded by lock:
    char *staged = nullptr;      // entries appended and not yet taken by the commit thread
    size_t staged_count = 0;
    size_t staged_cap = 0;       // in entries
    uint64_t staged_first = 0;   // number of staged[0]
    uint64_t next = 0;           // number of the next entry
    uint64_t ring_start = 0;     // first entry a replay would redo: slots from here on are in use
    bool stop = false;
    bool ckpt_wanted = false;
#ifdef KV_JOURNAL_PROFILE
    int64_t staged_since = 0; // when staged[0] was appended
#endif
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
#ifdef KV_JOURNAL_PROFILE
        int64_t staged_at;
        bool slept;
#endif
        {
            std::unique_lock<std::mutex> guard(J.lock);
#ifdef KV_JOURNAL_PROFILE
            slept = !J.stop && J.staged_count == 0;
#endif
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
#ifdef KV_JOURNAL_PROFILE
            staged_at = J.staged_since;
#endif
        }
        if (J.failed.load())
            continue;
        int64_t started = stats_now_ns();
#ifdef KV_JOURNAL_PROFILE
        int64_t written = 0;
#endif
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
        bool published = false;
#ifdef KV_JOURNAL_PROFILE
        written = stats_now_ns();
#endif
        {
            std::lock_guard<std::mutex> syncing(J.sync_lock);
            r = sync_data(J.fd);
            if (r != 0)
                fail_store("fdatasync", JOURNAL_NAME);
            else if (!J.failed.load())
                J.durable.store(first + count - 1);
            published = r == 0 && !J.failed.load();
        }
        stats_sync_round((uint64_t)(stats_now_ns() - started), r == 0);
        if (!published)
            continue;
#ifdef KV_JOURNAL_PROFILE
        profile_round(count, staged_at, started, written, stats_now_ns(), slept, first + count - 1);
#endif
        wake_listeners();
#ifdef KV_JOURNAL_PROFILE
        {
            uint64_t r = P.published.load();
            int64_t at = P.round_ns[(r - 1) % PROF_RING].load(), now = stats_now_ns();
            P.wakes.fetch_add(1);
            P.wake_ns.fetch_add((uint64_t)(now - at));
        }
#endif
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
        if (ok) {
            std::lock_guard<std::mutex> syncing(J.sync_lock);
            int w = write_header(J.fd, h);
            if (w != 0) {
                fail_store(w == -1 ? "write: " JOURNAL_NAME : "fdatasync", JOURNAL_NAME);
                ok = false;
            }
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
    // The durable number lets a replay tell damage to an acknowledged entry
    // from a torn tail: an intact entry that names seq-k durable proves it was.
    encode_entry(J.staged + J.staged_count * JOURNAL_ENTRY_SIZE, seq, (uint32_t)J.header.generation, s, record,
                 J.durable.load(), image);
#ifdef KV_JOURNAL_PROFILE
    if (J.staged_count == 0)
        J.staged_since = stats_now_ns();
#endif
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
