// The journal: durable writes at the disk's sequential speed.
//
// With sync_writes=1 every write to a set file is followed, under the set's
// lock, by an entry in the journal file JOURNAL_NAME of the data folder that
// redoes it: which set, which record, the whole 512-byte record image. One
// commit thread writes every entry appended since its last round with one
// pwrite (two when the ring wraps) and one fdatasync, then publishes the
// durable sequence number and writes the eventfd of every armed listener. A
// reply that may show a write is released once the journal is durable up to
// the write's entry; the set files themselves are synced only at checkpoints.
//
// On disk (all integers little-endian, as the machine writes them), format 2:
//   bytes 0..511 and 4096..4607: two copies of the header, in separate 4 KiB
//     blocks: magic "KVJRNL02", entry size, ring entries N, generation, start,
//     hash. Every header write writes copy 0, syncs, then copy 1 and syncs, so
//     at rest both are equal and a cut leaves at least one whole; the valid
//     copy with the higher (generation, start) counts, and one damaged copy
//     loses nothing.
//   from byte 8192: N slots of JOURNAL_ENTRY_SIZE bytes. Entry number q lives
//     in slot q mod N: q (8 bytes), generation (4), set (4), record (8), the
//     durable number when it was appended (8), the record image (512), then a
//     64-bit hash of all that.
// The entries to redo are those from start on, in order, as long as each is
// whole (its hash matches), has the expected number and the header's
// generation, and names a record at most one past the end of its set file as
// the entries before it left it. The first that is not ends them: a torn tail
// (the round a cut interrupted; nothing after it was ever durable), an older
// lap, or damage. It is damage when its hash holds but its set or record is
// impossible, or when an intact entry after it (up to 1 MiB of slots in a
// row holding zeros or an older lap's or run's entries) was appended once it
// was durable (its durable number says so); damage refuses the replay, since the
// acknowledged writes after it would be lost. Damage in the last two rounds
// before a stop looks like a torn tail and cannot be told from one.
// Every start-up applies them, syncs the set files and writes a header of a
// new generation starting after them: the journal is then empty.
//
// Format 1 (magic "KVJRNL01", written by earlier versions): header copies at
// 0 and 512, written in turn; ring from 4096; entries without the durable
// number (536 bytes and the hash). It is still replayed (its damage in the
// middle cannot be told from a torn tail), and refused when only one header
// copy is valid, since that copy may be the older one.
//
// The file is created at its full size by writing zeros (so no later write
// changes its metadata), synced with its folder, renamed into place, and then
// only ever overwritten in place. It is flocked like the set files.
//
// Checkpoint: once more than half the ring is in use, a checkpoint thread
// notes the durable number D, fdatasyncs both set files (every entry before D
// was appended after its set-file write completed), writes a header whose
// start is D+1 and fdatasyncs the journal; only then may slots before D+1 be
// reused. Writers wait only when the ring is full.
//
// Failures: the first failed journal write or fdatasync, or failed set-file
// fdatasync of a checkpoint, fails the store for the rest of the process: no
// entry after the durable number is ever called durable, and the server answers
// every request 249 until it is restarted (one line on stderr). Linux reports
// a writeback error to one fdatasync of the descriptor only, so the commit and
// checkpoint threads sync the journal under one lock, and a failure is marked
// before that lock is let go: a sync that returns 0 after another one failed
// publishes nothing.
//
// Locking: journal_append is called with the set's lock held alone (so the
// entries of a set are in the order of its file's writes) and takes the
// journal's own mutex, under which it may wait for room in the ring; nothing
// in here takes a set's lock. The threads take the journal's mutex, never
// while writing or syncing, and its sync lock (before the mutex, never after)
// around every fdatasync of the journal.
#pragma once

#include "StorageTypes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sys/types.h>

#define JOURNAL_NAME "kv.journal"

// The format this code writes.
enum {
    JOURNAL_VERSION = 2,
    JOURNAL_ENTRY_SIZE = 8 + 4 + 4 + 8 + 8 + RECORD_SIZE + 8,
    JOURNAL_HEADER_COPY_1 = 4096, // offset of the second header copy
    JOURNAL_RING_OFFSET = 8192,
};

// One entry to redo; image points into the reader's buffer, valid during the
// call only.
struct journal_entry {
    uint64_t seq;
    unsigned set;
    int64_t record;
    const char *image; // RECORD_SIZE bytes
    int64_t at;        // offset of the image in the journal file
};

struct journal_header {
    uint64_t entries;    // ring slots N
    uint64_t generation;
    uint64_t start;      // first entry number to redo
    int copy;            // format 1: which header copy this is (the next write takes the other)
    int version;         // 1 or 2
    int damaged_copy;    // -1, or the copy that failed its check while the other was taken
    int stale_copy;      // format 2: -1, or the valid copy older than the one taken (a cut between the two writes)
    const char *problem; // when no header is taken: why, for messages
};

