// Loaded into the server with LD_PRELOAD by the durability tests. Beside each
// set file and the journal F it keeps F.synced: F's content as of the last
// fdatasync of F that succeeded, counting only the writes completed before
// that fdatasync began, which is what a power cut would leave of F. The test
// creates F.synced equal to F before it starts the server (the server writes
// and syncs the journal's header before it serves); the shim only ever
// replaces it.
//
// From the environment:
//   KV_SHIM_SYNC_DELAY_US  every fdatasync of a set file takes this much longer
//   KV_SHIM_DELAY_FILE     when set, the delay applies only while a file of
//                          this name exists
//   KV_SHIM_FAIL_FILE      while a file of this name exists, fdatasync of a set
//                          file or the journal fails with EIO and syncs nothing
//   KV_SHIM_FAIL_NAME      when set, only the file of this base name fails so
//   KV_SHIM_FAIL_HEADER_SYNC  while a file of this name exists, the first
//                          fdatasync of the journal by a thread whose last write
//                          to it was a header write (the checkpoint's) takes
//                          100 ms and fails with EIO; from the moment it began,
//                          every other fdatasync of the journal returns 0 and
//                          keeps nothing: Linux reports a writeback error to one
//                          caller, and the pages it lost stay lost
//   KV_SHIM_REPLACE_ON_LOCK  a file renamed over the first set file that the
//                          server flocks, just before the lock is taken (what
//                          kvtool compact does when it wins that race)
//   KV_SHIM_NO_THREAD_FILE while a file of this name exists, pthread_create
//                          fails with EAGAIN (as at RLIMIT_NPROC)
//   KV_SHIM_LOG            a file that gets a line "fdatasync <path>" or
//                          "fsync <path>" for every successful sync of a set
//                          file, the journal or a folder
//   KV_SHIM_ACCEPT_DELAY_US  every accept4 that takes a connection returns
//                          this much later (a slow accept of a long queue)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { MAX_FD = 4096 };

enum fd_kind { UNKNOWN, OTHER, SET_FILE }; // SET_FILE: a set file or the journal

struct tracked {
    fd_kind kind;
    char path[4096];
    pthread_mutex_t lock;    // a write or a snapshot at a time
    unsigned long taken;     // snapshots taken; guarded by lock
    pthread_mutex_t publish; // one F.synced replacement at a time
    unsigned long published; // the snapshot F.synced holds; guarded by publish
};

tracked fds[MAX_FD];
pthread_mutex_t classify_lock = PTHREAD_MUTEX_INITIALIZER;

// KV_SHIM_FAIL_HEADER_SYNC: the offset of this thread's last journal write,
// and whether the failing sync has begun.
__thread long long last_journal_write = -1;
volatile int journal_lost = 0;
const long long JOURNAL_RING = 8192; // where the header blocks end

bool is_journal(const tracked *t)
{
    const char *base = strrchr(t->path, '/');
    return strcmp(base ? base + 1 : t->path, "kv.journal") == 0;
}

using pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);
using fdatasync_fn = int (*)(int);
using flock_fn = int (*)(int, int);
using close_fn = int (*)(int);
using accept4_fn = int (*)(int, sockaddr *, socklen_t *, int);

pwrite_fn next_pwrite()
{
    static pwrite_fn fn = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    return fn;
}

pwrite_fn next_pwrite64()
{
    static pwrite_fn fn = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    return fn;
}

fdatasync_fn next_fdatasync()
{
    static fdatasync_fn fn = (fdatasync_fn)dlsym(RTLD_NEXT, "fdatasync");
    return fn;
}

fdatasync_fn next_fsync()
{
    static fdatasync_fn fn = (fdatasync_fn)dlsym(RTLD_NEXT, "fsync");
    return fn;
}

flock_fn next_flock()
{
    static flock_fn fn = (flock_fn)dlsym(RTLD_NEXT, "flock");
    return fn;
}

close_fn next_close()
{
    static close_fn fn = (close_fn)dlsym(RTLD_NEXT, "close");
    return fn;
}

// Appends "what <path of fd>" to KV_SHIM_LOG, when it is set.
void log_sync(const char *what, int fd)
{
    const char *log = getenv("KV_SHIM_LOG");
    if (log == nullptr)
        return;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    std::string line = std::string(what) + " " + path + "\n";
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        return;
    ssize_t w = write(out, line.data(), line.size());
    (void)w;
    close(out);
}

// The set file ("File<digit>.txt") or journal ("kv.journal") behind fd, or
// null. A descriptor is looked at once until it is closed.
tracked *set_file(int fd)
{
    if (fd < 0 || fd >= MAX_FD)
        return nullptr;
    tracked &t = fds[fd];
    pthread_mutex_lock(&classify_lock);
    if (t.kind == UNKNOWN) {
        t.kind = OTHER;
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, t.path, sizeof t.path - 1);
        if (n > 0) {
            t.path[n] = '\0';
            const char *base = strrchr(t.path, '/');
            base = base ? base + 1 : t.path;
            if ((strlen(base) == 9 && strncmp(base, "File", 4) == 0 && base[4] >= '0' && base[4] <= '9' &&
                 strcmp(base + 5, ".txt") == 0) ||
                strcmp(base, "kv.journal") == 0) {
                pthread_mutex_init(&t.lock, nullptr);
                pthread_mutex_init(&t.publish, nullptr);
                t.taken = t.published = 0;
                t.kind = SET_FILE;
            }
        }
    }
    pthread_mutex_unlock(&classify_lock);
    return t.kind == SET_FILE ? &t : nullptr;
}

