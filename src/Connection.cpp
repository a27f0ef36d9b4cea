// The connection: buffers, framing, the reply queue, sends, holds and the
// waiting list; see Connection.h.
#include "Connection.h"

#include "Dispatch.h"
#include "KVStats.h"
#include "LRU.h"
#include "ProcessExit.h"
#include "RequestLog.h"
#include "StorageHandler.h"
#include "TlsTransport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
// Not <netinet/tcp.h>: glibc's tcp_info lacks tcpi_bytes_received.
#include <linux/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

enum {
    IN_CAP = 16 * MESSAGE_SIZE,     // bounds the requests served per wake-up
    OUT_LIMIT = 128 * MESSAGE_SIZE, // unsent replies beyond this pause reading
};

// A queued reply that may not be sent before the writes up to seq of set are
// synced; it starts at stream position start (bytes queued on the connection
// before it).
struct reply_hold {
    uint64_t start;
    uint64_t seq;
    unsigned set;
};

// One client socket, owned by one worker for its life.
struct connection {
    int fd;
    uint32_t events;   // current epoll interest
    bool eof;          // the peer will send nothing more
    bool waiting;      // on its worker's list: exactly while it has held replies
    size_t wait_pos;   // its place there while waiting
    size_t in_head;    // start of the first unserved byte in in
    size_t in_len;     // end of received bytes in in
    char *out;         // replies not yet sent: out[out_head, out_len)
    size_t out_head;
    size_t out_len;
    size_t out_cap;
    uint64_t out_base; // stream position of out[0]
    size_t conn_pos;   // its place in its worker's conns
    bool draining;     // the server is stopping: read no more than drain_left bytes
    bool lingering;    // stopping, every reply handed over and the write side shut:
                       // out of epoll, waiting for the peer to have them (see linger)
    size_t linger_pos; // its place in its worker's lingering while lingering
    size_t drain_left; // bytes that had arrived when the stop began, still to read
    uint64_t read_total; // bytes read from the socket so far
    struct reply_timing *timings; // with metrics on: queued replies not yet sent, a ring
    unsigned timing_head;
    unsigned timing_len;
    int64_t read_ns;   // with metrics on: when the last read returned bytes
    reply_hold *holds; // in reply order: holds[hold_head, hold_len)
    size_t hold_head;
    size_t hold_len;
    size_t hold_cap;
    tls_session *tls;  // null on the plain port
    char in[IN_CAP];
};

// With metrics on, each queued reply until the socket has taken it: where it
// ends in the connection's stream, its op, and when its last byte was read.
struct reply_timing {
    uint64_t end;
    int64_t read_ns;
    unsigned char op;
};
// Replies queued on a connection stay below 130 (the reply bound, then one
// read's worth at most), so the ring never fills; were it full, a reply would
// be counted at once, untimed.
enum { TIMING_CAP = 256 };

// This worker's connections with held replies (sync_writes=1 only). Kept by
// update_waiting alone, at the end of each connection's wake-up.
thread_local std::vector<connection *> waiting;
// Every connection of this worker, for the stop, which must reach them all.
thread_local std::vector<connection *> conns;
// The stopping worker's connections that wait for their replies to arrive
// (see linger); also in conns.
thread_local std::vector<connection *> lingering;

static size_t out_pending(const connection *c)
{
    return c->out_len - c->out_head;
}

static bool has_holds(const connection *c)
{
    return c->hold_head < c->hold_len;
}

// Replies that may go out now: those ahead of the first held one.
static size_t out_sendable(const connection *c)
{
    if (!has_holds(c))
        return out_pending(c);
    return (size_t)(c->holds[c->hold_head].start - c->out_base) - c->out_head;
}

// Puts c on the waiting list when it has held replies, takes it off when not.
static void update_waiting(connection *c, bool held)
{
    if (held && !c->waiting) {
        c->wait_pos = waiting.size();
        waiting.push_back(c);
    } else if (!held && c->waiting) {
        connection *last = waiting.back();
        waiting[c->wait_pos] = last;
        last->wait_pos = c->wait_pos;
        waiting.pop_back();
    }
    c->waiting = held;
}

