// DataFolder: a data folder as kvtool opens it: the folder once, its set
// files and its journal, each refused unless a regular file, and the scan of
// a set file with its failure reported. Owns the messages that name the
// folder's files ("kvtool: PATH: ..."); the journal's format and replay stay
// with Journal. Used by kvtool's one thread only; no locks, no module state;
// every descriptor it opens belongs to the caller.
#pragma once

#include "Journal.h"
#include "SetFileScan.h"
#include "StorageHandler.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

// The folder, opened once so that every later step names the same one, and
// its set files, open read-only; fd -1 for a missing one.
struct set_files {
    int dirfd;
    int fd[setSize];
    struct stat st[setSize];
};

// Closes every descriptor of f that is open.
void close_set_files(set_files &f);

// What a file of the given mode is, for the messages that refuse it.
const char *file_type(mode_t mode);

// Opens set file name in dirfd for reading (or as mode says). The file is
// looked at through an O_PATH descriptor first, which opens nothing (a link to
// a device must not reach the device's open), and opened for reading only once
// it is a regular file. The descriptor; -1 with errno, or -2 when it is not a
// regular file (its kind in *st).
int open_regular(int dirfd, const char *name, struct stat *st, int mode = O_RDONLY);

// Checks that dir is a folder we can read, then opens its set files. 0, or -1
// with every file closed and the failure reported on err.
int open_set_files(const char *dir, set_files &f, FILE *err);

// Scans set s of f into st; a missing file gives st.missing. 0, or -1 with the
// read error reported on err.
int scan_one(const char *dir, const set_files &f, int s, set_file_stats &st, const record_visitor &visit, FILE *err,
             const set_overlay *overlay = nullptr);

// The journal of dir, when there is one.
struct journal_info {
    int fd = -1; // -1: no journal
    journal_header header{};
    bool valid = false;  // its header is
    int64_t pending = 0; // entries a start-up would apply
    journal_scan_result scan; // scan.damaged: a start-up refuses it
};

// Opens dir's journal (read-write when writable) and counts its pending
// entries, with visit (when given) called for each. 0, or -1 reported on err.
int open_journal(const char *dir, journal_info &j, bool writable, FILE *err, const journal_visitor &visit = nullptr);
