/*
 * Runs one of five commands on a folder of set files and their journal, and turns the outcome into
 * an exit status. stat, check and dump scan each set file and print what they find, dump with the
 * pending journal entries laid over the records. compact and recover change the folder, and both
 * go through apply_journal first, which locks the journal and brings its entries into the set
 * files. Only then may compact renumber records, since entries name them by number, and the
 * journal's lock is held until the rewriting is over.
 */
#include "SetFileTool.h"

#include "DataFolder.h"
#include "Journal.h"
#include "KVMessageFormat.h"
#include "SetFileScan.h"
#include "StorageHandler.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char USAGE[] =
    "usage: kvtool stat|check|dump|compact|recover DIR\n"
    "  stat     per set file (File0.txt, File1.txt in DIR): size, whole records, live keys,\n"
    "           zeroed records, records no lookup can reach, torn tail bytes; and the\n"
    "           journal (" JOURNAL_NAME "), when there is one: its entries and those pending\n"
    "  check    exit 1 on what the server never writes: a torn tail, a key in the other\n"
    "           set's file, a key text with more than one record; bytes after a field's\n"
    "           terminator and pending journal entries are only noted\n"
    "  dump     one line per live record, File0.txt then File1.txt in file order:\n"
    "           KEY <TAB> VALUE, each the field's text up to its terminator (bytes after\n"
    "           it are not shown); bytes 0x20..0x7e except backslash appear as they are,\n"
    "           every other byte as \\xHH (two lowercase hex digits); pending journal\n"
    "           entries applied, as a server would serve them\n"
    "  compact  offline: refuses while another process (a server) holds a set file's\n"
    "           lock; rewrites each set file keeping, in order, every record a lookup\n"
    "           finds, through File<n>.txt.compact, synced and renamed over the old file\n"
    "           (same owner, group and mode); refuses a set file that is a symlink;\n"
    "           pending journal entries are applied to the set files first\n"
    "  recover  offline: applies every intact entry of a damaged journal, reports what\n"
    "           it cannot apply, and leaves the journal empty so a server starts; a\n"
    "           journal whose header cannot be trusted is renamed " JOURNAL_NAME ".damaged\n"
    "exit status: 0 fine, 1 check found a problem or recover left entries out, 2 usage\n"
    "error, I/O error, a damaged journal (but for recover) or a set file in use\n";

