// The server: start-up (settings checks, descriptors, the pool, the
// listening socket), the accept loop and its hand-off to the workers, the
// workers' event loop, and the main thread's stop sequence. The rooms below
// it: Connection (one client socket), Dispatch (one request), RequestLog,
// WorkerTurns, ServerStop (signals, the stop's deadline).
//
// Owns the settings, the worker threads with their hand-off pipes and epoll
// sets, and the rotation of accepted connections. Threads: the main thread
// starts everything, accepts and hands each connection to a worker through
// its pipe (4 bytes each; -1 is the stop); each worker runs worker() for its
// own connections. Locks: none of its own; a worker holds no lock between
// events, and takes a turn (WorkerTurns) only while serving a batch.
#pragma once

#include "KVMessageFormat.h"
#include "KVSettings.h"

#include <cstddef>
#include <cstdint>

// The server's entry point. Returns -1 on unreadable or refused settings;
// otherwise never returns (fatal errors end it with EXIT_FATAL, or with
// EXIT_NO_RESTART for a cache_size too large to allocate; see ProcessExit.h).
int server_main();

// Prints the refusal line and returns -1 when a setting is out of range or,
// for sync_writes, bind_loopback, log_requests, stats_port, journal_kib and
// thread_pool_size=0, not a whole number; else 0. The line names the setting
// and shows its value as setting_shown writes it.
int check_server_settings(const config *settings);

// What one worker starts with: the read end of its hand-off pipe and its epoll
// set, both made before it starts so that their failure is a start-up failure.
struct worker_start {
    int read_pipe;
    int epfd;
};
// Thread body of one worker; args points at its worker_start.
void *worker(void *args);