// ---- open connections, for the stop ----
// The main thread notes each descriptor it hands to a worker; the worker
// forgets it just before closing it. So a noted number is that connection's
// and no other's: accept returns it again only after the close, and is noted
// again then. At the stop the main thread takes, under the same lock, how far
// each noted connection's stream had arrived; a worker reads no further.
// One lock per connection opened and closed, none per request.
struct open_entry {
    bool open;
    bool relative; // limit is a count of unread bytes (no tcpi_bytes_received)
    uint64_t limit; // stream position that had arrived at the stop
};
static std::mutex open_lock;
static std::vector<open_entry> open_table; // by descriptor; guarded by open_lock
// Set once every limit is taken (then never cleared): the workers' one look
// per wake-up, a plain load.
static std::atomic<bool> stop_limits_taken;


void note_closed(int fd)
{
    std::lock_guard<std::mutex> guard(open_lock);
    if ((size_t)fd < open_table.size())
        open_table[(size_t)fd].open = false;
}

// How far connection fd's stream has arrived: the total bytes the kernel has
// received, a position that the workers' reads around this moment do not
// move (a count of unread bytes would be off by any read in between). The
// caller holds open_lock.
static void take_limit(int fd, open_entry &e)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        e.limit = info.tcpi_bytes_received;
    } else {
        int queued = 0; // a kernel before 4.1: the bytes unread now
        if (ioctl(fd, FIONREAD, &queued) != 0)
            queued = 0;
        e.relative = true;
        e.limit = (uint64_t)queued;
    }
}

// Main thread only. A connection accepted once the stop's limits are taken
// (one that was queued at the signal) gets its own at once, before any
// worker can read it.
void note_open(int fd)
{
    std::lock_guard<std::mutex> guard(open_lock);
    if ((size_t)fd >= open_table.size())
        open_table.resize((size_t)fd + 1 > 2 * open_table.size() ? (size_t)fd + 1 : 2 * open_table.size());
    open_table[(size_t)fd] = open_entry{true, false, 0};
    if (stop_limits_taken.load(std::memory_order_relaxed))
        take_limit(fd, open_table[(size_t)fd]);
}

// How far each open connection's stream had arrived at the stop (see take_limit).
void take_stop_limits()
{
    std::lock_guard<std::mutex> guard(open_lock);
    for (size_t fd = 0; fd < open_table.size(); fd++)
        if (open_table[fd].open)
            take_limit((int)fd, open_table[fd]);
    stop_limits_taken.store(true, std::memory_order_release);
}

// Puts c into its last round: from now on it reads only what had arrived.
static void take_drain_limit(connection *c)
{
    std::lock_guard<std::mutex> guard(open_lock);
    uint64_t left = 0;
    if (c->tls != nullptr)
        c->read_total = tls_bytes_read(c->tls);
    if ((size_t)c->fd < open_table.size() && open_table[(size_t)c->fd].open) {
        const open_entry &e = open_table[(size_t)c->fd];
        left = e.relative ? e.limit : e.limit > c->read_total ? e.limit - c->read_total : 0;
    }
    c->draining = true;
    c->drain_left = (size_t)left;
    // A TLS stream's limit is a ciphertext position, which its reader keeps.
    if (c->tls != nullptr)
        tls_limit_reads(c->tls, tls_bytes_read(c->tls) + left);
}

static void close_connection(int epfd, connection *c)
{
    update_waiting(c, false);
    if (c->lingering) {
        connection *last = lingering.back();
        lingering[c->linger_pos] = last;
        last->linger_pos = c->linger_pos;
        lingering.pop_back();
    }
    connection *last = conns.back();
    conns[c->conn_pos] = last;
    last->conn_pos = c->conn_pos;
    conns.pop_back();
    if (!c->lingering)
        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    note_closed(c->fd);
    if (c->tls != nullptr)
        tls_free(c->tls);
    close(c->fd);
    free(c->out);
    free(c->holds);
    free(c->timings);
    free(c);
    if (my_stats != nullptr)
        stats_add(my_stats->connections_closed);
}

