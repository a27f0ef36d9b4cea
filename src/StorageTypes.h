// The storage's shared constants, below every storage module: StorageHandler
// (the interface above them), KeyDirectory, Journal and SetFileMap include
// this, never StorageHandler.h. Constants and types only: no state, no locks, no thread
// touches anything here.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    setSize = 2,       // number of set files
    RECORD_SIZE = 512, // key field + value field
};

// The journal's size in KiB (the setting journal_kib): its bounds and default.
enum {
    JOURNAL_MIN_KIB = 64,
    JOURNAL_MAX_KIB = 4194304, // 4 GiB
    JOURNAL_DEFAULT_KIB = 262144,
};

// The hash of a key text (len bytes, no terminator), as a test or benchmark
// hook replaces the built-in one (storage_set_hash).
typedef uint64_t (*storage_hash_fn)(const char *text, size_t len);
