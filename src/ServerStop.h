// The stop and its signals. SIGTERM or SIGINT once the server accepts: the
// main thread stops accepting, serves what the kernel had queued, and hands
// each worker a -1; the workers drain their connections (Connection.h) until
// stop_deadline_ns; a second signal ends the process at once. Before that,
// during start-up, a thread of its own (watch_start) takes the signals and
// ends the process by their default action.
//
// Owns the stop signal's flag, the stop's deadline and bound, the count of
// connections the stop could not finish, the start-up watcher, and the wait
// for the log at the end (log_drain, flush_log_at_exit). Threads: the signal
// handler runs on the main thread, only while it waits in ppoll; the main
// thread sets the deadline, the workers read it and add to stop_unfinished;
// the watcher runs until start_over. Locks: none; every shared field is an
// atomic or the signal handler's sig_atomic_t.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

enum {
    STOP_BOUND_MS = 5000, // the stop's whole bound, from the signal
    LINGER_POLL_MS = 2,   // a stopping worker looks again at lingering connections this often
    ACCEPT_BURST = 64,    // connections accepted in one go before looking for a signal
    START_WATCH_MS = 10,  // the start-up watcher's look at start_over
};

// Set by the signal handler: a stop signal came. Main thread only.
extern volatile sig_atomic_t stop_signals;
// CLOCK_MONOTONIC ns at which the workers give up; set by the main thread at the stop.
extern std::atomic<int64_t> stop_deadline_ns;
// Connections the stop gave up on (workers and the main thread add to it);
// non-zero makes the stop end with status 1.
extern std::atomic<int> stop_unfinished;
// Raised by the main thread once the server accepts: the watcher then returns.
extern std::atomic<bool> start_over;

// CLOCK_MONOTONIC in ns.
int64_t now_ns();
// The handler of SIGTERM and SIGINT (installed with both masked): the first
// raises stop_signals, a second ends the process by its default action.
void on_stop_signal(int sig);
// Thread body of the start-up watcher; arg is the sigset_t of the stop
// signals, blocked in every thread. Ends the process at a stop signal before
// start_over; after it, makes such a signal pending again and returns.
void *watch_start(void *arg);
// Waits until the log writer has written every line handed to it, polling,
// at most until deadline (CLOCK_MONOTONIC ns). False when lines are left.
bool log_drain(int64_t deadline);
// fatal_exit's first step (see fatal_exit_flush): the calling thread's log
// lines are handed on and the writer gets up to a second to write them all.
void flush_log_at_exit();
// The connections waiting in listen_fd's accept queue; the queue's bound
// (SOMAXCONN) when it cannot be told.
int queued_connections(int listen_fd);
