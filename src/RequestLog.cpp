// The request log: the hand-off and request lines on stdout.
#include "RequestLog.h"

#include "ProcessExit.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

// log_requests=0 drops the hand-off and request lines; set before the workers start.
bool log_requests_on = true;

// Each worker formats its lines straight into a ring of its own and, at the
// end of each event batch, hands them on by publishing the ring's new end:
// one atomic store, no lock, no copy. The writer thread writes what every
// ring has published with one writev from the rings themselves, then gives
// the space back. A worker waits only while its ring has no room for a line,
// which happens only when stdout is slower than the log, and then every
// worker's ring fills alike: no worker ever writes what the others produce.
// A ring is written by its worker alone and read in order, so lines never
// interleave and each worker's (each connection's) stay in order.
// The writer lets lines gather for up to LOG_GATHER_NS, or until LOG_WRITE_MIN
// bytes wait, before it writes: under load one large write replaces many small
// ones, and the writer, which shares the workers' cores, wakes far less often.
// A round writes at most LOG_ROUND_MAX bytes of each ring (whole lines), so a
// worker waiting for room behind a slow stdout waits for that much per ring,
// not for every ring's whole content.
enum {
    LOG_RING_CAP = 128 * 1024, // a power of two
    LOG_ROUND_MAX = LOG_RING_CAP / 2,
    LOG_LINE_MAX = REQUEST_LOG_MAX,
    LOG_WRITE_MIN = 32 * 1024,
    LOG_GATHER_NS = 1000000,
};
static_assert((LOG_RING_CAP & (LOG_RING_CAP - 1)) == 0);

struct log_ring {
    // LOG_RING_CAP bytes, then LOG_LINE_MAX more that a line formatted near
    // the end runs into; those bytes are copied to the start, where they belong.
    char *text;
    uint64_t head;                   // the worker's own: bytes formatted so far
    std::atomic<uint64_t> published; // bytes handed to the writer
    std::atomic<uint64_t> written;   // bytes the writer is done with; their room is free
    bool shared;                     // the writer reads it; never freed then
};

// The calling thread's ring: a plain pointer, so reaching it costs no
// initialisation check per line.
static thread_local log_ring *my_log_ring;

// Frees the ring of a thread that wrote its lines itself, when the thread
// ends; touched only when the ring is made.
struct log_ring_owner {
    log_ring *ring = nullptr;
    ~log_ring_owner()
    {
        if (ring != nullptr && !ring->shared) {
            free(ring->text);
            delete ring;
        }
    }
};
static thread_local log_ring_owner my_log_owner;

// POSIX primitives: nothing destroys them at exit, where a condition variable
// the writer sleeps on could not be destroyed.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER; // for the sleeps below and adding a ring
static pthread_cond_t log_queued; // the writer sleeps here (made by start_log_writer)
static pthread_cond_t log_taken = PTHREAD_COND_INITIALIZER;  // workers wait here for room
static log_ring *log_rings[MAX_WORKERS]; // the rings the writer reads: log_ring_count, added under log_lock
static std::atomic<int> log_ring_count;
static std::atomic<bool> log_writer_idle;  // the writer sleeps on log_queued without a deadline
static std::atomic<bool> log_gathering;    // the writer lets lines gather, until LOG_GATHER_NS
static std::atomic<bool> log_hurry;        // a worker waits for room: write now
bool log_writer_on; // set before the workers start; without it (tests) lines are written at once

// Writes count pieces (count <= IOV_MAX) whole to stdout; iov is used up.
static void writev_all_stdout(iovec *iov, int count)
{
    while (count > 0) {
        ssize_t n = writev(STDOUT_FILENO, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p1{STDOUT_FILENO, POLLOUT, 0};
            poll(&p1, 1, -1); // a non-blocking stdout: wait as a blocking one would
            continue;
        }
        if (n <= 0)
            return; // stdout is gone or full; the log is lost, the service goes on
        size_t done = (size_t)n;
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = (char *)iov->iov_base + done;
            iov->iov_len -= done;
        }
    }
}

// The bytes from..to of r's ring as at most two pieces; their number.
static int ring_pieces(const log_ring *r, uint64_t from, uint64_t to, iovec *out)
{
    if (from == to)
        return 0;
    size_t start = (size_t)(from & (LOG_RING_CAP - 1)), len = (size_t)(to - from);
    if (start + len <= LOG_RING_CAP) {
        out[0] = iovec{r->text + start, len};
        return 1;
    }
    out[0] = iovec{r->text + start, LOG_RING_CAP - start};
    out[1] = iovec{r->text, len - (LOG_RING_CAP - start)};
    return 2;
}

uint64_t log_pending()
{
    uint64_t n = 0, rings = (uint64_t)log_ring_count.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < rings; i++)
        n += log_rings[i]->published.load() - log_rings[i]->written.load(std::memory_order_relaxed);
    return n;
}

