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

// One client socket as its worker sees it.
struct connection;
// Takes over the non-blocking socket fd: registers it with epfd and logs its
// assignment. When it cannot be registered (out of memory or descriptors) fd
// is closed, counted in connections_dropped, reported on stderr at most once a
// second, and the result is null.
connection *add_connection(int epfd, int fd);
// Connections closed since start because they could not be registered.
uint64_t connections_dropped();
// Serves one readiness event (epoll flags in ready) of c: reads once, serves
// every whole request received, sends what the socket takes. Returns 0 while
// the connection stays open, -1 once it has been closed and c released, or,
// while the server stops, handed to the stop's close (which waits for the
// peer to have its replies); either way c is not to be used after -1.
int handle_connection(int epfd, connection *c, uint32_t ready);