// A tab becomes \x09 and a backslash \x5c, so the output holds no raw tab, newline or backslash: a
// dump line splits at its one tab, and dump_unescape can reverse it.
std::string dump_escape(const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        // Unsigned, because a negative char would shift to a negative index into hex.
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            out += (char)c;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Takes uppercase digits too, although dump_escape writes lowercase only; -1 for any other
// character.
static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The reverse of dump_escape: "\x41" gives 4 * 16 + 1 = 65, the letter A. On false, text holds
// what was decoded before the bad byte.
bool dump_unescape(const std::string &escaped, std::string &text)
{
    text.clear();
    for (size_t i = 0; i < escaped.size(); i++) {
        unsigned char c = (unsigned char)escaped[i];
        if (c != '\\') {
            // dump_escape writes such bytes only as \xHH, so a raw one means the line is not its
            // output.
            if (c < 0x20 || c > 0x7e)
                return false;
            text += (char)c;
            continue;
        }
        // An escape takes four characters, backslash included; with fewer left, the reads at i + 2
        // and i + 3 would run past the text.
        if (escaped.size() - i < 4 || escaped[i + 1] != 'x')
            return false;
        int hi = hex_digit(escaped[i + 2]), lo = hex_digit(escaped[i + 3]);
        if (hi < 0 || lo < 0)
            return false;
        text += (char)(hi * 16 + lo);
        // Three here and one from the loop step over the whole escape.
        i += 3;
    }
    return true;
}

// Prints one line per set file, then the journal's. A damaged journal still gets its line, but the
// result is TOOL_FAILED, where tool_check calls the same state TOOL_PROBLEMS.
int tool_stat(const char *dir, FILE *out, FILE *err)
{
    set_files f;
    if (open_set_files(dir, f, err) != 0)
        return TOOL_FAILED;
    int result = TOOL_OK;
    for (int s = 0; s < setSize && result == TOOL_OK; s++) {
        set_file_stats st;
        if (scan_one(dir, f, s, st, nullptr, err) != 0) {
            result = TOOL_FAILED;
        } else if (st.missing) {
            fprintf(out, "%s missing\n", set_file_name((unsigned)s).c_str());
        } else {
            fprintf(out, "%s size=%lld records=%lld live=%lld zeroed=%lld unreachable=%lld torn_tail=%lld\n",
                    set_file_name((unsigned)s).c_str(), (long long)st.bytes, (long long)st.records,
                    (long long)st.live, (long long)st.zeroed, (long long)unreachable_records(st),
                    (long long)st.torn_tail);
        }
    }
    close_set_files(f);
    journal_info j;
    // Not opened once a set file has failed; the tests of j.fd below then see j as it was
    // constructed.
    if (result == TOOL_OK && open_journal(dir, j, false, err) != 0)
        result = TOOL_FAILED;
    if (j.fd >= 0 && j.valid)
        fprintf(out, "%s entries=%lld pending=%lld\n", JOURNAL_NAME, (long long)j.header.entries,
                (long long)j.pending);
    else if (j.fd >= 0) {
        fprintf(out, "%s damaged\n", JOURNAL_NAME);
        result = TOOL_FAILED; // a server refuses to start on it
    }
    // The header can be valid while an entry is damaged: the counts line above is printed as well,
    // and this one follows it.
    if (j.fd >= 0 && j.valid && j.scan.damaged) {
        // why begins with the journal's name and a colon; they are skipped because the format
        // prints the name itself.
        fprintf(out, "%s damaged: %s\n", JOURNAL_NAME, j.scan.why + strlen(JOURNAL_NAME ": "));
        result = TOOL_FAILED;
    }
    if (j.fd >= 0)
        close(j.fd);
    return result;
}

// Escaped as in a dump, so a key with control bytes cannot break the report's line.
static std::string quoted_key(const char *record)
{
    std::string q = "\"";
    q += dump_escape(record, (size_t)field_len(record));
    q += '"';
    return q;
}

// Errors make the result TOOL_PROBLEMS, notes alone do not. A set file with errors does not end
// the loop, so one run reports on both files and the journal; a failed read does end it.
int tool_check(const char *dir, FILE *out, FILE *err)
{
    set_files f;
    if (open_set_files(dir, f, err) != 0)
        return TOOL_FAILED;
    int result = TOOL_OK;
    for (int s = 0; s < setSize; s++) {
        std::string name = set_file_name((unsigned)s);
        int64_t errors = 0, notes = 0, details = 0;
        // details counts the lines held back too, so that the closing "more lines" figure can be
        // told; errors and notes are counted apart from it and stay exact past the limit.
        auto detail = [&](const char *what, const std::string &line) {
            if (details++ < CHECK_DETAIL_LINES)
                fprintf(out, "%s: %s: %s\n", name.c_str(), what, line.c_str());
        };
        // Returns 0 for each record, so the scan runs to the file's end and a non-zero scan_one
        // below is a failure, not a stop asked for here.
        auto visit = [&](const record_info &r) {
            std::string at = "record " + std::to_string(r.index) + " (offset " +
                             std::to_string(r.index * RECORD_SIZE) + ")";
            // RECORD_EMPTY_KEY is left out on purpose: deletes leave such records, so they are no
            // error.
            if (r.kind == RECORD_OTHER_SET) {
                errors++;
                detail("error", at + ": key " + quoted_key(r.record) + " belongs in " +
                                    set_file_name(set_of(r.record)));
            } else if (r.kind == RECORD_DUPLICATE) {
                errors++;
                detail("error", at + ": key " + quoted_key(r.record) + " repeats record " +
                                    std::to_string(r.first) + "; only the first is reachable");
            }
            // Apart from the kind: one record can give both an error and a note.
            if (r.key_after_terminator || r.value_after_terminator) {
                notes++;
                detail("note", at + ": bytes after the terminator of its " +
                                   (r.key_after_terminator && r.value_after_terminator ? std::string("key and value")
                                    : r.key_after_terminator                             ? std::string("key")
                                                                                         : std::string("value")));
            }
            return 0;
        };
        set_file_stats st;
        if (scan_one(dir, f, s, st, visit, err) != 0) {
            result = TOOL_FAILED;
            break;
        }
        if (st.missing) {
            fprintf(out, "%s: missing (empty)\n", name.c_str());
            continue;
        }
        if (st.torn_tail > 0) {
            // The tail starts right after the last whole record: with 3 records of 512 bytes, at
            // offset 1536.
            errors++;
            detail("error", "torn tail of " + std::to_string(st.torn_tail) + " bytes at offset " +
                                std::to_string(st.records * RECORD_SIZE));
        }
        if (details > CHECK_DETAIL_LINES)
            fprintf(out, "%s: ... %lld more lines\n", name.c_str(), (long long)(details - CHECK_DETAIL_LINES));
        fprintf(out, "%s: %lld errors, %lld notes\n", name.c_str(), (long long)errors, (long long)notes);
        if (errors > 0)
            result = TOOL_PROBLEMS;
    }
    close_set_files(f);
    journal_info j;
    // Problems in the set files do not keep the journal from being checked; only a failure does.
    if (result != TOOL_FAILED && open_journal(dir, j, false, err) != 0)
        result = TOOL_FAILED;
    if (j.fd >= 0 && !j.valid) {
        fprintf(out, "%s: error: %s; a server refuses to start (kvtool recover sets it aside)\n", JOURNAL_NAME,
                j.header.problem);
        result = TOOL_PROBLEMS;
    } else if (j.fd >= 0 && j.scan.damaged) {
        fprintf(out, "%s: error: %s; a server refuses to start (kvtool recover applies what is valid)\n",
                JOURNAL_NAME, j.scan.why + strlen(JOURNAL_NAME ": "));
        result = TOOL_PROBLEMS;
    } else if (j.fd >= 0 && j.pending > 0) {
        fprintf(out, "%s: note: %lld pending entries, applied by the next server start or kvtool compact\n",
                JOURNAL_NAME, (long long)j.pending);
    }
    // Outside the chain above, because a damaged header copy can go with pending entries or with a
    // damaged entry; it does not change the result.
    if (j.fd >= 0 && j.valid && j.header.damaged_copy >= 0)
        fprintf(out, "%s: note: header copy %d is damaged; the next start or kvtool compact rewrites it\n",
                JOURNAL_NAME, j.header.damaged_copy);
    if (j.fd >= 0)
        close(j.fd);
    return result;
}

// Opens the journal before it prints anything, so a damaged one leaves the output empty instead of
// giving a dump that lacks entries.
int tool_dump(const char *dir, FILE *out, FILE *err)
{
    set_files f;
    if (open_set_files(dir, f, err) != 0)
        return TOOL_FAILED;
    // Pending entries are applied to the records as they are read.
    set_overlay overlay[setSize];
    journal_info j;
    // The entries are gathered in the order the journal gives them, which pending_writes relies on
    // to keep the last one for each record.
    int opened = open_journal(dir, j, false, err, [&](const journal_entry &e) {
        overlay[e.set].patches.push_back(record_patch{e.record, e.at});
        return 0;
    });
    // What a server would serve is unknown: it refuses to start on it.
    if (opened == 0 && j.fd >= 0 && !j.valid)
        fprintf(err, "kvtool: %s/%s: %s; nothing dumped\n", dir, JOURNAL_NAME, j.header.problem);
    else if (opened == 0 && j.scan.damaged)
        fprintf(err, "kvtool: %s/%s; nothing dumped\n", dir, j.scan.why);
    // One way out for all the failures: whatever was opened is closed here, and the two messages
    // above cover the cases that open_journal did not return as errors.
    if (opened != 0 || (j.fd >= 0 && (!j.valid || j.scan.damaged))) {
        if (j.fd >= 0)
            close(j.fd);
        close_set_files(f);
        return TOOL_FAILED;
    }
    for (int s = 0; s < setSize; s++) {
        overlay[s].fd = j.fd;
        pending_writes(overlay[s].patches);
    }
    int result = TOOL_OK;
    auto visit = [&](const record_info &r) {
        // The first empty-key record of File0 is reachable even when zeroed, but it holds no live
        // key; without the second test it would print as a lone tab.
        if (r.kind != RECORD_REACHABLE || r.zeroed)
            return 0;
        std::string line = dump_escape(r.record, (size_t)field_len(r.record));
        line += '\t';
        line += dump_escape(r.record + FIELD_SIZE, (size_t)field_len(r.record + FIELD_SIZE));
        line += '\n';
        // The 1 stops the scan and comes back as r > 0 below, apart from a read error's negative
        // result. An error that shows only when the buffer is flushed is caught in tool_run.
        return fwrite(line.data(), 1, line.size(), out) == line.size() ? 0 : 1;
    };
    for (int s = 0; s < setSize && result == TOOL_OK; s++) {
        set_file_stats st;
        // Without a journal the overlay is left out and the scan sees the file alone.
        int r = scan_one(dir, f, s, st, visit, err, j.fd >= 0 ? &overlay[s] : nullptr);
        if (r < 0) {
            result = TOOL_FAILED;
        } else if (r > 0) {
            fprintf(err, "kvtool: writing the dump: %s\n", strerror(errno));
            result = TOOL_FAILED;
        }
    }
    // Closed only after the scans, which read the patches' images through this descriptor.
    if (j.fd >= 0)
        close(j.fd);
    close_set_files(f);
    return result;
}

static int compact_sets(const char *dir, FILE *out, FILE *err);

// Goes on after a partial write or an interrupted call until all len bytes are out; a len of 0
// succeeds without a write.
static int write_full(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is given here for the caller's message.
            if (n == 0)
                errno = ENOSPC;
            return -1;
        }
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

// Creates path (the .compact file) afresh, never through a symlink or into an
// existing file: whoever can write the folder could have planted a link to any
// file there. A leftover regular file (a compact that crashed) is removed
// first; anything else is refused. The descriptor, or -1 reported on err.
static int create_temporary(int dirfd, const std::string &name, const std::string &path, FILE *err)
{
    // O_EXCL makes the create fail on any existing name, a symlink included. Mode 0600 keeps the
    // records from other users until compact_one has set the old file's owner and mode.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dirfd, name.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        // Looks at the name itself, not at what a link points to, so a symlink fails the
        // regular-file test below.
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fprintf(err, "kvtool: %s: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            fprintf(err, "kvtool: %s exists and is %s, not a leftover of compact; remove it by hand\n",
                    path.c_str(), file_type(st.st_mode));
            return -1;
        }
        if (unlinkat(dirfd, name.c_str(), 0) != 0) {
            fprintf(err, "kvtool: %s: cannot remove the leftover: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
        // The same flags again: a name that reappeared after the unlink is refused, not opened.
        fd = openat(dirfd, name.c_str(), flags, 0600);
    }
    if (fd < 0)
        fprintf(err, "kvtool: %s: %s\n", path.c_str(), strerror(errno));
    return fd;
}

// Rewrites set s of f (locked by the caller) through its .compact file. The
// new file's descriptor goes to *kept (its lock must outlive the rename);
// 0, or -1 reported on err with the temporary file removed unless renamed.
static int compact_one(const char *dir, const set_files &f, int s, int *kept, FILE *out, FILE *err)
{
    int dirfd = f.dirfd;
    std::string name = set_file_name((unsigned)s);
    std::string path = set_file_path(dir, (unsigned)s);
    set_file_stats before;
    if (scan_one(dir, f, s, before, nullptr, err) != 0)
        return -1;
    // A rewrite would give the same bytes, so the file is left alone; *kept stays the caller's -1,
    // as there is no new file to hold.
    if (unreachable_records(before) == 0 && before.torn_tail == 0) {
        fprintf(out, "%s: bytes %lld, nothing to drop\n", name.c_str(), (long long)before.bytes);
        return 0;
    }

    // Calls take tmp_name, relative to the folder's open descriptor; tmp, with the folder's path,
    // is for messages.
    std::string tmp = path + ".compact", tmp_name = name + ".compact";
    int fd = create_temporary(dirfd, tmp_name, tmp, err);
    if (fd < 0) {
        fprintf(err, "kvtool: %s left as it was\n", name.c_str());
        return -1;
    }
    std::vector<char> buf;
    buf.reserve((size_t)SCAN_RECORDS * RECORD_SIZE);
    int64_t written = 0;
    auto visit = [&](const record_info &r) {
        // A zeroed but reachable record, the empty key's first in File0, is kept: what counts is
        // whether a lookup finds it, not whether dump shows it.
        if (r.kind != RECORD_REACHABLE)
            return 0;
        buf.insert(buf.end(), r.record, r.record + RECORD_SIZE);
        written++;
        // Records go out a full buffer at a time; what is left after the last record is written
        // once the scan has returned.
        if (buf.size() < (size_t)SCAN_RECORDS * RECORD_SIZE)
            return 0;
        int w = write_full(fd, buf.data(), buf.size());
        buf.clear();
        return w != 0 ? 1 : 0;
    };
    set_file_stats again;
    const char *failed = nullptr; // the step that failed, for the message
    int r = 0;
    struct stat made;
    // Each step runs only if those before it succeeded, and failed names the one that did not. The
    // lock comes first, so the new file is already locked when the rename gives it the set file's
    // name: a server that locks without waiting is then turned away. The fsync comes last, so the
    // records are on the disk before the name points to them.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        failed = "lock";
    } else if (fstat(fd, &made) != 0) {
        failed = "stat";
    } else if ((made.st_uid != f.st[s].st_uid || made.st_gid != f.st[s].st_gid) &&
               fchown(fd, f.st[s].st_uid, f.st[s].st_gid) != 0) {
        // A set file the server's user no longer owns would stop it at its next start.
        failed = "chown";
    } else if (fchmod(fd, f.st[s].st_mode & 07777) != 0) { // after fchown, which may clear set-id bits
        failed = "chmod";
    } else if ((r = scan_set_file(f.fd[s], (unsigned)s, again, visit)) < 0) {
        failed = "read";
    } else if (r > 0 || write_full(fd, buf.data(), buf.size()) != 0) {
        failed = "write";
    } else if (fsync(fd) != 0) {
        failed = "fsync";
    }
    // The first scan said how many records would be kept and how long the file was; a second scan
    // that differs means the copy may lack something, so it is dropped before the rename.
    if (failed == nullptr && (written != before.reachable || again.bytes != before.bytes)) {
        // Nobody writes while we hold the lock, unless it ignores locks.
        fprintf(err, "kvtool: %s changed while being compacted; left as it was\n", path.c_str());
        unlinkat(dirfd, tmp_name.c_str(), 0);
        close(fd);
        return -1;
    }
    // The rename swaps the files in one step: whoever opens the name gets the whole old file or
    // the whole new one.
    if (failed == nullptr && renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()) != 0)
        failed = "rename";
    if (failed != nullptr) {
        // Printed before the clean-up, whose calls could change errno. A failed read concerns the
        // set file, every other step the temporary one.
        fprintf(err, "kvtool: %s: %s failed: %s; %s left as it was\n",
                strcmp(failed, "read") == 0 ? path.c_str() : tmp.c_str(), failed, strerror(errno),
                name.c_str());
        unlinkat(dirfd, tmp_name.c_str(), 0);
        close(fd);
        return -1;
    }
    *kept = fd;
    // Puts the rename itself on the disk. On failure the new file is already in place and *kept
    // already set, so the caller still closes it and nothing is unlinked.
    if (fsync(dirfd) != 0) {
        fprintf(err, "kvtool: %s: fsync failed after %s was replaced: %s\n", dir, name.c_str(), strerror(errno));
        return -1;
    }
    fprintf(out, "%s: bytes %lld -> %lld, dropped: empty-key %lld, duplicate %lld, other-set %lld, torn-tail-bytes %lld\n",
            name.c_str(), (long long)before.bytes, (long long)(written * RECORD_SIZE), (long long)before.empty_key,
            (long long)before.duplicate, (long long)before.other_set, (long long)before.torn_tail);
    return 0;
}