static void *log_writer(void *)
{
    // The writer shares the workers' cores: as a batch thread its wake-up
    // waits for the running worker's turn to end instead of taking the core
    // mid-batch. It keeps a fair share, so it still keeps up under full load.
    sched_param batch{};
    sched_setscheduler(0, SCHED_BATCH, &batch);
    iovec iov[2 * MAX_WORKERS];
    uint64_t upto[MAX_WORKERS];
    for (;;) {
        pthread_mutex_lock(&log_lock);
        // Idle is announced before the rings are looked at, and a worker
        // publishes before it looks at idle: one of the two sees the other.
        // The worker that clears it wakes the writer, the others need not.
        for (;;) {
            log_writer_idle.store(true);
            if (log_pending() != 0)
                break;
            pthread_cond_wait(&log_queued, &log_lock);
        }
        log_writer_idle.store(false);
        if (log_pending() < LOG_WRITE_MIN && !log_hurry.load()) {
            timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += LOG_GATHER_NS;
            if (until.tv_nsec >= 1000000000) {
                until.tv_sec++;
                until.tv_nsec -= 1000000000;
            }
            log_gathering.store(true);
            while (log_pending() < LOG_WRITE_MIN && !log_hurry.load() &&
                   pthread_cond_timedwait(&log_queued, &log_lock, &until) != ETIMEDOUT) {
            }
            log_gathering.store(false);
        }
        log_hurry.store(false);
        pthread_mutex_unlock(&log_lock);

        int rings = log_ring_count.load(std::memory_order_acquire), count = 0;
        for (int i = 0; i < rings; i++) {
            const log_ring *r = log_rings[i];
            uint64_t from = r->written.load(std::memory_order_relaxed);
            upto[i] = r->published.load(std::memory_order_acquire);
            if (upto[i] - from > LOG_ROUND_MAX) {
                // Published bytes end with a line's end, and lines are shorter than a round.
                upto[i] = from + LOG_ROUND_MAX;
                while (r->text[(upto[i] - 1) & (LOG_RING_CAP - 1)] != '\n')
                    upto[i]--;
            }
            count += ring_pieces(r, from, upto[i], iov + count);
        }
        writev_all_stdout(iov, count);
        for (int i = 0; i < rings; i++)
            log_rings[i]->written.store(upto[i], std::memory_order_release);
        pthread_mutex_lock(&log_lock);
        pthread_cond_broadcast(&log_taken);
        pthread_mutex_unlock(&log_lock);
    }
    return nullptr;
}

void start_log_writer()
{
    // The gathering deadline is on the monotonic clock, which no clock change moves.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&log_queued, &attr);
    pthread_condattr_destroy(&attr);
    pthread_t t;
    if (pthread_create(&t, nullptr, log_writer, nullptr) != 0) {
        perror("log writer");
        fatal_exit(EXIT_FATAL);
    }
    pthread_detach(t);
    log_writer_on = true;
}

// The calling thread's ring, made at its first line: the writer's to read
// when it runs and has a place for it, else the thread writes it itself.
static log_ring *new_ring()
{
    log_ring *r = new log_ring{};
    r->text = (char *)malloc(LOG_RING_CAP + LOG_LINE_MAX);
    if (r->text == nullptr) {
        perror("malloc");
        fatal_exit(EXIT_FATAL);
    }
    pthread_mutex_lock(&log_lock);
    int n = log_ring_count.load(std::memory_order_relaxed);
    if (log_writer_on && n < MAX_WORKERS) {
        r->shared = true;
        log_rings[n] = r;
        log_ring_count.store(n + 1, std::memory_order_release);
    }
    pthread_mutex_unlock(&log_lock);
    my_log_owner.ring = r;
    my_log_ring = r;
    return r;
}

static inline log_ring *my_ring()
{
    return my_log_ring != nullptr ? my_log_ring : new_ring();
}

static void wake_log_writer()
{
    pthread_mutex_lock(&log_lock);
    pthread_mutex_unlock(&log_lock);
    pthread_cond_signal(&log_queued);
}

void log_flush()
{
    log_ring *r = my_log_ring;
    if (r == nullptr)
        return;
    uint64_t before = r->published.load(std::memory_order_relaxed);
    if (r->head == before)
        return;
    if (!r->shared) {
        iovec iov[2];
        writev_all_stdout(iov, ring_pieces(r, before, r->head, iov));
        r->published.store(r->head, std::memory_order_relaxed);
        r->written.store(r->head, std::memory_order_relaxed);
        return;
    }
    r->published.store(r->head); // seq_cst: ordered before the look at the writer's state
    // The writer sleeps without a deadline only when nothing was published;
    // while it gathers it needs a wake-up only once enough has come.
    uint64_t written = r->written.load(std::memory_order_relaxed);
    if ((log_writer_idle.load() && log_writer_idle.exchange(false)) ||
        (log_gathering.load() && before - written < LOG_WRITE_MIN && r->head - written >= LOG_WRITE_MIN))
        wake_log_writer();
}

