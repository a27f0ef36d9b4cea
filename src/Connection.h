// The connection: one client socket as its worker sees it. Its receive
// buffer and the framing of 513-byte requests, each handed to dispatch in
// order; the reply queue and its sends; with sync_writes=1 the replies held
// until the write they show is synced, and the worker's list of connections
// waiting for one; with metrics on, each reply's latency; and the stop's
// per-connection part: how far each stream had arrived (the open table), the
// last round that reads no further, and the linger until the peer has every
// reply.
//
// Threads: a connection, and the worker's lists below (thread_local), are
// its worker's alone. The main thread only notes descriptors open
// (note_open), and takes the stop's limits (take_stop_limits). Locks:
// open_lock (inside Connection.cpp) guards the open table, once per
// connection opened and closed and at the stop, none per request; a release
// of a reply whose sync failed takes its key's stripe lock (Dispatch.h) to
// drop the key from the cache. A worker calls in here holding no lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// One client socket as its worker sees it.
struct connection;
// Takes over the non-blocking socket fd: registers it with epfd and logs its
// assignment. When it cannot be registered (out of memory or descriptors) fd
// is closed, counted in connections_dropped, reported on stderr at most once a
// second, and the result is null.
connection *add_connection(int epfd, int fd);
// As add_connection, for a socket accepted on the TLS port: its handshake
// starts at its first wake-up and must end within tls_handshake_timeout.
connection *add_tls_connection(int epfd, int fd);
// Closes this worker's TLS connections whose handshake is past its bound;
// the ms until the next one's, or -1 when none is running.
int64_t expire_handshakes(int epfd);
// Connections closed since start because they could not be registered.
uint64_t connections_dropped();
// Serves one readiness event (epoll flags in ready) of c: reads once, serves
// every whole request received, sends what the socket takes. Returns 0 while
// the connection stays open, -1 once it has been closed and c released, or,
// while the server stops, handed to the stop's close (which waits for the
// peer to have its replies); either way c is not to be used after -1.
int handle_connection(int epfd, connection *c, uint32_t ready);

// This worker's connections with held replies (sync_writes=1 only).
extern thread_local std::vector<connection *> waiting;
// Every connection of this worker, for the stop, which must reach them all.
extern thread_local std::vector<connection *> conns;
// The stopping worker's connections that wait for their replies to arrive
// (see linger); also in conns.
extern thread_local std::vector<connection *> lingering;

// After each batch: replies whose syncs ended go out, the syncs the rest wait
// on are asked for, and the worker's eventfd (registered as slot with the
// storage) is armed for the next sync round.
void serve_waiting(int epfd, int slot);

// The open table, for the stop. Main thread only: descriptor fd, just
// accepted, is open; once the stop's limits are taken it gets its own at
// once. Takes open_lock.
void note_open(int fd);
// Descriptor fd is about to be closed (by its worker, or by the main thread
// for one it could not hand on). Takes open_lock.
void note_closed(int fd);
// Main thread, at the stop: how far each open connection's stream had
// arrived; a worker reads no further. Takes open_lock.
void take_stop_limits();
// Puts every connection of the calling worker into its last round, with the
// limits take_stop_limits took; connections may close or linger here. True.
bool begin_stop(int epfd);
// Closes every lingering connection of the calling worker whose peer now has
// its replies.
void close_delivered(int epfd);

// Errors that repeat as fast as their loop turns (out of descriptors): one line
// a second at most, with the count of those left out since the last one.
struct error_limiter {
    std::mutex lock;     // guards the fields below
    bool reported;       // a line was printed, at last_ns
    int64_t last_ns;     // CLOCK_MONOTONIC
    uint64_t suppressed; // failures since that line
};

// Reports the failure err of what (as perror would) on stderr, at most once a
// second per limiter l. Takes l.lock.
void report_limited(error_limiter &l, const char *what, int err);
