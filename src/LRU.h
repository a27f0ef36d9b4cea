// The LRU cache in front of storage: maxsize slots and a recency order.
// Every key and value argument is a whole 256-byte field.
#pragma once

// One slot.
struct KV {
    char key[256];
    char value[256];
    bool valid;    // holds a live entry
    bool modified; // set by every put; nothing reads it
};

// Creates size slots, none valid, with empty keys and values. size >= 1.
void init_cache(int size);
// 1 and the cached value copied into value on a hit (the key becomes the most
// recently used), else 0.
int cache_get(const char *key, char *value);
// Stores or replaces key's entry and makes it the most recently used.
void cache_put(const char *key, const char *value);
// 1 if a slot carried key (valid or not; it becomes not valid), else 0.
int cache_del(const char *key);
// Prints "[%d] (%s) : (%s)\n" per slot in index order: valid flag, key, value.
void print_cache();
