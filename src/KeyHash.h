// The hash of key texts for every table that looks keys up by their text:
// the storage index, the cache's key index and the server's key stripes.
//
// SipHash-1-3 keyed with a 128-bit seed drawn from getrandom at process
// start: whoever sends keys cannot know which of them share a probe run, a
// bucket chain or a stripe, so cannot precompute keys that pile into one and
// slow every request (an unkeyed hash let 20,000 crafted keys share one).
#pragma once

#include "KVMessageFormat.h"

#include <cstddef>
#include <cstdint>

// The hash of len bytes of text under the process's seed.
uint64_t key_text_hash(const char *text, size_t len);

// The same hash of the first len bytes of a 256-byte field (len <= 256): it
// reads whole words of the field, which is cheaper.
uint64_t key_field_text_hash(const char *field, size_t len);

// The hash of a 256-byte field's text (up to its terminator).
inline uint64_t key_field_hash(const char *field)
{
    return key_field_text_hash(field, (size_t)field_len(field));
}

// Replaces the seed with seed[0], seed[1] (nullptr: the process's random one
// again). For tests and benchmarks, only while no table built under the old
// seed is in use.
void key_hash_set_seed(const uint64_t *seed);
