// kvtool: looks into, checks and shrinks the set files of a folder. Owns the
// commands (stat, check, dump, compact, recover), their output and exit codes,
// the dump's escaping and the command line; the reading of set files is
// SetFileScan's, the opening of the folder's files DataFolder's, and the replay
// of the journal Journal's, shared with the server. kvtool's one thread only;
// no locks, no module state.
//
// Every command returns its exit code (0 fine, 1 check found a problem,
// 2 usage or I/O error) and writes only to the FILE*s it is given; nothing
// here exits.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

enum {
    TOOL_OK = 0,
    TOOL_PROBLEMS = 1, // check found something the server never writes
    TOOL_FAILED = 2,   // usage error, I/O error, or a set file held by another process
};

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
