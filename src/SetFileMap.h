// Read-only views of the set files, so that a record read on a cache miss is
// a copy from the page cache instead of a pread call.
//
// Each set file is mapped once at open (PROT_READ, MAP_SHARED) over the whole
// length its index may number, SET_MAP_BYTES, whatever its size now: pages
// past the end of the file fault until a write makes the file reach them, and
// the mapping never moves or shrinks while the store is open. Writes stay
// pwrite; their bytes are in the shared page cache as soon as the call
// returns, so a reader that takes the set's lock after the writer released it
// reads them through the view. Only records below the count the index knows
// are read, so no reader touches a page the file has not reached, unless the
// file was truncated under the server: that read then faults (SIGBUS), and the
// fault is turned into a failed read, as a short pread would report.
//
// Locking: set_map_open and set_map_close run while no other thread is in the
// storage; set_map_match from any thread, under the set's
// lock.
#pragma once

#include <cstdint>

// Records an index may number times the record size: 2^26 records, 32 GiB.
static const uint64_t SET_MAP_BYTES = (uint64_t)1 << 35;

// The view of the set file open on fd, or nullptr when it cannot be had (the
// address space is limited, mapping is off): the caller then reads with pread.
// The first view installs the SIGBUS handler that the reads rely on.
const char *set_map_open(int fd);
// Unmaps a view from set_map_open; nullptr is ignored.
void set_map_close(const char *map);
// Compares the key field of record rec in the view with key's (field_equal),
// copying the whole record into record, when not null, if they match: 1 when
// they match, 0 when not, -1 when the page faulted (the file was truncated
// below it, or the disk failed to read it). Saves the copy of every
// record that is only compared.
int set_map_match(const char *map, int64_t rec, const char *key, char *record);
// 0 turns the views off for the next storage_init_in (every read is a pread,
// the plain path); 1, the default, turns them on.
void set_map_enable(bool on);