// Linux's numbers of the TCP states that tcp_info reports (those of
// <netinet/tcp.h>, which cannot be included beside <linux/tcp.h>).
enum { TCP_STATE_FIN_WAIT2 = 5, TCP_STATE_TIME_WAIT = 6, TCP_STATE_CLOSE = 7 };

// True once the peer has acknowledged every byte sent on c and the end of
// stream after them, or the connection is gone (reset by the peer).
static bool replies_delivered(const connection *c)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < 1)
        return true; // not a TCP connection (tests): nothing to wait for
    return info.tcpi_state == TCP_STATE_FIN_WAIT2 || info.tcpi_state == TCP_STATE_TIME_WAIT ||
           info.tcpi_state == TCP_STATE_CLOSE;
}

// The stop's close of c, all of whose replies the socket has taken. A close
// with unread bytes in the receive queue (a request sent after the signal,
// which is never read) makes Linux reset the connection and drop what its
// send queue still holds: replies the client would never get. So the write
// side is shut first (the peer gets the replies, then the end of stream),
// and c is closed once the peer has acknowledged them all, or is gone: its
// worker looks every LINGER_POLL_MS until the stop's deadline (see
// close_delivered). c may be released here.
static void linger(int epfd, connection *c)
{
    update_waiting(c, false);
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr); // a shut socket is always writable
    c->lingering = true;
    c->linger_pos = lingering.size();
    lingering.push_back(c);
    if (c->tls != nullptr)
        tls_close_notify(c->tls);
    if (shutdown(c->fd, SHUT_WR) != 0 || replies_delivered(c))
        close_connection(epfd, c);
}

// Closes every lingering connection whose peer now has its replies.
void close_delivered(int epfd)
{
    for (size_t i = 0; i < lingering.size();) {
        if (replies_delivered(lingering[i]))
            close_connection(epfd, lingering[i]); // the last one takes its place
        else
            i++;
    }
}

static void queue_reply(connection *c, const message *reply)
{
    if (c->out_head == c->out_len) {
        c->out_base += c->out_len;
        c->out_head = c->out_len = 0;
    }
    if (c->out_len + MESSAGE_SIZE > c->out_cap) {
        if (c->out_head > 0) {
            memmove(c->out, c->out + c->out_head, out_pending(c));
            c->out_base += c->out_head;
            c->out_len -= c->out_head;
            c->out_head = 0;
        }
        if (c->out_len + MESSAGE_SIZE > c->out_cap) {
            size_t cap = c->out_cap ? c->out_cap * 2 : 4 * MESSAGE_SIZE;
            while (cap < c->out_len + MESSAGE_SIZE)
                cap *= 2;
            c->out = (char *)realloc(c->out, cap);
            if (c->out == nullptr) {
                perror("realloc");
                fatal_exit(EXIT_FATAL);
            }
            c->out_cap = cap;
        }
    }
    memcpy(c->out + c->out_len, reply, MESSAGE_SIZE);
    c->out_len += MESSAGE_SIZE;
}

static void hold_reply(connection *c, const sync_hold &h)
{
    if (c->hold_len == c->hold_cap && c->hold_head > 0) {
        // Released holds go: the list holds at most the replies queued.
        memmove(c->holds, c->holds + c->hold_head, (c->hold_len - c->hold_head) * sizeof *c->holds);
        c->hold_len -= c->hold_head;
        c->hold_head = 0;
    }
    if (c->hold_len == c->hold_cap) {
        size_t cap = c->hold_cap ? c->hold_cap * 2 : 16;
        c->holds = (reply_hold *)realloc(c->holds, cap * sizeof *c->holds);
        if (c->holds == nullptr) {
            perror("realloc");
            fatal_exit(EXIT_FATAL);
        }
        c->hold_cap = cap;
    }
    c->holds[c->hold_len++] = reply_hold{c->out_base + c->out_len - MESSAGE_SIZE, h.seq, h.set};
}