// Reads the header of the journal open on fd. 1 with h filled, 0 when no
// header can be trusted (h.problem says why), -1 on a read error (errno kept).
int journal_read_header(int fd, journal_header &h);

// What a scan found after the entries to redo.
struct journal_scan_result {
    uint64_t end = 0;        // the number after the last entry visited
    bool damaged = false;    // the entries to redo end at damage, not a torn tail
    uint64_t bad = 0;        // when damaged: the first entry that cannot be applied
    char why[200] = "";      // when damaged: one line (no newline) naming the entry and what is wrong
    int64_t not_applied = 0; // with past_damage: entries after the damage left out
};

// Calls visit for every entry to redo, in order; a non-zero result of visit
// stops and is returned. records[s] is the whole records of set file s before
// the first entry (the bound on the records entries may name). Otherwise
// returns the number of entries visited, with *res (when not null) filled; -1
// on a read error (errno kept). With past_damage (kvtool recover), the scan
// goes on after damage and also visits every later intact entry of the
// journal's lap and generation whose record is in bounds, counting the others
// in res->not_applied; res->end is then past all of them.
typedef std::function<int(const journal_entry &)> journal_visitor;
int64_t journal_scan(int fd, const journal_header &h, const int64_t records[setSize], const journal_visitor &visit,
                     journal_scan_result *res = nullptr, bool past_damage = false);

// Whole records of each set file open in set_fds (-1: none, 0 records).
void journal_set_records(const int set_fds[setSize], int64_t records[setSize]);

// Reads up to len bytes at offset, fewer only at the end of the file (EINTR
// retried). The byte count, or -1 with errno set. Shared with kvtool.
ssize_t read_full(int fd, char *buf, size_t len, int64_t offset);
// Writes all len bytes at offset (EINTR retried). 0, or -1 with errno set
// (ENOSPC for a write that made no progress). Shared with the set files.
int write_full(int fd, const char *buf, size_t len, int64_t offset);

// The replay that the server and kvtool share: writes every entry to redo into
// set_fds[its set] at its record, fdatasyncs every set file, then writes a
// header of the next generation whose start follows the last entry, and
// fdatasyncs the journal. Returns the entries applied; -1 (reported on err
// through the failed call's name) when a step failed, the journal then still
// holding every entry; -2 when the header cannot be trusted or the entries end
// at damage, reported on err in one line, with nothing written. With
// past_damage (kvtool recover) damage is not refused: every intact entry
// journal_scan visits is applied, and the damage and the count left out are
// reported on err. *next, when not null, receives the new start.
int64_t journal_apply(int fd, const int set_fds[setSize], FILE *err, uint64_t *next = nullptr,
                      bool past_damage = false);

// Creates dir/JOURNAL_NAME with a ring of kib KiB (at least JOURNAL_MIN_KIB),
// zero-filled, with a valid empty header whose start is start: written as
// JOURNAL_NAME ".new", fsynced, renamed into place and the folder fsynced. 0,
// or -1 with errno set and no file left behind.
int journal_create(const char *dir, int kib, uint64_t start);

// Ring slots for a journal of kib KiB.
uint64_t journal_entries_for(int kib);

// Starts the commit and checkpoint threads on the journal open (and locked)
// on fd, whose header is h and whose next entry is number next; set_fds are
// the set files the checkpoints sync. Entries are numbered from next on.
void journal_start(int fd, const journal_header &h, uint64_t next, const int set_fds[setSize]);
// Stops the threads (what is appended and not written is dropped); no other
// thread may be in the storage meanwhile. Does nothing when not started.
void journal_stop();
// True between journal_start and journal_stop.
bool journal_running();
// Bytes of the ring holding entries a replay would redo (appended, and not
// yet past a checkpoint); any thread, taking no lock.
uint64_t journal_bytes_in_use();

// Appends the entry redoing a write of image at record of set s, and returns
// its number. Caller holds set s's lock alone and has completed the write.
// Waits while the ring is full; when the store has failed, returns a number
// that is never durable.
uint64_t journal_append(unsigned s, int64_t record, const char *image);
// The last number appended, which a reply that shows no write of its own may
// wait on; 0 when none.
uint64_t journal_last();

// 1 when entries up to seq are durable, 0 while not yet, -1 when they never
// will be (the store has failed). Entry numbers start above 0, so 0 is always
// durable.
int journal_state(uint64_t seq);
// True once the store has failed (see above).
bool journal_failed();

// Listeners woken after each commit round, as storage_sync_listen and
// storage_sync_arm describe.
int journal_listen(int efd);
void journal_arm(int slot);

#ifdef KV_JOURNAL_PROFILE
// Bench-only: a reply held on seq was released now (see Journal.cpp).
void journal_profile_released(uint64_t seq);
// Bench-only: a worker looks at its held replies now.
void journal_profile_look();
// Bench-only: a worker's batch holds the eventfd's event after before others.
void journal_profile_woken(int before);
#endif
