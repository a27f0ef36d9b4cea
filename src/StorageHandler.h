// Durable storage: set files of 512-byte records, one readers-writer lock per set.
//
// Set file i is "File<i>.txt" in the working directory: records of a 256-byte
// key field and a 256-byte value field, byte for byte as received. A deleted
// record is zeroed in place and stays (its key is then the empty text); a new
// key is appended after the last whole record; a trailing partial record is
// ignored. Every key and value argument is a whole 256-byte field.
#pragma once

#include <cstdint>

enum {
    setSize = 2,       // number of set files
    RECORD_SIZE = 512, // key field + value field
};

// Opens or creates every set file (mode 0700, never truncated) in the working
// directory and initialises the locks. A set file that cannot be opened is
// reported on stdout and ends the process with status 1. Returns 0.
int storage_init();
// As storage_init, with the set files in dir. Calling it again closes the
// previous files first (tests reopen the store this way).
int storage_init_in(const char *dir);

// The set of a key: the sum of (byte mod divisor) over the first divisor raw
// bytes of num, mod divisor. size does not take part.
unsigned modulus(const unsigned char *num, int size, unsigned divisor);
unsigned set_of(const char *key);

// Scans set index from its start for the first record whose key text equals
// key's. Returns its byte offset, copying its value field into value when not
// null; -1 when absent. Caller holds the set's lock, shared or exclusive.
int64_t file_search(const char *key, char *value, int index);

// 1 and the stored value field copied into value when found, else 0.
int file_get(const char *key, char *value);
// Rewrites key's record in place or appends a new one. 0 on success; -1 when
// the write failed or was short (reported through perror).
int file_put(const char *key, const char *value);
// Zeroes key's record. 1 when found and zeroed, 0 when absent, -1 when the
// write failed (reported through perror).
int file_del(const char *key);
