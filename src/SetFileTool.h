// kvtool: looks into, checks and shrinks the set files of a folder.
//
// A lookup of a key in set s finds the first whole record of File<s>.txt whose
// key text equals the key's, so a record is reachable exactly when its key
// text's set is its file's set and no earlier record of the file has the same
// key text. Every other record is dead weight: no GET, PUT or DEL ever finds
// it. A trailing partial record (torn tail) is never read.
//
// Every command returns its exit code (0 fine, 1 check found a problem,
// 2 usage or I/O error) and writes only to the FILE*s it is given; nothing
// here exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

enum {
    TOOL_OK = 0,
    TOOL_PROBLEMS = 1, // check found something the server never writes
    TOOL_FAILED = 2,   // usage error, I/O error, or a set file held by another process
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

// Dump escaping of a field's text: bytes 0x20..0x7e other than '\\' as they
// are, every other byte (backslash, TAB, LF, zero, 0x7f..0xff ...) as "\\xHH"
// with two lowercase hex digits. The result is printable ASCII without TAB or
// LF, so a dump line splits at its TAB.
std::string dump_escape(const char *text, size_t len);
// The inverse: true with the bytes in text, or false on a malformed escape
// (a '\\' not followed by 'x' and two hex digits, either case) or a byte the
// escaping never leaves as it is.
bool dump_unescape(const std::string &escaped, std::string &text);

// The commands on the set files of folder dir; each returns its exit code.
// A missing set file counts as empty for stat, check and dump and is skipped
// by compact; a missing or unreadable dir, or a set file that cannot be opened
// or read or is not a regular file (a FIFO is refused without waiting for a
// writer), is reported on err naming the file and gives 2. stat, check and dump
// take no lock: run on a live folder they show a moment of it.
//
// stat: one line per set file:
//   File<s>.txt size=B records=N live=N zeroed=N unreachable=N torn_tail=B
//   (or "File<s>.txt missing"). Returns 0 or 2.
int tool_stat(const char *dir, FILE *out, FILE *err);
// check: one "File<s>.txt: error: ..." line per torn tail, other set's key and
// later record of a key text, one "File<s>.txt: note: ..." line per record with
// bytes after a terminator (at most CHECK_DETAIL_LINES such lines per file,
// then a count of the rest), then "File<s>.txt: E errors, N notes" per file.
// 0 clean (notes allowed), 1 any error, 2 I/O error.
int tool_check(const char *dir, FILE *out, FILE *err);
enum { CHECK_DETAIL_LINES = 100 };
// dump: "KEY\tVALUE\n" per live record, File0 then File1, each in file order,
// both texts (up to their terminators; later bytes are not shown) escaped with
// dump_escape. No set number: the key decides it. The empty key's line starts
// with TAB. Returns 0 or 2.
int tool_dump(const char *dir, FILE *out, FILE *err);
// compact: offline. Takes flock(LOCK_EX | LOCK_NB) on every existing set file
// before changing any and keeps the locks to the end; one held by another
// process (a running server) or that cannot be taken, or a set file that is a
// symlink (message naming its target), returns 2 with a message, having
// changed nothing. A file with nothing to drop stays as it is.
// Otherwise its reachable records, in order, go to File<s>.txt.compact
// (created with O_EXCL | O_NOFOLLOW, a leftover regular file removed first and
// anything else refused; locked; the old file's owner, group and mode), which is fsynced, renamed over
// File<s>.txt, and then the folder fsynced, so a crash leaves the old or the
// new file whole. One line per file:
//   File<s>.txt: bytes B -> B, dropped: empty-key N, duplicate N, other-set N, torn-tail-bytes B
// or "File<s>.txt: bytes B, nothing to drop", "File<s>.txt: missing, skipped".
// A failure after some file was renamed leaves that file compacted.
int tool_compact(const char *dir, FILE *out, FILE *err);

// recover: offline, for a journal a server refuses. Takes the locks compact
// takes; applies every intact entry (journal_apply's past_damage), reports on
// err the first damaged entry and how many could not be applied, and leaves
// the journal empty. A journal whose header cannot be trusted is renamed
// JOURNAL_NAME ".damaged" and the folder synced. 0 when nothing was left out
// ("kv.journal: nothing lost"), 1 when something was, 2 on a failure.
int tool_recover(const char *dir, FILE *out, FILE *err);

// kvtool's command line: "kvtool stat|check|dump|compact|recover DIR". "kvtool -h" or
// "--help" prints the usage on out and returns 0; any other usage error (no or
// unknown command, no DIR, extra arguments) prints it on err and returns 2.
// Flushes out; a failed write to it is reported and returns 2.
int tool_run(int argc, char **argv, FILE *out, FILE *err);
