// One TLS connection's session as its worker drives it: the non-blocking
// handshake, reads and writes of plaintext, the close_notify at the stop,
// the bound on how far its stream is read (the stop's limit, in ciphertext
// bytes), and the worker's list of handshakes still running with their
// deadlines.
//
// Reads go through a BIO of this module's own over the socket, which counts
// the ciphertext read and reads no byte past the limit; writes go through
// OpenSSL's socket BIO, so kernel TLS may take over the sending side. With
// read-ahead off OpenSSL asks for exactly the bytes of the record it is
// reading, so a record that had not fully arrived at the stop is never read
// whole, and none of its requests is served.
//
// Threads: a session is its worker's alone, and so is the handshake list
// (thread_local). Locks: tls_open takes TlsContext's context_lock; nothing
// else. Handshake failures count into the worker's stats (my_stats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct tls_session;

// Main thread, once before any worker starts: the read BIO's method; the
// handshake bound in ms (tls_handshake_timeout).
void tls_transport_init(int handshake_timeout_ms);
// A session over the accepted socket fd, from the current context, in its
// handshake (on the list, until its deadline); owner is what the list
// hands back when it expires. Null when out of memory.
tls_session *tls_open(int fd, void *owner);
// Frees t (off the list); the socket stays open.
void tls_free(tls_session *t);

// One step of the handshake: 1 once it is done, 0 while it waits for the
// socket (tls_wants tells for what), -1 when it failed (counted by reason).
int tls_handshake(tls_session *t);
bool tls_established(const tls_session *t);
// EPOLLIN or EPOLLOUT: what the last handshake step or read waits for.
uint32_t tls_wants(const tls_session *t);

// Up to len bytes of plaintext into buf, from 32 KiB of ciphertext at most
// (the rest waits for the next wake-up): their count; 0 at the end of the
// stream; -1 with errno EAGAIN when nothing can be read now (or the read
// limit is reached), another errno when the session failed.
ssize_t tls_read(tls_session *t, char *buf, size_t len);
// Plaintext from buf, len bytes at most: the count taken (each retry after
// EAGAIN must offer at least the bytes the last call did, as the reply
// queue does); -1 with errno EAGAIN when the socket is full, another errno
// when the session failed.
ssize_t tls_write(tls_session *t, const char *buf, size_t len);
// Plaintext already decrypted, records read ahead that the last read had no
// room for, a read that waits to write, or the end of the stream (or a
// failure) met behind the last read's plaintext: epoll will not report them
// again.
bool tls_pending(const tls_session *t);

// Ciphertext bytes read from the socket so far.
uint64_t tls_bytes_read(const tls_session *t);
// Reads nothing past stream position limit (ciphertext bytes).
void tls_limit_reads(tls_session *t, uint64_t limit);
// Ciphertext bytes still to read before the limit (UINT64_MAX-ish when none).
uint64_t tls_reads_left(const tls_session *t);
// The end of the server's side, at the stop or after the peer's end: sends
// close_notify (once; dropped when the socket is full).
void tls_close_notify(tls_session *t);

// The owner of a handshake of this worker past its deadline (now: CLOCK_MONOTONIC
// ns), or null. Counted as a failure (other); freeing its session takes it off.
void *tls_handshake_expired(int64_t now);
// ns until the earliest deadline of this worker's handshakes, or -1 when none.
int64_t tls_handshake_next(int64_t now);
// Sessions whose kernel TLS took over sending, receiving (any thread).
uint64_t tls_ktls_sending();
uint64_t tls_ktls_receiving();
