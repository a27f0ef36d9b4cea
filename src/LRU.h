// The LRU cache in front of storage: maxsize slots, a key index over them and
// their recency order, all guarded by one lock inside this module.
//
// Slot assignment is that of a plain slot table scanned in index order: a put
// reuses the slot that already carries the key, valid or not; a new key takes
// the lowest-index slot that is not valid, and when every slot is valid the
// least recently used entry is evicted and its slot reused. A delete marks the
// slot not valid and leaves its key text, so a later put of that key comes
// back to the same slot unless another key took it. A hit or a put makes the
// key the most recently used.
//
// No operation costs time proportional to maxsize: a hash index finds a key's
// slot, the recency order is a doubly linked list threaded through the slots
// (nothing is allocated per hit), and a bitmap tree finds the lowest slot that
// is not valid.
//
// Every key and value argument is a whole 256-byte field and is copied whole;
// keys compare by their text (field_equal). The cache lock is taken and
// released inside each function below and no other module is called while it
// is held, so callers may hold locks of their own (the server holds a key
// stripe) and may call in from any number of threads.
#pragma once

#include <cstdio>
#include <cstdint>

// One slot.
struct KV {
    char key[256];
    char value[256];
    bool valid;    // holds a live entry
    bool modified; // set by every put; nothing reads it
    int prev;      // recency neighbours while valid (towards least / most
    int next;      //   recently used); -1 at either end
    int hash_next; // next slot in the same index bucket, -1 at the chain's end
    uint64_t hash; // key_field_hash(key) while the slot is indexed, so a slot changing hands is not hashed again
};

// Creates size slots (size >= 1), none valid, with empty keys and values, and
// an empty recency order. A second call releases the previous tables and
// starts afresh; no other thread may be inside the cache meanwhile. Ends the
// process with status 1 (through perror) if the tables cannot be allocated.
void init_cache(int size);
// On a hit: copies the slot's 256-byte value into value, makes the key the most
// recently used and returns 1. Otherwise returns 0 and leaves value untouched.
int cache_get(const char *key, char *value);
// Copies key and value (256 bytes each) into key's slot, chosen as described
// above (which may evict the least recently used entry), marks it valid and
// modified and makes it the most recently used.
void cache_put(const char *key, const char *value);
// 1 if a slot carries key's text, valid or not (it is left not valid, its key
// and value in place), else 0. A slot never filled carries the empty key, so
// the empty key is found while any slot is still unused.
int cache_del(const char *key);
// As the three above, for a caller that has hashed the key already: hash is
// key_field_hash(key) (KeyHash.h), which the cache would compute otherwise.
int cache_get_hashed(const char *key, uint64_t hash, char *value);
void cache_put_hashed(const char *key, uint64_t hash, const char *value);
int cache_del_hashed(const char *key, uint64_t hash);
// Prints "[%d] (%s) : (%s)\n" per slot in index order: the valid flag as 0 or
// 1, the key text and the value text, each bounded by its 256-byte field.
// print_cache writes to stdout; print_cache_to to out.
void print_cache();
void print_cache_to(FILE *out);
// Entries evicted to make room since the process started; any thread, no lock.
uint64_t cache_evictions();

// The steps the functions above are built of. They take no lock: the caller
// holds the cache lock, which only the functions above can take, so outside
// this module call them only while no other thread is inside the cache.
//
// The lowest-index slot that is not valid; when every slot is valid, the
// result of remove_front_element().
int find_empty_location();
// Evicts the least recently used entry: takes it out of the recency order,
// marks its slot not valid (key and value stay) and returns the slot's index;
// -1 when no slot is valid.
int remove_front_element();
// Takes a valid slot out of the recency order (wherever it stands).
void remove_element_from_deque(int slot);
// Links a slot, not in the recency order, as the most recently used.
void insert_into_queue(int slot);