// Applies the pending entries of dir's journal to its set files, holding the
// locks a server takes (the journal's, then each set file's, all without
// waiting), and leaves the journal empty. *held receives the journal, locked,
// or -1 when there is none. A damaged journal is refused, unless recover:
// then every intact entry is applied and the rest reported, and a journal
// whose header cannot be trusted is renamed JOURNAL_NAME ".damaged" (a server
// then creates a new one). 0; 1 when recover left something out; or -1
// reported on err.
static int apply_journal(const char *dir, int *held, FILE *out, FILE *err, bool recover = false)
{
    *held = -1;
    journal_info j;
    std::string path = std::string(dir) + "/" JOURNAL_NAME;
    if (open_journal(dir, j, true, err) != 0)
        return -1;
    // No journal means nothing is pending: success, with *held still -1.
    if (j.fd < 0)
        return 0;
    if (flock(j.fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(err, "kvtool: %s is in use by another process (a running server?); nothing changed\n", path.c_str());
        // Closed here because *held is not set yet. From the assignment below on, the descriptor
        // is the caller's to close, on failures too.
        close(j.fd);
        return -1;
    }
    *held = j.fd;
    if (!j.valid && recover) {
        std::string aside = path + ".damaged";
        int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The fsync of the folder makes the new name last; without it a crash could bring the
        // damaged journal back under its old name.
        if (dirfd < 0 || rename(path.c_str(), aside.c_str()) != 0 || fsync(dirfd) != 0) {
            fprintf(err, "kvtool: %s: cannot set it aside: %s\n", path.c_str(), strerror(errno));
            if (dirfd >= 0)
                close(dirfd);
            return -1;
        }
        close(dirfd);
        fprintf(out, "%s: %s; renamed %s, none of its entries applied\n", JOURNAL_NAME, j.header.problem,
                aside.c_str());
        return 1;
    }
    if (!j.valid) {
        fprintf(err, "kvtool: %s: %s; nothing changed\n", path.c_str(), j.header.problem);
        return -1;
    }
    if (j.scan.damaged && !recover) {
        fprintf(err, "kvtool: %s/%s; nothing changed (kvtool recover applies what is valid)\n", dir, j.scan.why);
        return -1;
    }
    // A stale copy is rewritten too: once compact renumbers the records, the
    // entries from its start on would no longer match them.
    if (j.pending == 0 && !j.scan.damaged && j.header.damaged_copy < 0 && j.header.stale_copy < 0)
        return 0;
    int fds[setSize];
    int result = 0;
    // Goes through both sets even after a failure, so that each fds[s] gets a value the closing
    // loop below can test.
    for (int s = 0; s < setSize; s++) {
        std::string set = set_file_path(dir, (unsigned)s);
        fds[s] = -1;
        if (result == 0) {
            // As compact opens them: a set file that is not a plain file is refused.
            int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            struct stat st;
            // A result of -2 stands for something other than a regular file, with its mode in st;
            // -1 is a failed open with errno set, where ENOENT leads to a new, empty set file for
            // the entries to fill.
            fds[s] = dirfd < 0 ? -1 : open_regular(dirfd, set_file_name((unsigned)s).c_str(), &st, O_RDWR);
            if (fds[s] == -1 && dirfd >= 0 && errno == ENOENT) {
                fds[s] = openat(dirfd, set_file_name((unsigned)s).c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
                // Once the journal says empty its entries live only in this
                // file: its name must be on the disk first.
                if (fds[s] >= 0 && fsync(dirfd) != 0) {
                    fprintf(err, "kvtool: %s: fsync: %s; nothing changed\n", dir, strerror(errno));
                    result = -1;
                }
            }
            if (fds[s] == -2) {
                errno = EINVAL;
                fprintf(err, "kvtool: %s: %s; nothing changed\n", set.c_str(), file_type(st.st_mode));
                result = -1;
                // Back to -1, so the closing loop skips it.
                fds[s] = -1;
            }
            // close may change errno, and the message below still needs the one from the open.
            int e = errno;
            if (dirfd >= 0)
                close(dirfd);
            errno = e;
        }
        // Reached with a negative descriptor when the open failed and nothing was reported yet.
        // EWOULDBLOCK is flock's answer, under LOCK_NB, when another holds the lock.
        if (result == 0 && (fds[s] < 0 || flock(fds[s], LOCK_EX | LOCK_NB) != 0)) {
            fprintf(err, "kvtool: %s: %s; nothing changed\n", set.c_str(),
                    errno == EWOULDBLOCK ? "in use by another process (a running server?)" : strerror(errno));
            result = -1;
        }
    }
    // Runs only once every set file is open and locked, so a refusal above leaves the records and
    // the journal's entries as they were.
    int64_t applied = result == 0 ? journal_apply(j.fd, fds, err, nullptr, recover) : -1;
    if (result == 0 && applied < 0)
        result = -1;
    else if (result == 0)
        fprintf(out, "%s: %lld pending entries applied\n", JOURNAL_NAME, (long long)applied);
    // Only recover gets this far with a damaged journal, and 1 tells tool_recover that something
    // was left out.
    if (result == 0 && j.scan.damaged)
        result = 1;
    // Closing also gives up the set files' locks, and has to: flock locks belong to the open file,
    // so compact_sets, which opens the files anew, would be refused by a lock still held here. The
    // journal stays locked in between.
    for (int s = 0; s < setSize; s++)
        if (fds[s] >= 0)
            close(fds[s]);
    return result;
}

// A result of 1 from apply_journal, entries left out or the whole journal set aside, becomes
// TOOL_PROBLEMS. "Nothing lost" is also printed when there was no journal.
int tool_recover(const char *dir, FILE *out, FILE *err)
{
    int journal_fd;
    int r = apply_journal(dir, &journal_fd, out, err, true);
    if (journal_fd >= 0)
        close(journal_fd);
    if (r == 0)
        fprintf(out, "%s: nothing lost\n", JOURNAL_NAME);
    return r < 0 ? TOOL_FAILED : r > 0 ? TOOL_PROBLEMS : TOOL_OK;
}

int tool_compact(const char *dir, FILE *out, FILE *err)
{
    int journal_fd;
    // Any result but 0 stops the command before a record is renumbered; the journal may be open
    // even then, as apply_journal hands it over before its later checks.
    if (apply_journal(dir, &journal_fd, out, err) != 0) {
        if (journal_fd >= 0)
            close(journal_fd);
        return TOOL_FAILED;
    }
    int result = compact_sets(dir, out, err);
    // Held until here so that no process that respects the lock can add entries, by record number,
    // while the numbers change.
    if (journal_fd >= 0)
        close(journal_fd);
    return result;
}

// compact once the journal is empty: its entries name records by number.
static int compact_sets(const char *dir, FILE *out, FILE *err)
{
    // Two passes: the first checks and locks every set file that exists, the second rewrites them.
    // A refusal over File1 thus comes before File0 has been touched.
    set_files f;
    if (open_set_files(dir, f, err) != 0)
        return TOOL_FAILED;
    int result = TOOL_OK;
    for (int s = 0; s < setSize && result == TOOL_OK; s++) {
        // A missing file has nothing to lock; the second pass reports it as skipped.
        if (f.fd[s] < 0)
            continue;
        std::string path = set_file_path(dir, (unsigned)s);
        struct stat now;
        char target[4096];
        ssize_t target_len;
        std::string name = set_file_name((unsigned)s);
        // readlinkat succeeds only on a symlink, so a negative result is the normal case here. It
        // adds no terminator, hence the byte kept free in target.
        if ((target_len = readlinkat(f.dirfd, name.c_str(), target, sizeof target - 1)) >= 0) {
            // The rename would replace the link, not its target, which would keep
            // the old records while the server read the new file. A link to
            // another disk may be deliberate: compact the target where it lives.
            target[target_len] = '\0';
            fprintf(err, "kvtool: %s is a symlink to %s; compact refused, nothing changed\n", path.c_str(),
                    target);
            result = TOOL_FAILED;
        } else if (flock(f.fd[s], LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                fprintf(err, "kvtool: %s is in use by another process (a running server?); nothing changed\n",
                        path.c_str());
            else
                fprintf(err, "kvtool: %s: cannot lock: %s; nothing changed\n", path.c_str(), strerror(errno));
            result = TOOL_FAILED;
        } else if (fstatat(f.dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != f.st[s].st_ino ||
                   now.st_dev != f.st[s].st_dev) {
            // Replaced between open and lock (by another compact): ours is stale.
            fprintf(err, "kvtool: %s was replaced while being opened; nothing changed, try again\n", path.c_str());
            result = TOOL_FAILED;
        }
    }
    // The new files' descriptors, and with them their locks, are kept until both sets are done; -1
    // marks a set that was not replaced.
    int kept[setSize];
    for (int s = 0; s < setSize; s++)
        kept[s] = -1;
    // Stops at the first failure; a set file already replaced by then stays replaced, as each is
    // complete by itself.
    for (int s = 0; s < setSize && result == TOOL_OK; s++) {
        if (f.fd[s] < 0)
            fprintf(out, "%s: missing, skipped\n", set_file_name((unsigned)s).c_str());
        else if (compact_one(dir, f, s, &kept[s], out, err) != 0)
            result = TOOL_FAILED;
    }
    for (int s = 0; s < setSize; s++)
        if (kept[s] >= 0)
            close(kept[s]);
    close_set_files(f);
    return result;
}

// Takes exactly a command and a folder. Anything else, an unknown command included, prints the
// usage on err and gives TOOL_FAILED; only a lone -h or --help prints it on out as a success.
int tool_run(int argc, char **argv, FILE *out, FILE *err)
{
    typedef int (*command_fn)(const char *, FILE *, FILE *);
    static const struct {
        const char *name;
        command_fn fn;
    } commands[] = {
        {"stat", tool_stat},
        {"check", tool_check},
        {"dump", tool_dump},
        {"compact", tool_compact},
        {"recover", tool_recover},
    };
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(USAGE, out);
        return fflush(out) == 0 ? TOOL_OK : TOOL_FAILED;
    }
    command_fn fn = nullptr;
    if (argc == 3)
        for (const auto &c : commands)
            if (strcmp(argv[1], c.name) == 0)
                fn = c.fn;
    if (fn == nullptr) {
        fputs(USAGE, err);
        return TOOL_FAILED;
    }
    int result = fn(argv[2], out, err);
    // Output is buffered, so a full disk may show only at this flush, while ferror remembers a
    // print that failed earlier. Either one overrides the command's own result, since a cut-off
    // report must not pass for a whole one.
    if (fflush(out) != 0 || ferror(out)) {
        fprintf(err, "kvtool: writing the output: %s\n", strerror(errno));
        return TOOL_FAILED;
    }
    return result;
}
