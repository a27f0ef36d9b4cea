// The set files' read-only views: see SetFileMap.h.
#include "SetFileMap.h"

#include "KVMessageFormat.h"
#include "StorageTypes.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

static bool enabled = true; // set between inits

// While a thread reads a view (a copy or a key comparison): where to return
// to when the read faults, and the view it reads. Set only around that read,
// so a SIGBUS raised anywhere else still ends the process as it would
// without views.
struct fault_target {
    sigjmp_buf jump;
    const char *map;
};
static thread_local fault_target *reading;

static struct sigaction previous; // SIGBUS's disposition before ours
static bool handler_installed;

static void on_sigbus(int sig, siginfo_t *info, void *context)
{
    fault_target *t = reading;
    const char *addr = (const char *)info->si_addr;
    if (t != nullptr && info->si_code > 0 && addr >= t->map && addr < t->map + SET_MAP_BYTES) {
        reading = nullptr;
        siglongjmp(t->jump, 1);
    }
    // Not a read from a view: what would have happened without us.
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
        previous.sa_handler(sig);
    } else if (info->si_code > 0) {
        // A fault: back to the old disposition, and the faulting instruction
        // runs again and ends the process.
        sigaction(SIGBUS, &previous, nullptr);
    } else if (previous.sa_handler == SIG_DFL) {
        // Sent by a process (kill): it ends this one, as it would have.
        sigaction(SIGBUS, &previous, nullptr);
        raise(SIGBUS);
    }
}

static bool install_handler()
{
    if (handler_installed)
        return true;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_sigbus;
    // NODEFER: the handler leaves by siglongjmp without restoring the signal
    // mask (a sigprocmask call per read would cost what pread did), so SIGBUS
    // must not be blocked while it runs.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &previous) != 0) {
        perror("sigaction: SIGBUS");
        return false;
    }
    handler_installed = true;
    return true;
}

const char *set_map_open(int fd)
{
    if (!enabled || !install_handler())
        return nullptr;
    // Mapped through a descriptor of its own: a mapping holds its file open
    // until it is torn down, which may come after the process is reaped, and
    // the flock that keeps a second server out belongs to fd's open file.
    // Reopened through /proc, so it is fd's file even if renamed over since.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int own = open(link, O_RDONLY | O_CLOEXEC);
    void *p = own < 0 ? MAP_FAILED : mmap(nullptr, SET_MAP_BYTES, PROT_READ, MAP_SHARED | MAP_NORESERVE, own, 0);
    int saved = errno;
    if (own >= 0)
        close(own);
    if (p == MAP_FAILED) {
        fprintf(stderr, "storage: set file not mapped, reading it with pread: %s\n", strerror(saved));
        return nullptr;
    }
    // A GET reads one record: a page the cache no longer holds is read alone,
    // not with the readahead around it, which also caches it in large
    // folios that make every later record write dirty the whole folio.
    madvise(p, SET_MAP_BYTES, MADV_RANDOM);
    return (const char *)p;
}

void set_map_close(const char *map)
{
    if (map != nullptr)
        munmap((void *)map, SET_MAP_BYTES);
}

// The copy, or the comparison, runs between the two fences, with the jump
// target set: a fault outside them would not be ours, or would jump into a
// frame that has returned. savemask 0 in sigsetjmp: no system call on the
// way in or out. After a fault SIGBUS may still be blocked (a runtime that
// wraps our handler can drop SA_NODEFER), and a fault while it is blocked
// kills the process, so the jump back unblocks it.
static void unblock_sigbus()
{
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

int set_map_match(const char *map, int64_t rec, const char *key, char *record)
{
    fault_target t;
    t.map = map;
    if (sigsetjmp(t.jump, 0) != 0) {
        unblock_sigbus();
        return -1;
    }
    reading = &t;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const char *at = map + rec * RECORD_SIZE;
    bool match = field_equal(at, key);
    if (match && record != nullptr)
        memcpy(record, at, RECORD_SIZE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    reading = nullptr;
    return match ? 1 : 0;
}

void set_map_enable(bool on)
{
    enabled = on;
}