static inline bool ring_full(const log_ring *r)
{
    return r->head + LOG_LINE_MAX - r->written.load(std::memory_order_acquire) > LOG_RING_CAP;
}

// r is full: the lines so far are handed on and the writer asked to write
// now; the worker then waits for it, as every worker does whose ring is full.
static void wait_for_room(log_ring *r)
{
    log_flush();
    if (!r->shared)
        return; // written at once
    log_hurry.store(true);
    wake_log_writer();
    pthread_mutex_lock(&log_lock);
    while (ring_full(r))
        pthread_cond_wait(&log_taken, &log_lock);
    pthread_mutex_unlock(&log_lock);
}

// Room for a line of up to LOG_LINE_MAX bytes at r's head.
static inline char *log_room(log_ring *r)
{
    if (ring_full(r))
        wait_for_room(r);
    return r->text + (r->head & (LOG_RING_CAP - 1));
}

// The line of len bytes just formatted at log_room's place joins the ring.
static void log_commit(log_ring *r, size_t len)
{
    size_t start = (size_t)(r->head & (LOG_RING_CAP - 1));
    if (start + len > LOG_RING_CAP)
        memcpy(r->text, r->text + LOG_RING_CAP, start + len - LOG_RING_CAP);
    r->head += len;
}

// Log lines are assembled by hand: under a get-hit load vsnprintf took more of
// a worker's time than the cache step it logs.
static char *put_text(char *p, const char *text, size_t len)
{
    memcpy(p, text, len);
    return p + len;
}

static char *put_int(char *p, int v)
{
    char digits[12];
    int n = 0;
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u > 0);
    if (v < 0)
        *p++ = '-';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

// A key or value as logged: control bytes (below 0x20, and 0x7f) as \xHH, so
// no field can end its line early or fake another; every other byte as it is.
// The high bit of each byte of w that is below 0x20 or is 0x7f (and, above
// a byte that is, possibly of bytes that are not).
static inline uint64_t control_bytes(uint64_t w)
{
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t del = w ^ (0x7f * ones);
    return (((w - 0x20 * ones) & ~w) | ((del - ones) & ~del)) & highs;
}

static char *put_field(char *p, const char *field)
{
    static const char hex[] = "0123456789abcdef";
    size_t len = (size_t)field_len(field), i = 0;
    // Eight bytes at a time while none is below 0x20 or 0x7f: text keys are
    // copied as fast as before.
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, field + i, 8);
        if (control_bytes(w) != 0)
            break;
        memcpy(p, &w, 8);
        p += 8;
    }
    // The last few bytes as one word too, when the field holds 8 from here:
    // only their own flags count (a flag is set falsely only above a true
    // one), and the bytes copied past them are overwritten by what follows or
    // lie in the room past the line that the caller leaves anyway.
    if (i < len && len - i < 8 && i + 8 <= FIELD_SIZE) {
        uint64_t w;
        memcpy(&w, field + i, 8);
        uint64_t own = 0x8080808080808080ull >> (64 - 8 * (len - i));
        if ((control_bytes(w) & own) == 0) {
            memcpy(p, &w, 8);
            return p + (len - i);
        }
    }
    for (; i < len; i++) {
        unsigned char c = (unsigned char)field[i];
        if (c >= 0x20 && c != 0x7f) {
            *p++ = (char)c;
        } else {
            p[0] = '\\';
            p[1] = 'x';
            p[2] = hex[c >> 4];
            p[3] = hex[c & 15];
            p += 4;
        }
    }
    return p;
}

size_t format_request_log(char *out, const message *m, int sock)
{
    const char *tag;
    switch (m->status) {
    case OP_GET: tag = "[GET][Socket:"; break;
    case OP_PUT: tag = "[PUT][Socket:"; break;
    case OP_DEL: tag = "[DEL][Socket:"; break;
    default: return 0;
    }
    char *p = put_text(out, tag, 13);
    p = put_int(p, sock);
    p = put_text(p, "] Key:", 6);
    p = put_field(p, m->key);
    if (m->status == OP_PUT) {
        p = put_text(p, " Value:", 7);
        p = put_field(p, m->value);
    }
    *p++ = '\n';
    return (size_t)(p - out);
}

void log_assignment(int fd)
{
    static const char text[] = "[Worker thread] New client assigned at socket ";
    static_assert(sizeof text + 12 <= LOG_LINE_MAX);
    log_ring *r = my_ring();
    char *start = log_room(r);
    char *p = put_text(start, text, sizeof text - 1);
    p = put_int(p, fd);
    *p++ = '\n';
    log_commit(r, (size_t)(p - start));
}

void log_request(const message *m, int sock)
{
    log_ring *r = my_ring();
    log_commit(r, format_request_log(log_room(r), m, sock));
}
