// The server: start-up, the accept loop, the worker pool and request dispatch.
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
