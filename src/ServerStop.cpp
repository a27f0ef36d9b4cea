// The stop and its signals: see ServerStop.h.
#include "ServerStop.h"

#include "RequestLog.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
// Not <netinet/tcp.h>: glibc's tcp_info lacks tcpi_bytes_received.
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// SIGTERM or SIGINT: the main thread stops accepting and hands each worker a
// -1; each worker then reads on every connection only the bytes that had
// arrived, answers every whole request among them (held replies once their
// sync ends), sends the replies and closes the connection once the peer has
// them all (see linger). Whatever is left at the deadline is dropped. A
// second signal ends the process at once.
volatile sig_atomic_t stop_signals;
std::atomic<int64_t> stop_deadline_ns;
std::atomic<int> stop_unfinished; // connections the workers gave up on

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void on_stop_signal(int sig)
{
    if (stop_signals > 0) {
        signal(sig, SIG_DFL);
        raise(sig); // delivered as the handler returns
        return;
    }
    // The main thread takes the signals only while it waits in ppoll, which
    // then returns: it needs no other wake-up. (A shutdown of the listening
    // socket would reset every connection in its queue.)
    stop_signals = 1;
}

// Waits until the log writer has written every line handed to it, polling,
// at most until deadline (CLOCK_MONOTONIC ns). False when lines are left.
bool log_drain(int64_t deadline)
{
    for (;;) {
        if (log_pending() == 0) // the writer marks bytes written only once it has written them
            return true;
        if (now_ns() >= deadline)
            return false;
        usleep(1000); // the writer gathers for at most 1 ms before it writes
    }
}

// The connections waiting in listen_fd's accept queue (Linux reports their
// number for a listening socket in tcpi_unacked); the queue's bound when it
// cannot be told.
int queued_connections(int listen_fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
        return (int)info.tcpi_unacked;
    return SOMAXCONN;
}

// fatal_exit's first step: the calling thread's lines are handed on, and the
// writer gets a moment to write every line handed to it, so the log shows
// what came before the error. A stdout that takes nothing is waited for
// only that long. Lines other workers have not handed on yet are lost.
void flush_log_at_exit()
{
    log_flush();
    if (log_writer_on)
        log_drain(now_ns() + 1000000000);
}

// During start-up (journal replay, set-file syncs) SIGTERM and SIGINT, blocked
// in every thread, are taken by a thread of their own, which ends the process
// at once by the signal's default action: no client has been served, so there
// is nothing to drain, and the journal and set files survive an end at any
// point as they survive SIGKILL. Once the server accepts, the main thread
// raises start_over and joins the watcher, which looks at it between short
// waits: no signal of the server's own marks the hand-over (its data is
// dropped when the user's queue of pending signals is full, and could then not
// be told from a real stop), and no descriptor is taken. A stop signal that
// comes at the hand-over is made pending again for the main thread's handler.
std::atomic<bool> start_over;

void *watch_start(void *arg)
{
    const sigset_t *set = (const sigset_t *)arg;
    const timespec wait{0, START_WATCH_MS * 1000000L};
    for (;;) {
        int sig = sigtimedwait(set, nullptr, &wait);
        if (sig < 0) {
            if (start_over.load())
                return nullptr;
            continue; // the wait ended, or EINTR
        }
        if (start_over.load()) {
            kill(getpid(), sig); // a standard signal needs no room in the queue
            return nullptr;
        }
        signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, set, nullptr);
        raise(sig);
        _exit(1); // not reached
    }
}
