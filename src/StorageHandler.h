// Durable storage: set files of 512-byte records, one readers-writer lock per set.
// The key directory of each set is KeyDirectory.h, the journal that makes
// writes durable with sync on is Journal.h; callers know neither.
//
// Locking: file_get takes its set's lock shared, file_put and file_del take it
// alone (and, with sync on, the journal's lock under it, to append the write's
// entry); the caller holds no storage lock. storage_init_in, and every hook
// below, run while no other thread is in the storage.
//
// Set file i is "File<i>.txt" in the working directory: records of a 256-byte
// key field and a 256-byte value field, byte for byte as received. A deleted
// record is zeroed in place and stays (its key is then the empty text). A
// record whose key text is empty, other than the first such record of its
// file (the empty key's), is reached by no lookup: a new key is written into
// the lowest of them, and appended after the last whole record only when there
// is none. A trailing partial record is ignored. Every key and value argument
// is a whole 256-byte field.
//
// Each set keeps an index in memory, built by one sequential read of its file
// at storage_init: for every record with a non-empty key, 8 bytes holding the
// top bits of the key text's hash and the record number, in an open-addressing
// table; for the empty key (zeroed records) only the first such record; and a
// min-heap of the reusable records' numbers (4 bytes each, at most 8 with its
// spare room). A GET costs one read of the record, a PUT or DEL at most one
// read and one write; reads are copies from a read-only view of the file
// where it can be mapped (SetFileMap.h), writes are pwrite. Results are those
// of the linear scan file_search in every case.
#pragma once

#include "StorageTypes.h"

#include <cstddef>
#include <cstdint>

// Opens or creates every set file (mode 0700, never truncated) in the working
// directory, takes an exclusive flock on each, and initialises the locks. A set
// file that cannot be opened, or that another process holds locked (another
// server on the same folder), is reported on stdout and ends the process with
// status 1; files that exist are opened and locked before a missing one is
// created, so a refused start creates nothing. A file replaced under its name
// while it was being locked (kvtool compact renames over it) is opened again
// by name. Returns 0.
int storage_init();
// As storage_init, with the set files in dir. Calling it again closes the
// previous files and drops their indexes first (tests reopen the store this
// way); no other thread may be inside the storage meanwhile.
int storage_init_in(const char *dir);

// The set of a key: the sum of (byte mod divisor) over the first divisor raw
// bytes of num, mod divisor. size does not take part.
unsigned modulus(const unsigned char *num, int size, unsigned divisor);
unsigned set_of(const char *key);

// The linear scan: the definition of every lookup's result, and the path a set
// falls back to when its index cannot be kept (out of memory, file too long).
// Scans set index from its start for the first record whose key text equals
// key's. Returns its byte offset, copying its value field into value when not
// null; -1 when absent. Caller holds the set's lock, shared or exclusive.
int64_t file_search(const char *key, char *value, int index);

// 1 and the stored value field copied into value when found, else 0.
int file_get(const char *key, char *value);
// Rewrites key's record in place, or writes a new one into the lowest reusable
// record or after the last whole record. 0 on success; -1 when the write failed
// or was short (reported through perror). seq, when not null, receives the
// number the reply waits on (see storage_sync_state): with sync on, the
// journal entry of this write, or when it failed the last entry appended;
// 0 with sync off.
int file_put(const char *key, const char *value, uint64_t *seq = nullptr);
// Zeroes key's record. 1 when found and zeroed, 0 when absent, -1 when the
// write failed (reported through perror). seq, when not null, receives the
// number as for file_put, or 0 when nothing was written.
int file_del(const char *key, uint64_t *seq = nullptr);

// As the three above, for a caller that has hashed the key already: hash is
// key_field_hash(key) (KeyHash.h), which they would compute otherwise. The
// index takes it as it is, or applies the storage_set_hash hook when one is set.
int file_get_hashed(const char *key, uint64_t hash, char *value);
int file_put_hashed(const char *key, uint64_t hash, const char *value, uint64_t *seq = nullptr);
int file_del_hashed(const char *key, uint64_t hash, uint64_t *seq = nullptr);

// Bytes the indexes of all sets hold now, and the most they held at any moment
// since the last storage_init (a resize holds the old and the new table).
size_t storage_index_bytes();
size_t storage_index_peak_bytes();
// Records indexed by key (those with a non-empty key), over all sets. Only
// while no operation runs: it reads the indexes without their locks.
size_t storage_index_entries();
// Reusable records (empty key text, not the first such) the indexes hold, over
// all sets; counted in storage_index_bytes. Same condition as above.
size_t storage_free_records();

