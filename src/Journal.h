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
// On disk (all integers little-endian, as the machine writes them):
//   bytes 0..511 and 512..1023: two copies of the header, written in turn
//     magic "KVJRNL01", entry size, ring entries N, generation, start, hash;
//     the valid copy with the higher (generation, start) counts.
//   from byte 4096: N slots of JOURNAL_ENTRY_SIZE bytes. Entry number q lives
//     in slot q mod N: q (8 bytes), generation (4), set (4), record (8), the
//     record image (512), then a 64-bit hash of all that.
// The entries to redo are those from start on, in order, as long as each is
// whole (its hash matches), has the expected number and the header's
// generation; the first that is not ends them (a torn tail, or an older lap).
// Every start-up applies them, syncs the set files and writes a header of a
// new generation starting after them: the journal is then empty.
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
// every request 249 until it is restarted (one line on stderr).
//
// Locking: journal_append is called with the set's lock held alone (so the
// entries of a set are in the order of its file's writes) and takes the
// journal's own mutex, under which it may wait for room in the ring; nothing
// in here takes a set's lock. The threads take only the journal's mutex, never
// while writing or syncing.
#pragma once

#include "StorageHandler.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sys/types.h>

#define JOURNAL_NAME "kv.journal"

enum {
    JOURNAL_ENTRY_SIZE = 8 + 4 + 4 + 8 + RECORD_SIZE + 8,
    JOURNAL_RING_OFFSET = 4096,
};

// One entry to redo; image points into the reader's buffer, valid during the
// call only.
struct journal_entry {
    uint64_t seq;
    unsigned set;
    int64_t record;
    const char *image; // RECORD_SIZE bytes
};

struct journal_header {
    uint64_t entries;    // ring slots N
    uint64_t generation;
    uint64_t start;      // first entry number to redo
    int copy;            // 0 or 1: which header copy this is
};

// Reads the header of the journal open on fd. 1 with h filled, 0 when no copy
// is valid (not a journal, or damaged), -1 on a read error (errno kept).
int journal_read_header(int fd, journal_header &h);

// Calls visit for every entry to redo, in order; a non-zero result of visit
// stops and is returned. Otherwise returns the number of entries visited, with
// *end (when not null) the number after the last one; -1 on a read error.
typedef std::function<int(const journal_entry &)> journal_visitor;
int64_t journal_scan(int fd, const journal_header &h, const journal_visitor &visit, uint64_t *end = nullptr);

// Reads up to len bytes at offset, fewer only at the end of the file (EINTR
// retried). The byte count, or -1 with errno set. Shared with kvtool.
ssize_t read_full(int fd, char *buf, size_t len, int64_t offset);
// Writes all len bytes at offset (EINTR retried). 0, or -1 with errno set
// (ENOSPC for a write that made no progress). Shared with the set files.
int write_full(int fd, const char *buf, size_t len, int64_t offset);

// The replay that the server and kvtool share: writes every entry to redo into
// set_fds[its set] at its record, fdatasyncs every set file, then writes a
// header of the next generation whose start follows the last entry, and
// fdatasyncs the journal. Returns the entries applied, or -1 (reported on err
// through the failed call's name) when a step failed; the journal then still
// holds every entry. *next, when not null, receives the new start.
int64_t journal_apply(int fd, const int set_fds[setSize], FILE *err, uint64_t *next = nullptr);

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