// Releases the held replies whose syncs have ended, in order. A reply whose
// sync failed becomes 249, and its key leaves the cache as after a failed
// write: the value it showed or wrote may not be on disk.
static void release_holds(connection *c)
{
    while (has_holds(c)) {
        const reply_hold &h = c->holds[c->hold_head];
        int state = storage_sync_state(h.set, h.seq);
        if (state == 0)
            break;
        if (state < 0) {
            message *reply = (message *)(c->out + (h.start - c->out_base));
            reply->status = STATUS_STORAGE_ERROR;
            std::lock_guard<std::mutex> guard(key_locks[key_stripe(reply->key)].lock);
            cache_del(reply->key);
        }
#ifdef KV_JOURNAL_PROFILE
        storage_profile_released(h.seq);
#endif
        c->hold_head++;
    }
    if (c->hold_head == c->hold_len)
        c->hold_head = c->hold_len = 0;
}

// Counts the replies the socket has taken since the last call, with their
// latency. Their bytes are still in out: only queue_reply moves them.
static void count_sent(connection *c)
{
    uint64_t sent = c->out_base + c->out_head;
    if (c->timing_len == 0 || c->timings[c->timing_head].end > sent)
        return;
    int64_t now = stats_now_ns();
    while (c->timing_len > 0 && c->timings[c->timing_head].end <= sent) {
        const reply_timing &t = c->timings[c->timing_head];
        int op = stats_op_of(t.op);
        unsigned char status = (unsigned char)c->out[t.end - MESSAGE_SIZE - c->out_base];
        stats_add(my_stats->replies[op][stats_status_of(status)]);
        stats_observe(my_stats->latency[op], latency_bounds_ns, LATENCY_BOUNDS, (uint64_t)(now - t.read_ns));
        c->timing_head = (c->timing_head + 1) % TIMING_CAP;
        c->timing_len--;
    }
}

// Notes the reply just queued for count_sent.
static void time_reply(connection *c, unsigned char op, unsigned char status)
{
    if (c->timing_len == TIMING_CAP) {
        stats_add(my_stats->replies[stats_op_of(op)][stats_status_of(status)]);
        return;
    }
    c->timings[(c->timing_head + c->timing_len) % TIMING_CAP] = reply_timing{c->out_base + c->out_len, c->read_ns, op};
    c->timing_len++;
}

static int send_replies(connection *c);

// Sends what the socket takes now. -1 when the connection is broken.
static int flush_replies(connection *c)
{
    int result = send_replies(c);
    if (c->timings != nullptr)
        count_sent(c);
    return result;
}

// Sends bytes [0, len) of buf to c's socket, as far as it takes them: the
// count sent (possibly short, 0 when the socket is full), or -1 when the
// connection is broken. The one place replies reach the socket.
static ssize_t send_bytes(connection *c, const char *buf, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = c->tls != nullptr ? tls_write(c->tls, buf + sent, len - sent)
                                      : send(c->fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return -1;
    }
    return (ssize_t)sent;
}

static int send_replies(connection *c)
{
    size_t len = out_sendable(c);
    if (len == 0)
        return 0;
    ssize_t n = send_bytes(c, c->out + c->out_head, len);
    if (n < 0)
        return -1;
    c->out_head += (size_t)n;
    return 0;
}