// What the metrics show of set s, from any thread at any time after
// storage_init, without a lock: figures the writers publish, from the set's
// key directory (KeyDirectory.h), as they change.
// records, live_keys and reusable are -1 for a set served by the linear scan.
struct storage_figures {
    int64_t bytes;     // the file's size
    int64_t records;   // whole records
    int64_t live_keys; // records a lookup of their non-empty key text finds
    int64_t reusable;  // records with empty key text other than the first
};
void storage_figures_of(unsigned s, storage_figures *out);

// Start-up, sync on or off: a journal left in the folder (Journal.h) is
// applied to the set files first, which are then synced and the journal
// marked empty; a failure is reported and ends the process (status 1).
//
// Durable writes. With sync on, storage_init_in then syncs every set file and
// their folder and drops their cached pages (a failure is reported and ends
// the process, status 1: what the files hold may not be on disk, and no reply
// may show it), and opens the journal, created when missing or of another
// size (refused, status 1 and one line naming it, when it cannot be: a full
// disk). Every completed write then appends an entry to the journal, and one
// commit thread writes and fdatasyncs every entry appended before it began
// at once; the set files are synced only at checkpoints.
//
// A failed fdatasync cannot be retried: the kernel reports a writeback error
// once and may drop the unwritten pages. So the first failure of the journal's
// write or sync, or of a checkpoint's set-file sync, fails the store for the
// rest of the process: every entry not made durable before stays so for good
// (state -1), and the server answers every request with 249 until it is
// restarted. Takes effect at the next storage_init_in; off by default.
void storage_set_sync(int on);
// The journal's size in KiB for the next storage_init_in with sync on; 0
// restores the default (see Journal.h). The setting journal_kib, within
// JOURNAL_MIN_KIB..JOURNAL_MAX_KIB (StorageTypes.h).
void storage_set_journal_size(int kib);
// 1 when writes up to number seq are on stable storage, 0 while not yet, -1
// when they never will be (the store has failed; reported on stderr). One
// journal numbers the writes of both sets, so s does not take part.
int storage_sync_state(unsigned s, uint64_t seq);
// True once the store has failed (see above), for every set.
bool storage_set_failed(unsigned s);
// Kept for callers that ask for a sync: the journal commits every entry as
// soon as it can, asked or not. Does nothing.
void storage_sync_request(unsigned s, uint64_t seq);
// Registers an eventfd (or any descriptor taking an 8-byte write) to be
// written after a journal round (or the store's failure) once it is armed:
// returns its slot, -1 when full.
int storage_sync_listen(int efd);
// Arms slot for the next round. Arm first, then look at storage_sync_state:
// a round ending in between is then seen either way.
void storage_sync_arm(int slot);
#ifdef KV_JOURNAL_PROFILE
// Bench-only (cmake -DKV_JOURNAL_PROFILE=ON; Journal.cpp prints the figures):
// a reply held on seq was released now.
void storage_profile_released(uint64_t seq);
// A worker looks at its held replies now.
void storage_profile_look();
// This worker's batch holds its sync eventfd's event, after before other events.
void storage_profile_woken(int before);
#endif

// Hooks for tests and benchmarks, taking effect at the next storage_init_in.
// The hash of a key text (a storage_hash_fn, StorageTypes.h); nullptr restores
// the built-in one. A constant function makes every key collide.
void storage_set_hash(storage_hash_fn hash);
// The built-in hash is SipHash-1-3 under a 128-bit seed drawn from getrandom
// when the process starts. seed (two words) replaces it, so benchmarks can
// precompute keys against a known one; nullptr restores the process's own.
void storage_set_hash_seed(const uint64_t *seed);
// The hash the index gives a key text now (len bytes; 0 for the empty text).
uint64_t storage_key_hash(const char *text, size_t len);
// 0 serves every set by the linear scan alone, without an index; 1 (the default) indexes.
void storage_set_indexed(int on);
// Records a set's index may number; a set file with more is served by the
// linear scan. 0 restores the built-in bound (2^26 - 1).
void storage_set_record_limit(int64_t records);
// 0 grows each index built at start-up from the smallest table, one doubling
// at a time (the plain build, the sized one's oracle); 1, the default, sizes
// it from its set file's length at once and cuts it to its keys at the end.
void storage_set_presized(int on);
// 0 reads every record with pread (the plain path, the mapped one's oracle);
// 1, the default, reads indexed records through a read-only view of the set
// file (SetFileMap.h) where one can be mapped.
void storage_set_mapped(int on);
// Sets whose records are read through a view now (0 where mapping failed or
// is off).
int storage_mapped_sets();
