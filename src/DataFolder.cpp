/*
 * Opens a folder's set files and journal by descriptor and passes them to the scanners, turning
 * failures into one message on err. Set files and journal both go through open_regular, which
 * tells a wrong file type (-2) from a system error (-1 with errno), and the callers word their
 * messages by that. open_set_files must succeed before scan_one uses the descriptors, and
 * close_set_files ends their use. A missing set file or journal is a normal state, carried as fd
 * -1, not a failure.
 */
#include "DataFolder.h"

#include "Journal.h"
#include "StorageHandler.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

// The fields keep their old numbers, so call this once per successful open; open_set_files has
// already called it where it fails after opening the folder.
void close_set_files(set_files &f)
{
    for (int s = 0; s < setSize; s++)
        if (f.fd[s] >= 0)
            close(f.fd[s]);
    if (f.dirfd >= 0)
        close(f.dirfd);
}

const char *file_type(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISLNK(mode))
        return "a symlink";
    return "not a plain file";
}

int open_regular(int dirfd, const char *name, struct stat *st, int mode)
{
    int probe = openat(dirfd, name, O_PATH | O_CLOEXEC);
    if (probe < 0)
        return -1;
    if (fstat(probe, st) != 0) {
        // close may overwrite errno, and the caller reports the fstat failure from it.
        int e = errno;
        close(probe);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        close(probe);
        return -2;
    }
    // The prefix's 14 characters, at most 10 digits and the terminator need 25 bytes.
    char again[64];
    snprintf(again, sizeof again, "/proc/self/fd/%d", probe);
    // Going through the probe's descriptor reaches the file just checked, even if its name now
    // leads elsewhere.
    int fd = open(again, mode | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) // no /proc: by name, and checked to be the same file
        fd = openat(dirfd, name, mode | O_NONBLOCK | O_CLOEXEC);
    close(probe);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino)) {
        close(fd);
        errno = EAGAIN; // replaced while being opened
        return -1;
    }
    return fd;
}

int open_set_files(const char *dir, set_files &f, FILE *err)
{
    // Set before the first step that can fail: if set 2 is refused, close_set_files closes sets 0
    // and 1 and skips the rest.
    for (int s = 0; s < setSize; s++)
        f.fd[s] = -1;
    f.dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.dirfd < 0) {
        if (errno == ENOTDIR)
            fprintf(err, "kvtool: %s: not a folder\n", dir);
        else
            fprintf(err, "kvtool: %s: %s\n", dir, strerror(errno));
        return -1;
    }
    for (int s = 0; s < setSize; s++) {
        std::string path = set_file_path(dir, (unsigned)s);
        f.fd[s] = open_regular(f.dirfd, set_file_name((unsigned)s).c_str(), &f.st[s]);
        if (f.fd[s] == -1 && errno == ENOENT)
            continue;
        if (f.fd[s] == -2) {
            fprintf(err, "kvtool: %s: not a regular file (%s); refused\n", path.c_str(),
                    file_type(f.st[s].st_mode));
            f.fd[s] = -1;
            close_set_files(f);
            return -1;
        }
        if (f.fd[s] < 0) {
            fprintf(err, "kvtool: %s: %s\n", path.c_str(), strerror(errno));
            close_set_files(f);
            return -1;
        }
    }
    return 0;
}

int scan_one(const char *dir, const set_files &f, int s, set_file_stats &st, const record_visitor &visit, FILE *err,
             const set_overlay *overlay)
{
    // The journal can hold records for a set whose file does not exist yet; they are scanned
    // without a descriptor, and a failure names the journal.
    if (f.fd[s] < 0 && overlay != nullptr && !overlay->patches.empty()) {
        int r = scan_set_file(-1, (unsigned)s, st, visit, overlay);
        if (r < 0)
            fprintf(err, "kvtool: %s/%s: %s\n", dir, JOURNAL_NAME, strerror(errno));
        return r;
    }
    if (f.fd[s] < 0) {
        st = set_file_stats{};
        st.missing = true;
        return 0;
    }
    int r = scan_set_file(f.fd[s], (unsigned)s, st, visit, overlay);
    if (r < 0)
        fprintf(err, "kvtool: %s: %s\n", set_file_path(dir, (unsigned)s).c_str(), strerror(errno));
    return r;
}

// Whole records of dir's set files, as a replay bounds the entries by them.
static void set_records_of(const char *dir, int64_t records[setSize])
{
    // Division drops a partial last record: a file 2.5 records long counts as 2, a missing one as
    // 0.
    for (int s = 0; s < setSize; s++) {
        struct stat st;
        records[s] = stat(set_file_path(dir, (unsigned)s).c_str(), &st) == 0 ? (int64_t)st.st_size / RECORD_SIZE : 0;
    }
}

int open_journal(const char *dir, journal_info &j, bool writable, FILE *err, const journal_visitor &visit)
{
    std::string path = std::string(dir) + "/" JOURNAL_NAME;
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    j.fd = dirfd < 0 ? -1 : open_regular(dirfd, JOURNAL_NAME, &st, writable ? O_RDWR : O_RDONLY);
    int e = errno;
    if (dirfd >= 0)
        close(dirfd);
    errno = e;
    // ENOENT means no journal only if the folder itself opened; a missing folder falls through to
    // the error.
    if (j.fd == -1 && dirfd >= 0 && errno == ENOENT)
        return 0;
    if (j.fd == -2) {
        fprintf(err, "kvtool: %s: %s\n", path.c_str(), file_type(st.st_mode));
        j.fd = -1;
        return -1;
    }
    int r = j.fd < 0 ? -1 : journal_read_header(j.fd, j.header);
    if (r >= 0) {
        j.valid = r == 1;
        int64_t records[setSize];
        set_records_of(dir, records);
        // An invalid header still returns 0, with the descriptor open, valid false and pending
        // left unscanned; a negative scan result goes on to the failure path.
        if (!j.valid || (j.pending = journal_scan(j.fd, j.header, records, visit, &j.scan)) >= 0)
            return 0;
    }
    fprintf(err, "kvtool: %s: %s\n", path.c_str(), strerror(errno));
    if (j.fd >= 0)
        close(j.fd);
    j.fd = -1;
    return -1;
}
