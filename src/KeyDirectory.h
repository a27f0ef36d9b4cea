// The in-memory key directory of one set file: where each key's record is,
// and which records a new key may reuse.
//
// For every record with a non-empty key text, 8 bytes holding the top bits of
// the key text's hash and the record number, in an open-addressing table; for
// the empty key (zeroed records) only the first such record; and a min-heap of
// the reusable records' numbers (4 bytes each, at most 8 with its spare room).
// Lookups give the results of the linear scan file_search in every case: the
// lowest-numbered record whose key field matches.
//
// Locking: a set_index is guarded by its set's lock in StorageHandler. Every
// function that changes one needs that lock held alone; index_find needs it
// held shared or alone. The byte counters are atomics, the hooks are set
// between inits while no other thread is in the storage.
#pragma once

#include "StorageTypes.h"

#include <cstddef>
#include <cstdint>

// An index entry: the top HASH_BITS bits of the key text's hash, then the
// record number + 1 in the low REC_BITS bits; 0 marks a free slot. The slot a
// key starts probing from is the top bits of its hash, so a table can be
// rebuilt at another size from its entries alone.
enum {
    REC_BITS = 26, // 2^26 - 1 records (32 GiB) per set; a longer file is scanned linearly
    HASH_BITS = 64 - REC_BITS,
};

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

// The hash of the first len bytes of a 256-byte field (KeyHash's seeded one,
// or the hook's; the rest of the field may be read); 0 for the empty key,
// which the tables never hold.
uint64_t key_hash(const char *field, size_t len);
// The same hash of any len bytes of text.
uint64_t keydir_text_hash(const char *text, size_t len);
// key_hash of a field (its text len bytes) whose key_field_hash is keyed, for
// a caller that has that already.
uint64_t key_hash_from(const char *field, size_t len, uint64_t keyed);

// Reads whole record rec of fd; false on a short read or an error.
bool read_record(int fd, char *record, int64_t rec);

// Builds ix from one sequential pass over the set file open on fd. Without
// memory, with too many records or on a read error, ix is left invalid (the
// set is served by the scan) and the reason is reported on stderr.
void build_index(set_index &ix, int fd);
// Frees what ix holds; it is invalid afterwards.
void release_index(set_index &ix);
// As release_index, reporting why the set is scanned from now on.
void drop_index(set_index &ix, const char *why);

// The first record of fd holding key (len bytes of text, hash its key_hash),
// as file_search would find it: its number, or -1. record, when not null,
// receives the record read. With record null the empty key's record is not
// read at all: it is the first zeroed or empty one. Records are read through
// map, fd's view from set_map_open, when not null (only those below
// ix.records), else with pread; a failed read is a record that does not match.
int64_t index_find(const set_index &ix, int fd, const char *map, const char *key, size_t len, uint64_t hash,
                   char *record);

// Record rec now holds a key text of the given hash (not empty).
void add_entry(set_index &ix, uint64_t hash, int64_t rec);
// Record rec, which held a non-empty key, now reads as the empty key.
void note_zeroed(set_index &ix, uint64_t hash, int64_t rec);
// The lowest reusable record (free_recs[0]) is no longer reusable.
void pop_free(set_index &ix);

// Bytes every index holds now, and the most they held since
// keydir_reset_peak (a resize holds the old and the new table).
size_t keydir_bytes();
size_t keydir_peak_bytes();
void keydir_reset_peak();

// Hooks for tests, in effect for the indexes built after the call: see
// storage_set_hash, storage_set_indexed, storage_set_record_limit,
// storage_set_presized.
void keydir_set_hash(storage_hash_fn hash);
void keydir_set_indexed(bool on);
void keydir_set_presized(bool on);
void keydir_set_record_limit(int64_t records);
