// SetFileScan: the reading of one set file, record by record, as the lookups
// see it, optionally with the pending journal writes laid over it. Owns the
// kinds of record, the counts over a file and the overlay of pending entries;
// knows nothing of folders, commands or messages. Used by kvtool's one thread
// only; no locks, no module state.
//
// A lookup of a key in set s finds the first whole record of File<s>.txt whose
// key text equals the key's, so a record is reachable exactly when its key
// text's set is its file's set and no earlier record of the file has the same
// key text. Every other record is dead weight: no GET, PUT or DEL ever finds
// it. A trailing partial record (torn tail) is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum {
    SCAN_RECORDS = 2048, // records per read while scanning, and per write while compacting
};

// What a whole record is to the lookups of its file.
enum record_kind {
    RECORD_REACHABLE, // the first record of its key text in its own set
    RECORD_EMPTY_KEY, // an unreachable empty-key record, as deletes leave them:
                      // in File0 any after the first, in File1 all-zero ones
    RECORD_DUPLICATE, // a later record of a non-empty key text
    RECORD_OTHER_SET, // a key text of the other set (in File1 also an empty-key
                      // record that is not all zeros: the empty key is set 0's)
};

// Counts over one set file. zeroed overlaps the kinds: a zeroed record is
// reachable (the empty key's first record in File0) or RECORD_EMPTY_KEY.
struct set_file_stats {
    bool missing = false; // no such file: every count is 0
    int64_t bytes = 0;    // bytes read, torn tail included
    int64_t records = 0;  // whole records
    int64_t live = 0;     // reachable and not all zeros
    int64_t zeroed = 0;   // all 512 bytes zero
    int64_t reachable = 0;
    int64_t empty_key = 0; // RECORD_EMPTY_KEY
    int64_t duplicate = 0; // RECORD_DUPLICATE
    int64_t other_set = 0; // RECORD_OTHER_SET
    int64_t torn_tail = 0; // bytes after the last whole record
    int64_t after_terminator = 0; // records with a non-zero byte after a field's terminator
};

// Unreachable whole records: what compact drops besides the torn tail.
int64_t unreachable_records(const set_file_stats &st);

// One whole record as the scan saw it; record points into the scan's buffer
// and is valid only during the call.
struct record_info {
    const char *record; // RECORD_SIZE bytes
    int64_t index;      // record number in its file
    record_kind kind;
    int64_t first;      // RECORD_EMPTY_KEY, RECORD_DUPLICATE: the earlier record
                        // of the same key text in this file, -1 if none
    bool zeroed;
    bool key_after_terminator;   // non-zero bytes after the key's terminator
    bool value_after_terminator; // the same in the value field
};

// Called for each whole record in file order; a non-zero result stops the
// scan and becomes its result.
typedef std::function<int(const record_info &)> record_visitor;

// A pending journal write over a set file: the record, and the offset in the
// journal file of the image it leaves there.
struct record_patch {
    int64_t record;
    int64_t at;
};
// The pending writes over one set file: patches sorted by record, one per
// record, whose images are read from the journal open on fd as the records
// are scanned. Records past the file's end are those the entries append, one
// after another.
struct set_overlay {
    int fd;
    std::vector<record_patch> patches;
};
// Sorts patches by record and keeps one per record, the last one given for
// it, as set_overlay wants them.
void pending_writes(std::vector<record_patch> &patches);

// Reads the set file open on fd (set set; -1 for a missing one) from offset 0
// to its end in large positional reads, classifying each whole record and
// counting into st (reset first); visit may be empty. With overlay, each
// record is seen as the pending writes leave it. Keeps one copy of each
// distinct key text of the file in memory, and one record's image beside the
// read buffer. Returns 0; -1 on a read error (errno kept, st partly filled);
// or visit's non-zero result.
int scan_set_file(int fd, unsigned set, set_file_stats &st, const record_visitor &visit,
                  const set_overlay *overlay = nullptr);

// dir/File<set>.txt.
std::string set_file_path(const char *dir, unsigned set);
// File<set>.txt alone, for messages.
std::string set_file_name(unsigned set);