ssize_t locked_write(pwrite_fn next, int fd, const void *buf, size_t n, off_t off)
{
    tracked *t = set_file(fd);
    if (t == nullptr)
        return next(fd, buf, n, off);
    if (is_journal(t))
        last_journal_write = off;
    pthread_mutex_lock(&t->lock);
    ssize_t r = next(fd, buf, n, off);
    int err = errno;
    pthread_mutex_unlock(&t->lock);
    errno = err;
    return r;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
        off += n;
    }
}

void replace_synced(const char *path, const std::string &content)
{
    std::string tmp = std::string(path) + ".synced.tmp", dst = std::string(path) + ".synced";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    if (done == content.size())
        rename(tmp.c_str(), dst.c_str());
}

} // namespace

extern "C" {

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    return locked_write(next_pwrite(), fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off)
{
    return locked_write(next_pwrite64(), fd, buf, n, off);
}

int fdatasync(int fd)
{
    tracked *t = set_file(fd);
    if (t == nullptr)
        return next_fdatasync()(fd);
    // Writes in progress finish first and count; later ones do not.
    pthread_mutex_lock(&t->lock);
    std::string content = read_all(fd);
    unsigned long mine = ++t->taken;
    pthread_mutex_unlock(&t->lock);
    const char *header_fail = getenv("KV_SHIM_FAIL_HEADER_SYNC");
    if (header_fail != nullptr && is_journal(t)) {
        if (__atomic_load_n(&journal_lost, __ATOMIC_SEQ_CST))
            return 0;
        if (last_journal_write >= 0 && last_journal_write < JOURNAL_RING && access(header_fail, F_OK) == 0 &&
            __atomic_exchange_n(&journal_lost, 1, __ATOMIC_SEQ_CST) == 0) {
            usleep(100000);
            errno = EIO;
            return -1;
        }
    }
    const char *delay = getenv("KV_SHIM_SYNC_DELAY_US"), *when = getenv("KV_SHIM_DELAY_FILE");
    if (delay != nullptr && (when == nullptr || access(when, F_OK) == 0))
        usleep((useconds_t)atol(delay));
    const char *fail = getenv("KV_SHIM_FAIL_FILE"), *only = getenv("KV_SHIM_FAIL_NAME");
    const char *base = strrchr(t->path, '/');
    base = base ? base + 1 : t->path;
    if (fail != nullptr && access(fail, F_OK) == 0 && (only == nullptr || strcmp(only, base) == 0)) {
        errno = EIO;
        return -1;
    }
    int r = next_fdatasync()(fd);
    if (r == 0) {
        // Two threads may sync one file (the journal's commits and
        // checkpoints): a later snapshot that is synced covers an earlier one.
        pthread_mutex_lock(&t->publish);
        if (mine > t->published) {
            replace_synced(t->path, content);
            t->published = mine;
        }
        pthread_mutex_unlock(&t->publish);
        log_sync("fdatasync", fd);
    }
    return r;
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_FD) {
        pthread_mutex_lock(&classify_lock);
        if (fds[fd].kind == SET_FILE) {
            pthread_mutex_destroy(&fds[fd].lock);
            pthread_mutex_destroy(&fds[fd].publish);
        }
        fds[fd].kind = UNKNOWN;
        pthread_mutex_unlock(&classify_lock);
    }
    return next_close()(fd);
}

int accept4(int fd, sockaddr *addr, socklen_t *len, int flags)
{
    static accept4_fn next = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
    int r = next(fd, addr, len, flags);
    const char *delay = getenv("KV_SHIM_ACCEPT_DELAY_US");
    if (r >= 0 && delay != nullptr)
        usleep((useconds_t)atol(delay));
    return r;
}

int fsync(int fd)
{
    int r = next_fsync()(fd);
    if (r == 0)
        log_sync("fsync", fd);
    return r;
}

int flock(int fd, int op)
{
    const char *replacement = getenv("KV_SHIM_REPLACE_ON_LOCK");
    tracked *t = replacement != nullptr ? set_file(fd) : nullptr;
    if (t != nullptr)
        rename(replacement, t->path); // only the first time: then the file is gone
    return next_flock()(fd, op);
}

using pthread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg)
{
    static pthread_create_fn next = (pthread_create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char *no_threads = getenv("KV_SHIM_NO_THREAD_FILE");
    if (no_threads != nullptr && access(no_threads, F_OK) == 0)
        return EAGAIN;
    return next(thread, attr, body, arg);
}
}