// Serves every whole request received, in order, while the unsent replies stay
// under their bound. A partial request waits in in for the rest of its bytes.
static void serve_requests(connection *c)
{
    // The common case: nothing queued, nothing held, nothing timed. Each
    // request becomes its reply where it lies in in, and the replies, now
    // side by side there, go out with one send; only what the socket does
    // not take is copied to out. No copy of a record on the way.
    if (out_pending(c) == 0 && !sync_writes_on && c->timings == nullptr &&
        c->in_len - c->in_head >= MESSAGE_SIZE) {
        size_t first = c->in_head;
        while (c->in_len - c->in_head >= MESSAGE_SIZE) {
            dispatch((message *)(c->in + c->in_head), c->fd);
            c->in_head += MESSAGE_SIZE;
        }
        // A broken connection keeps its replies queued: the next send
        // fails the same way and handle_connection closes it.
        ssize_t n = std::max<ssize_t>(send_bytes(c, c->in + first, c->in_head - first), 0);
        size_t whole = (size_t)n / MESSAGE_SIZE * MESSAGE_SIZE;
        c->out_base += c->out_len + whole; // the stream position of out[0] stays true
        c->out_head = c->out_len = 0;
        for (size_t at = first + whole; at < c->in_head; at += MESSAGE_SIZE)
            queue_reply(c, (const message *)(c->in + at));
        c->out_head = (size_t)n % MESSAGE_SIZE; // of the first reply queued, the bytes sent
    }
    while (c->in_len - c->in_head >= MESSAGE_SIZE && out_pending(c) <= OUT_LIMIT) {
        message *m = (message *)(c->in + c->in_head);
        c->in_head += MESSAGE_SIZE;
        unsigned char op = m->status;
        sync_hold h{0, 0};
        if (!sync_writes_on)
            dispatch(m, c->fd);
        else
            dispatch_held(m, c->fd, &h);
        queue_reply(c, m);
        if (c->timings != nullptr)
            time_reply(c, op, m->status);
        // Every reply that shows a write waits on it, synced or not:
        // release_holds decides, and turns it into 249 if the sync failed.
        if (h.seq > 0)
            hold_reply(c, h);
    }
    if (c->in_head > 0) {
        memmove(c->in, c->in + c->in_head, c->in_len - c->in_head);
        c->in_len -= c->in_head;
        c->in_head = 0;
    }
}

// Nothing more is to be read: the end of the stream, or the stop's limit
// reached (on TLS, with nothing decrypted left to take).
static bool reads_done(const connection *c)
{
    if (c->tls == nullptr)
        return c->eof || (c->draining && c->drain_left == 0);
    return c->eof || (c->draining && tls_reads_left(c->tls) == 0 && !tls_pending(c->tls));
}

// Asks epoll for the events want on c, when they are not what it watches.
static void watch_for(int epfd, connection *c, uint32_t want)
{
    if (want == c->events)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = c;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
    c->events = want;
}

// A TLS connection's handshake step: 1 once done (serve it), 0 while it
// waits for its socket, -1 once c is closed (failed, or the stop came and
// what had arrived cannot finish it).
static int shake_hands(int epfd, connection *c)
{
    int r = tls_handshake(c->tls);
    if (r > 0)
        return 1;
    if (r == 0 && !(c->draining && tls_wants(c->tls) == EPOLLIN && tls_reads_left(c->tls) == 0)) {
        watch_for(epfd, c, tls_wants(c->tls));
        return 0;
    }
    close_connection(epfd, c);
    return -1;
}

// A TLS connection's one read: into in, whatever room it has; the stop's
// limit is kept by its reader, in ciphertext bytes, counted in read_total.
static ssize_t read_tls(connection *c)
{
    ssize_t n = tls_read(c->tls, c->in + c->in_len, IN_CAP - c->in_len);
    c->read_total = tls_bytes_read(c->tls);
    if (c->draining)
        c->drain_left = (size_t)tls_reads_left(c->tls);
    return n;
}

// One wake-up of a connection: at most one read (so at most IN_CAP / 513
// requests), then as many replies as the socket takes.
int handle_connection(int epfd, connection *c, uint32_t ready)
{
    // A worker busy elsewhere may see the stop's limits before its -1.
    if (!c->draining && stop_limits_taken.load(std::memory_order_acquire))
        take_drain_limit(c);
    if (c->tls != nullptr && !tls_established(c->tls)) {
        int r = shake_hands(epfd, c);
        if (r <= 0)
            return r;
        ready |= EPOLLIN; // requests may have come right behind the handshake
    }
    release_holds(c);
    if ((ready & EPOLLOUT) && flush_replies(c) < 0) {
        close_connection(epfd, c);
        return -1;
    }
    // Plaintext a TLS session holds already is not reported by epoll.
    bool readable =
        (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || (c->tls != nullptr && tls_pending(c->tls));
    // While stopping, only the bytes that had arrived when the stop began are read.
    bool reading_done = reads_done(c);
    // A reset or hung-up peer with nothing more to read can take no reply, and
    // epoll reports the hang-up whatever the connection waits for: kept while
    // its replies wait for a sync, it would wake the worker without end.
    if (reading_done && (ready & (EPOLLHUP | EPOLLERR))) {
        close_connection(epfd, c);
        return -1;
    }
    if (readable && !reading_done && out_pending(c) <= OUT_LIMIT) {
        size_t room = IN_CAP - c->in_len;
        if (c->draining && room > c->drain_left)
            room = c->drain_left;
        ssize_t n;
        if (c->tls != nullptr)
            n = read_tls(c);
        else
            do
                n = read(c->fd, c->in + c->in_len, room);
            while (n < 0 && errno == EINTR);
        if (n > 0) {
            c->in_len += (size_t)n;
            if (c->timings != nullptr)
                c->read_ns = stats_now_ns();
            if (c->tls == nullptr) {
                c->read_total += (uint64_t)n;
                if (c->draining)
                    c->drain_left -= (size_t)n;
            }
        } else if (n == 0) {
            c->eof = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            close_connection(epfd, c);
            return -1;
        }
    }
    serve_requests(c);
    release_holds(c);
    if (flush_replies(c) < 0) {
        close_connection(epfd, c);
        return -1;
    }
    bool more_requests = c->in_len >= MESSAGE_SIZE;
    reading_done = reads_done(c);
    if (reading_done && !more_requests && out_pending(c) == 0) {
        // A partial request at hang-up or stop is dropped.
        if (c->draining) {
            linger(epfd, c);
            return -1;
        }
        // A TLS peer that ended its side gets the end of ours, every reply
        // before it: it can tell the end of the stream from a cut.
        if (c->tls != nullptr)
            tls_close_notify(c->tls);
        close_connection(epfd, c);
        return -1;
    }
    uint32_t want = 0;
    if (!reading_done && out_pending(c) <= OUT_LIMIT)
        want |= EPOLLIN | EPOLLRDHUP;
    // Requests kept back at the reply bound wait for a wake-up even when the
    // send then took every reply and the client sends nothing more: a
    // writable socket gives one at once. Held replies wait for their sync
    // instead, which wakes the worker through its list.
    if (out_sendable(c) > 0 || (more_requests && !has_holds(c)))
        want |= EPOLLOUT;
    // What a TLS session holds decrypted gets its wake-up the same way.
    if (c->tls != nullptr && (want & EPOLLIN) && tls_pending(c->tls))
        want |= EPOLLOUT;
    if (c->waiting || has_holds(c)) // without sync_writes, never: no call on the common path
        update_waiting(c, has_holds(c));
    watch_for(epfd, c, want);
    return 0;
}

static std::atomic<uint64_t> dropped_connections;

connection *add_tls_connection(int epfd, int fd)
{
    connection *c = add_connection(epfd, fd);
    if (c == nullptr)
        return nullptr;
    c->tls = tls_open(fd, c);
    if (c->tls == nullptr) {
        close_connection(epfd, c); // out of memory: this client goes, the others are served
        dropped_connections++;
        return nullptr;
    }
    return c;
}

int64_t expire_handshakes(int epfd)
{
    int64_t now = stats_now_ns();
    while (void *owner = tls_handshake_expired(now))
        close_connection(epfd, (connection *)owner);
    int64_t left = tls_handshake_next(now);
    return left < 0 ? -1 : left / 1000000 + 1;
}

uint64_t connections_dropped()
{
    return dropped_connections.load();
}

void report_limited(error_limiter &l, const char *what, int err)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    std::lock_guard<std::mutex> guard(l.lock);
    if (l.reported && ns - l.last_ns < 1000000000) {
        l.suppressed++;
        return;
    }
    if (l.suppressed > 0)
        fprintf(stderr, "%s: %s (%llu more suppressed)\n", what, strerror(err), (unsigned long long)l.suppressed);
    else
        fprintf(stderr, "%s: %s\n", what, strerror(err));
    l.reported = true;
    l.last_ns = ns;
    l.suppressed = 0;
}

static error_limiter register_errors;

connection *add_connection(int epfd, int fd)
{
    connection *c = (connection *)malloc(sizeof(connection));
    if (c == nullptr) {
        perror("malloc");
        fatal_exit(EXIT_FATAL);
    }
    memset(c, 0, offsetof(connection, in));
    c->fd = fd;
    c->events = EPOLLIN | EPOLLRDHUP;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = c->events;
    ev.data.ptr = c;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Out of memory or watches: this client goes, the others are served.
        int err = errno;
        note_closed(fd);
        close(fd);
        free(c);
        dropped_connections++;
        report_limited(register_errors, "epoll_ctl: connection", err);
        return nullptr;
    }
    c->conn_pos = conns.size();
    conns.push_back(c);
    if (my_stats != nullptr) {
        c->timings = (reply_timing *)malloc(TIMING_CAP * sizeof *c->timings);
        if (c->timings == nullptr) {
            perror("malloc");
            fatal_exit(EXIT_FATAL);
        }
        stats_add(my_stats->connections_opened);
    }
    if (log_requests_on)
        log_assignment(fd);
    return c;
}

// Serves every waiting connection whose first held reply may now go out.
// True when there was one.
static bool serve_released(int epfd)
{
    bool progress = false;
    for (size_t i = 0; i < waiting.size();) {
        connection *c = waiting[i];
        const reply_hold &h = c->holds[c->hold_head]; // a waiting connection has a hold
        if (storage_sync_state(h.set, h.seq) == 0) {
            i++;
            continue;
        }
        progress = true;
        // It leaves the list (its place then holds another) unless it still has holds.
        if (handle_connection(epfd, c, EPOLLOUT) == 0 && c->waiting && c->wait_pos == i)
            i++;
    }
    return progress;
}

// Asks the storage (the journal) for the last write any held reply waits on.
static void request_syncs()
{
    uint64_t want[setSize] = {};
    for (const connection *c : waiting)
        for (size_t k = c->hold_head; k < c->hold_len; k++)
            want[c->holds[k].set] = std::max(want[c->holds[k].set], c->holds[k].seq);
    for (unsigned s = 0; s < setSize; s++)
        if (want[s] > 0)
            storage_sync_request(s, want[s]);
}

// After each batch: replies whose syncs ended go out, the syncs the rest wait
// on are asked for, and the worker's eventfd is armed for the next sync round.
// Looking again after arming catches a round that ended just before; serving
// released replies may hold new ones, so it goes round until nothing moves.
void serve_waiting(int epfd, int slot)
{
#ifdef KV_JOURNAL_PROFILE
    storage_profile_look();
#endif
    while (!waiting.empty()) {
        serve_released(epfd);
        if (waiting.empty())
            break;
        request_syncs();
        storage_sync_arm(slot);
        if (!serve_released(epfd))
            break;
    }
}

// Puts every connection of this worker into its last round, with the limit
// the main thread took at the signal. A connection may close (or linger)
// here: the list is a copy, and each call closes at most its own connection.
// True.
bool begin_stop(int epfd)
{
    std::vector<connection *> all = conns;
    for (connection *c : all) {
        if (c->lingering)
            continue; // finished before this worker saw the stop
        if (!c->draining)
            take_drain_limit(c);
        handle_connection(epfd, c, EPOLLIN);
    }
    return true;
}
