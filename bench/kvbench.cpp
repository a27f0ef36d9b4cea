// kvbench: a load generator for this store, memcached and Redis.
//
// Many connections per thread, each with one request in flight, multiplexed
// with epoll. Every connection owns the keys k with k % connections == its
// index, so it alone writes them and knows what each must hold: a reply that
// disagrees (wrong status, wrong value, a reply that does not parse) is an
// error, and a run with errors ends with a loud notice and exit status 1.
//
// Key i is two characters of alphanum picked by i (so keys spread over both
// set files) followed by i in decimal. Values carry the key's number and its
// write version, padded with text from gen_random to --value-size.
//
// Usage: kvbench [--threads N] [--connections N] [--duration S] [--keys N]
//   [--value-size N] [--mix GET:PUT:DEL] [--preload N] [--runs N] [--port N]
//   [--protocol kv|echo|memcached|redis] [--preload-limit S] [--pipeline N]
//   [--per-connection] [--preloaded N] [--free-port] [--tls] [--tls-ca FILE]
//   [--tls-cert FILE] [--tls-key FILE] [--tls-server-name NAME] [--tls-groups LIST]
//   [--handshake]
// The port defaults to listening_port from settings.conf. --protocol echo
// speaks 513-byte records and expects each back unchanged. --pipeline N keeps
// N requests in flight on each connection, in the preload and the timed load
// (every protocol); each reply is still checked, in order, and its latency
// counts from its own request's send. The preload prints its progress on
// stderr every 10 s. --preloaded N: keys 0..N-1 are stored already (a folder
// an earlier run preloaded and reused), at versions this run does not know: a
// GET of such a key takes the version from the value it gets back, which must
// be that key's value of some version; a DEL of it must find it. --free-port
// prints a loopback port that is free now and exits.
//
// Every run line also shows how evenly the connections were served: the
// replies of the least- and most-served connection (conn_min, conn_max) and
// the least-served one's share of the mean (least_share, 1 when even);
// --per-connection adds a line with every connection's replies, in the order
// the connections were opened.
//
// --tls speaks any protocol over TLS 1.2 or 1.3: the server's certificate is
// checked against --tls-ca (else the system's CAs) and, with
// --tls-server-name, against that name (also sent as SNI); --tls-cert and
// --tls-key (default: the certificate's file) give the client certificate;
// --tls-groups (an OpenSSL list such as P-256 or X25519:P-256) the key
// exchange groups offered, in place of those OpenSSL's configuration names.
// Every connection's handshake is done before the clock starts. --handshake
// (with --tls) measures handshakes instead: each connection in a loop of
// connect, full handshake (sessions are never resumed), one request of the
// mix and its reply, and close; a cycle counts as one op and its latency runs
// from the connect to the reply. The preload, if any, runs first over
// sessions set up before it.

#include "KVClient.h"
#include "KVClientLibrary.h"
#include "KVMessageFormat.h"
#include "KVSettings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives a key-value server over many non-blocking connections and checks each reply against a
// local model of the store. main parses options, fills the padding text and the version table,
// opens the connections, then calls run_phase for the optional preload and for each timed run.
// run_phase starts the load threads, which split the connections among them and loop through
// next_request, build, send_some, a protocol parser and check_reply. Connections and versions
// outlive a phase, so a later run knows what earlier ones wrote. The model begins with all keys
// absent, so the server must not already hold them.
enum protocol { PROTO_KV, PROTO_ECHO, PROTO_MEMCACHED, PROTO_REDIS };

struct options {
    int threads = 4;
    int connections = 50;
    double duration = 5;
    double preload_limit = 300; // seconds; the preload stops there, short of its keys
    uint32_t keys = 10000;
    int value_size = 100;
    int mix[3] = {90, 10, 0}; // get, put, del weights
    uint32_t preload = 0;
    uint32_t preloaded = 0; // keys already stored at unknown versions
    int runs = 1;
    int port = -1;
    int pipeline = 1; // requests in flight per connection in the timed load
    bool per_connection = false; // print each connection's replies after each run
    protocol proto = PROTO_KV;
    bool tls = false;
    bool handshake = false; // the timed load is handshake cycles (with tls)
    const char *tls_ca = nullptr;
    const char *tls_cert = nullptr;
    const char *tls_key = nullptr; // nullptr: the key is in tls_cert's file
    const char *tls_server_name = nullptr;
    const char *tls_groups = nullptr; // nullptr: OpenSSL's configured key exchange groups
};

static options opt;

static uint64_t now_ns()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- latency histogram: 16 linear sub-buckets per power of two (error < 7%) ----

enum { SUB_BITS = 4, SUB = 1 << SUB_BITS, BUCKETS = SUB + (64 - SUB_BITS) * SUB };

// Holds 976 counters: 16 exact ones for values 0 to 15, then 16 for each of the 60 higher powers
// of two, enough for any 64-bit value. A zeroed histogram is a valid empty one.
struct histogram {
    uint64_t count[BUCKETS];
    uint64_t total;
    uint64_t max;
};

// Maps a value to its counter by its highest set bit e and the four bits below it. For 100, e is
// 6, the offset is (100 >> 2) & 15 = 9, and the bucket is 16 + 2 * 16 + 9 = 57.
static int bucket_of(uint64_t v)
{
    if (v < SUB)
        return (int)v;
    int e = 63 - __builtin_clzll(v);
    return SUB + (e - SUB_BITS) * SUB + (int)((v >> (e - SUB_BITS)) & (SUB - 1));
}

// The largest value that falls in bucket b.
static uint64_t bucket_top(int b)
{
    // Inverts bucket_of: bucket 57 gives e = 6 and m = 9, so the top is (26 << 2) - 1 = 103, and
    // 100 to 103 share it. In the last bucket the shift wraps to 0 and the subtraction yields the
    // largest 64-bit value, as wanted.
    if (b < SUB)
        return (uint64_t)b;
    int e = (b - SUB) / SUB + SUB_BITS, m = (b - SUB) % SUB;
    return (((uint64_t)(SUB + m + 1)) << (e - SUB_BITS)) - 1;
}

static void hist_add(histogram *h, uint64_t v)
{
    h->count[bucket_of(v)]++;
    h->total++;
    h->max = std::max(h->max, v);
}

static void hist_merge(histogram *into, const histogram *from)
{
    for (int b = 0; b < BUCKETS; b++)
        into->count[b] += from->count[b];
    into->total += from->total;
    into->max = std::max(into->max, from->max);
}

// Walks the counters until the running sum reaches the wanted rank, so the answer is a bucket's
// upper edge, not an exact sample. For p = 99 and 200 samples the rank is 198. An empty histogram
// gives 0.
static uint64_t hist_percentile(const histogram *h, double p)
{
    if (h->total == 0)
        return 0;
    uint64_t rank = (uint64_t)(p / 100.0 * (double)h->total + 0.5);
    // A small p could round to rank 0, which the very first bucket would satisfy even when it is
    // empty.
    rank = std::max<uint64_t>(rank, 1);
    uint64_t seen = 0;
    for (int b = 0; b < BUCKETS; b++) {
        seen += h->count[b];
        if (seen >= rank)
            return std::min(bucket_top(b), h->max);
    }
    return h->max;
}

// ---- keys and values ----

static char value_pad[512]; // random text from gen_random

// Writes the key and returns its length without the terminator. Key 37 takes alphanum[1] twice,
// then "37", four bytes in all. The decimal part alone makes keys unique.
static int key_text(uint32_t i, char *out)
{
    out[0] = alphanum[i % 36];
    out[1] = alphanum[(i / 36) % 36];
    return 2 + snprintf(out + 2, 32, "%" PRIu32, i);
}

// The value that version ver of key i holds; ver 0 means absent.
static int value_text(uint32_t i, uint32_t ver, char *out)
{
    // The text depends on nothing but i, ver and the fixed padding, so check_reply can rebuild it
    // instead of storing values. Key 255 at version 16 starts with "ff.10.".
    int n = snprintf(out, 32, "%" PRIx32 ".%" PRIx32 ".", i, ver);
    // The prefix is never cut: when --value-size is shorter than the prefix, the value comes out
    // longer than asked.
    int want = std::max(opt.value_size, n);
    // The start offset, 0 to 63, shifts the padding between neighbouring versions, so a stale
    // value tends to differ there as well as in the prefix. The offset plus the longest allowed
    // value stays inside value_pad.
    memcpy(out + n, value_pad + (i + ver) % 64, (size_t)(want - n));
    out[want] = '\0';
    return want;
}

// ---- connections ----

enum { IN_CAP = 4096, OUT_CAP = 1024, MAX_PIPELINE = 65536 };

enum error_kind { ERR_STATUS, ERR_VALUE, ERR_DESYNC, ERR_HANDSHAKE, ERR_KINDS };
static const char *error_names[ERR_KINDS] = {"wrong status", "wrong value", "protocol desync",
                                             "failed connect or handshake"};

// A pipelined request that has not had its reply yet.
struct inflight {
    uint64_t sent_at;
    uint32_t key;
    uint32_t new_ver;
    int op;
    message req;
};

// Where a --handshake cycle is.
enum cycle_phase { CYCLE_CONNECT, CYCLE_HANDSHAKE, CYCLE_EXCHANGE };

struct conn {
    int fd;
    SSL *ssl; // nullptr without --tls
    cycle_phase phase;
    uint32_t index;
    uint64_t rng;
    bool busy;     // a request is in flight
    bool broken;   // desynced or closed; no more requests
    int op;        // OP_GET, OP_PUT, OP_DEL
    uint32_t key;
    uint32_t new_ver; // version a PUT writes
    uint64_t sent_at;
    uint32_t preload_next; // next key of the preload sequence
    size_t out_len, out_off;
    size_t in_len;
    uint64_t done; // replies in the current timed run
    // --pipeline: requests in flight, ring[(ring_head + k) % opt.pipeline],
    // and the bytes of them the socket has not taken, queue[queue_off, queue_len).
    inflight *ring;
    unsigned ring_head, ring_len;
    char *queue;
    size_t queue_off, queue_len;
    bool want_out; // EPOLLOUT is on
    char out[OUT_CAP];
    char in[IN_CAP];
};

static std::vector<conn *> conns;
static std::vector<uint32_t> versions; // per key; only its owning connection touches it
// A key stored before this run (--preloaded) at a version it has not learnt yet.
static const uint32_t VER_UNKNOWN = UINT32_MAX;

// The owning thread writes hist and errors without locking, and run_phase reads them after joining
// it. The done counter is atomic because the progress display reads it while the load runs.
struct thread_stats {
    histogram hist;
    uint64_t errors[ERR_KINDS];
    std::atomic<uint64_t> done{0};
};

static uint64_t next_rand(conn *c)
{
    c->rng ^= c->rng << 13;
    c->rng ^= c->rng >> 7;
    c->rng ^= c->rng << 17;
    return c->rng;
}

static uint32_t owned_key_count(uint32_t space, uint32_t index)
{
    uint32_t n = (uint32_t)opt.connections;
    // Counts the keys index, index + n, index + 2n and so on below space. With 10 keys and 4
    // connections, index 1 owns (10 - 1 + 3) / 4 = 3 keys: 1, 5 and 9.
    return index < space ? (space - index + n - 1) / n : 0;
}

static void build(conn *c)
{
    // Turns the chosen op, key and version into the bytes of one request in c->out. The lengths
    // are kept because the memcached and Redis text forms announce the size of a value before its
    // bytes.
    char key[FIELD_SIZE] = {}, value[FIELD_SIZE] = {};
    int klen = key_text(c->key, key);
    int vlen = c->op == OP_PUT ? value_text(c->key, c->new_ver, value) : 0;
    switch (opt.proto) {
    case PROTO_KV:
    case PROTO_ECHO:
        build_request((message *)c->out, c->op, key, c->op == OP_PUT ? value : nullptr);
        c->out_len = MESSAGE_SIZE;
        break;
    case PROTO_MEMCACHED:
        if (c->op == OP_GET)
            c->out_len = (size_t)snprintf(c->out, OUT_CAP, "get %s\r\n", key);
        else if (c->op == OP_DEL)
            c->out_len = (size_t)snprintf(c->out, OUT_CAP, "delete %s\r\n", key);
        else
            c->out_len = (size_t)snprintf(c->out, OUT_CAP, "set %s 0 0 %d\r\n%s\r\n", key, vlen, value);
        break;
    case PROTO_REDIS:
        if (c->op == OP_GET)
            c->out_len = (size_t)snprintf(c->out, OUT_CAP, "*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n", klen, key);
        else if (c->op == OP_DEL)
            c->out_len = (size_t)snprintf(c->out, OUT_CAP, "*2\r\n$3\r\nDEL\r\n$%d\r\n%s\r\n", klen, key);
        else
            c->out_len = (size_t)snprintf(c->out, OUT_CAP, "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n",
                                          klen, key, vlen, value);
        break;
    }
    // Restarts sending at the first byte; without it send_some would resume at the previous
    // request's offset.
    c->out_off = 0;
}

// ---- TLS ----

static SSL_CTX *tls_ctx;

// The oldest error OpenSSL queued on this thread (the queue is emptied), or
// the system error when it queued none.
static std::string tls_error_text()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return errno != 0 ? strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// A session that failed mid-run: says why on stderr, the first few times
// only, as a whole run of them usually shares one cause.
static void tls_report(const char *what)
{
    static std::atomic<int> reported{0};
    std::string why = tls_error_text();
    if (reported.fetch_add(1) < 5)
        fprintf(stderr, "kvbench: TLS %s: %s\n", what, why.c_str());
}

// The client side every session shares; -1 after a line on stderr.
static int tls_setup()
{
    signal(SIGPIPE, SIG_IGN); // OpenSSL writes with write(), which would raise it on a closed peer
    tls_ctx = SSL_CTX_new(TLS_client_method());
    if (tls_ctx == nullptr || SSL_CTX_set_min_proto_version(tls_ctx, TLS1_2_VERSION) != 1) {
        fprintf(stderr, "kvbench: TLS: %s\n", tls_error_text().c_str());
        return -1;
    }
    if (opt.tls_groups != nullptr && SSL_CTX_set1_groups_list(tls_ctx, opt.tls_groups) != 1) {
        fprintf(stderr, "kvbench: unknown TLS groups %s: %s\n", opt.tls_groups, tls_error_text().c_str());
        return -1;
    }
    SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, nullptr);
    int ok = opt.tls_ca != nullptr ? SSL_CTX_load_verify_locations(tls_ctx, opt.tls_ca, nullptr)
                                   : SSL_CTX_set_default_verify_paths(tls_ctx);
    if (ok != 1) {
        fprintf(stderr, "kvbench: cannot read the CA file %s: %s\n", opt.tls_ca ? opt.tls_ca : "(system default)",
                tls_error_text().c_str());
        return -1;
    }
    if (opt.tls_cert != nullptr) {
        const char *key = opt.tls_key != nullptr ? opt.tls_key : opt.tls_cert;
        if (SSL_CTX_use_certificate_chain_file(tls_ctx, opt.tls_cert) != 1) {
            fprintf(stderr, "kvbench: cannot read the certificate %s: %s\n", opt.tls_cert, tls_error_text().c_str());
            return -1;
        }
        if (SSL_CTX_use_PrivateKey_file(tls_ctx, key, SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls_ctx) != 1) {
            fprintf(stderr, "kvbench: cannot use the key %s: %s\n", key, tls_error_text().c_str());
            return -1;
        }
    }
    // No session is ever resumed: every handshake is a full one.
    SSL_CTX_set_session_cache_mode(tls_ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(tls_ctx, SSL_OP_NO_TICKET);
    // Writes behave as send(): what fits is taken, and the rest is offered
    // again later from wherever the buffer then is.
    SSL_CTX_set_mode(tls_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return 0;
}

// A client session on the connected socket fd, not yet shaken hands.
static SSL *tls_new(int fd)
{
    SSL *s = SSL_new(tls_ctx);
    if (s == nullptr)
        return nullptr;
    SSL_set_fd(s, fd);
    SSL_set_connect_state(s);
    if (opt.tls_server_name != nullptr) {
        SSL_set_tlsext_host_name(s, opt.tls_server_name);
        SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(s, opt.tls_server_name);
    }
    return s;
}

// The result of a TLS read or write that did not succeed, as send() and
// recv() give theirs: 0 for an orderly close, -1 with errno EAGAIN when the
// session waits for the socket, -1 with the socket's errno when it failed,
// -1 with errno EPROTO when TLS itself did (the peer's alert among others).
static ssize_t tls_result(SSL *s, int r, const char *what)
{
    int e = SSL_get_error(s, r);
    switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default: {
        int sys = errno;
        tls_report(what);
        if (e != SSL_ERROR_SYSCALL)
            errno = EPROTO;
        else
            errno = sys != 0 ? sys : ECONNRESET; // 0: the peer closed without a close_notify
        return -1;
    }
    }
}

// send() and recv() on c, through its session when it has one.
static ssize_t conn_write(conn *c, const char *buf, size_t len)
{
    if (c->ssl == nullptr)
        return send(c->fd, buf, len, MSG_NOSIGNAL);
    size_t n;
    int r = SSL_write_ex(c->ssl, buf, len, &n);
    return r == 1 ? (ssize_t)n : tls_result(c->ssl, r, "write");
}

static ssize_t conn_read(conn *c, char *buf, size_t cap)
{
    if (c->ssl == nullptr)
        return recv(c->fd, buf, cap, 0);
    size_t n;
    int r = SSL_read_ex(c->ssl, buf, cap, &n);
    return r == 1 ? (ssize_t)n : tls_result(c->ssl, r, "read");
}

// Decrypted bytes the session holds that the socket will not signal again.
static bool conn_buffered(conn *c)
{
    return c->ssl != nullptr && SSL_pending(c->ssl) > 0;
}

// Sends buf[*off, len) as far as the connection takes it, advancing *off; -1
// when the connection is gone.
static int send_from(conn *c, const char *buf, size_t len, size_t *off)
{
    while (*off < len) {
        ssize_t n = conn_write(c, buf + *off, len - *off);
        if (n > 0)
            *off += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        else
            return -1;
    }
    return 0;
}

// Sends what the socket takes; -1 when the connection is gone.
static int send_some(conn *c)
{
    return send_from(c, c->out, c->out_len, &c->out_off);
}

// Result of parsing the bytes received so far.
enum { PARSE_MORE = 0, PARSE_DONE = 1, PARSE_DESYNC = -1 };

// Filled by one of the parsers and read by check_reply. val points into the connection's input
// buffer, so it must be used before the next request receives into it.
struct reply {
    bool found;      // GET: a value came back; DEL: something was deleted
    bool ok;         // the status is one the request may get
    const char *val; // GET hit: the value text
    size_t val_len;
    size_t used;     // bytes of in that the reply took
};

static const char *find_crlf(const char *p, size_t len)
{
    // Stopping one byte short keeps p[i + 1] in bounds; a lone carriage return at the end counts
    // as not found until its line feed arrives.
    for (size_t i = 0; i + 1 < len; i++)
        if (p[i] == '\r' && p[i + 1] == '\n')
            return p + i;
    return nullptr;
}

// The reply m to request q (kv or echo), whole.
static int parse_kv_reply(const message *m, const message *q, int op, reply *r)
{
    r->used = MESSAGE_SIZE;
    if (opt.proto == PROTO_ECHO) {
        if (memcmp(m, q, MESSAGE_SIZE) != 0)
            return PARSE_DESYNC;
        r->ok = true;
        r->found = op != OP_PUT; // the echo has no state: count every reply as expected
        return PARSE_DONE;
    }
    if (!field_equal(m->key, q->key))
        return PARSE_DESYNC; // the reply belongs to another request
    r->ok = m->status == STATUS_OK || (m->status == STATUS_NOT_FOUND && op != OP_PUT);
    r->found = m->status == STATUS_OK;
    r->val = m->value;
    r->val_len = (size_t)field_len(m->value);
    return PARSE_DONE;
}

static int parse_kv(conn *c, reply *r)
{
    if (c->in_len < MESSAGE_SIZE)
        return PARSE_MORE;
    return parse_kv_reply((const message *)c->in, (const message *)c->out, c->op, r);
}

// The reply to c's request (c->op on c->key) at the start of in[0, in_len).
static int parse_memcached(conn *c, const char *in, size_t in_len, reply *r)
{
    const char *end = find_crlf(in, in_len);
    if (end == nullptr)
        return in_len > 1024 ? PARSE_DESYNC : PARSE_MORE;
    std::string line(in, (size_t)(end - in));
    size_t head = line.size() + 2;
    r->ok = true;
    r->used = head;
    if (c->op == OP_GET) {
        if (line == "END") {
            r->found = false;
            return PARSE_DONE;
        }
        char key[FIELD_SIZE], want[40];
        unsigned flags;
        size_t bytes;
        if (line.compare(0, 6, "VALUE ") != 0 || sscanf(line.c_str(), "VALUE %255s %u %zu", key, &flags, &bytes) != 3) {
            r->ok = false;
            return line.compare(0, 12, "SERVER_ERROR") == 0 ? PARSE_DONE : PARSE_DESYNC;
        }
        key_text(c->key, want);
        if (strcmp(key, want) != 0)
            return PARSE_DESYNC;
        if (in_len < head + bytes + 7)
            return PARSE_MORE;
        if (memcmp(in + head + bytes, "\r\nEND\r\n", 7) != 0)
            return PARSE_DESYNC;
        r->found = true;
        r->val = in + head;
        r->val_len = bytes;
        r->used = head + bytes + 7;
        return PARSE_DONE;
    }
    if (c->op == OP_PUT) {
        r->ok = line == "STORED";
        return r->ok || line.find("ERROR") != std::string::npos ? PARSE_DONE : PARSE_DESYNC;
    }
    r->found = line == "DELETED";
    r->ok = r->found || line == "NOT_FOUND";
    return r->ok || line.find("ERROR") != std::string::npos ? PARSE_DONE : PARSE_DESYNC;
}

// The RESP reply at in[0, len) to a request of kind op.
static int parse_redis_at(const char *in, size_t len, int op, reply *r)
{
    const char *end = find_crlf(in, len);
    if (end == nullptr)
        return len > 1024 ? PARSE_DESYNC : PARSE_MORE;
    std::string line(in, (size_t)(end - in));
    size_t head = line.size() + 2;
    r->used = head;
    r->ok = true;
    if (!line.empty() && line[0] == '-') {
        r->ok = false; // an error reply
        return PARSE_DONE;
    }
    if (op == OP_GET) {
        if (line == "$-1") {
            r->found = false;
            return PARSE_DONE;
        }
        if (line.size() < 2 || line[0] != '$')
            return PARSE_DESYNC;
        size_t bytes = strtoul(line.c_str() + 1, nullptr, 10);
        if (len < head + bytes + 2)
            return PARSE_MORE;
        if (memcmp(in + head + bytes, "\r\n", 2) != 0)
            return PARSE_DESYNC;
        r->found = true;
        r->val = in + head;
        r->val_len = bytes;
        r->used = head + bytes + 2;
        return PARSE_DONE;
    }
    if (op == OP_PUT)
        return line == "+OK" ? PARSE_DONE : PARSE_DESYNC;
    if (line != ":1" && line != ":0")
        return PARSE_DESYNC;
    r->found = line == ":1";
    return PARSE_DONE;
}

static int parse_redis(conn *c, const char *in, size_t in_len, reply *r)
{
    return parse_redis_at(in, in_len, c->op, r);
}

// Picks the next request of the timed load (or of the preload when preloading).
static void next_request(conn *c, bool preloading)
{
    if (preloading) {
        c->op = OP_PUT;
        c->key = c->preload_next;
        c->preload_next += (uint32_t)opt.connections;
    } else {
        uint32_t owned = owned_key_count(opt.keys, c->index);
        c->key = c->index + (uint32_t)opt.connections * (uint32_t)(next_rand(c) % owned);
        int total = opt.mix[0] + opt.mix[1] + opt.mix[2];
        int pick = (int)(next_rand(c) % (uint64_t)total);
        c->op = pick < opt.mix[0] ? OP_GET : pick < opt.mix[0] + opt.mix[1] ? OP_PUT : OP_DEL;
    }
    c->new_ver = versions[c->key] + 1;
    if (c->new_ver == 0 || c->new_ver == VER_UNKNOWN)
        c->new_ver = 1; // after an unknown version, any known one will do
    build(c);
}

// Checks a whole reply against what the connection knows its key holds.
static void check_reply(conn *c, const reply *r, thread_stats *st)
{
    if (!r->ok) {
        st->errors[ERR_STATUS]++;
        return;
    }
    if (opt.proto == PROTO_ECHO)
        return;
    uint32_t ver = versions[c->key];
    switch (c->op) {
    case OP_PUT:
        versions[c->key] = c->new_ver;
        break;
    case OP_DEL:
        if (r->found != (ver != 0))
            st->errors[ERR_STATUS]++;
        versions[c->key] = 0;
        break;
    case OP_GET:
        if (r->found && ver == VER_UNKNOWN) {
            // Stored before this run: learn the version from the value, which
            // must be this key's value of that version.
            char head[32];
            size_t n = std::min(r->val_len, sizeof head - 1);
            memcpy(head, r->val, n);
            head[n] = '\0';
            unsigned key = 0, got = 0;
            if (sscanf(head, "%x.%x.", &key, &got) == 2 && key == c->key && got != 0 && got != VER_UNKNOWN)
                versions[c->key] = ver = got;
        }
        if (r->found != (ver != 0)) {
            st->errors[ERR_STATUS]++;
        } else if (r->found) {
            char want[FIELD_SIZE];
            int n = value_text(c->key, ver, want);
            if (r->val_len != (size_t)n || memcmp(r->val, want, (size_t)n) != 0)
                st->errors[ERR_VALUE]++;
        }
        break;
    }
}

static std::atomic<bool> stop_flag;

// Once the run is over, replies still on their way get 2 s to arrive; true
// when they have had them (*deadline: 0 until the run is over).
static bool drain_over(uint64_t *deadline)
{
    if (*deadline == 0 && stop_flag.load(std::memory_order_relaxed))
        *deadline = now_ns() + 2000000000ull;
    return *deadline != 0 && now_ns() > *deadline;
}

// Serves the connections i with i % threads == t until the stop flag is set
// (timed load) or every connection has sent its preload keys; then waits up
// to two seconds for the replies in flight.
static void load_thread(int t, bool preloading, thread_stats *st)
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<conn *> mine;
    for (size_t i = (size_t)t; i < conns.size(); i += (size_t)opt.threads)
        if (!conns[i]->broken)
            mine.push_back(conns[i]);
    auto can_start = [&](conn *c) {
        if (c->broken)
            return false;
        if (stop_flag.load(std::memory_order_relaxed))
            return false;
        return !preloading || c->preload_next < opt.preload;
    };
    auto fail = [&](conn *c) {
        st->errors[ERR_DESYNC]++;
        c->broken = true;
        c->busy = false;
        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    };
    auto start_request = [&](conn *c) {
        next_request(c, preloading);
        c->busy = true;
        c->in_len = 0;
        c->sent_at = now_ns();
        if (send_some(c) < 0)
            fail(c);
    };
    int busy = 0;
    for (conn *c : mine) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
        if (can_start(c)) {
            start_request(c);
            busy += c->busy;
        }
    }
    // Takes what has arrived on a busy c; false when nothing more can be read now.
    auto serve = [&](conn *c) {
        if (c->out_off < c->out_len && send_some(c) < 0) {
            fail(c);
            busy--;
            return false;
        }
        ssize_t got = conn_read(c, c->in + c->in_len, IN_CAP - c->in_len);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return false;
        if (got <= 0) {
            fail(c);
            busy--;
            return false;
        }
        c->in_len += (size_t)got;
        reply r{};
        int p = opt.proto == PROTO_MEMCACHED ? parse_memcached(c, c->in, c->in_len, &r)
                : opt.proto == PROTO_REDIS   ? parse_redis(c, c->in, c->in_len, &r)
                                             : parse_kv(c, &r);
        if (p == PARSE_MORE)
            return true;
        if (p == PARSE_DESYNC || r.used != c->in_len || c->out_off < c->out_len) {
            fail(c); // garbled, or more bytes than one reply: the stream is lost
            busy--;
            return false;
        }
        hist_add(&st->hist, now_ns() - c->sent_at);
        check_reply(c, &r, st);
        st->done.fetch_add(1, std::memory_order_relaxed);
        c->done++;
        c->busy = false;
        busy--;
        if (can_start(c)) {
            start_request(c);
            busy += c->busy;
        }
        return true;
    };
    uint64_t drain_deadline = 0;
    epoll_event events[64];
    while (busy > 0) {
        if (drain_over(&drain_deadline))
            break;
        int n = epoll_wait(epfd, events, 64, 50);
        for (int i = 0; i < n; i++) {
            conn *c = (conn *)events[i].data.ptr;
            // A TLS session may hold decrypted bytes the socket will not signal again.
            while (c->busy && serve(c) && conn_buffered(c)) {
            }
        }
        // Connections with a request only partly sent wait for the socket to drain.
        for (conn *c : mine)
            if (c->busy && c->out_off < c->out_len && send_some(c) < 0) {
                fail(c);
                busy--;
            }
    }
    for (conn *c : mine) {
        if (c->busy) { // no reply within the drain time: the stream is unusable
            st->errors[ERR_DESYNC]++;
            c->broken = true;
        }
        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    }
    close(epfd);
}

// Sends what the socket takes of c's queued requests; -1 when it is gone.
static int send_queue(conn *c)
{
    if (send_from(c, c->queue, c->queue_len, &c->queue_off) < 0)
        return -1;
    if (c->queue_off < c->queue_len)
        return 0;
    c->queue_off = c->queue_len = 0;
    return 0;
}

// Queues one more request on c, behind those in flight. A request is at most
// MESSAGE_SIZE bytes in every protocol that pipelines.
static void queue_request(conn *c, bool preloading)
{
    next_request(c, preloading);
    if (c->queue_off > 0 && c->queue_len + c->out_len > (size_t)opt.pipeline * OUT_CAP) {
        memmove(c->queue, c->queue + c->queue_off, c->queue_len - c->queue_off);
        c->queue_len -= c->queue_off;
        c->queue_off = 0;
    }
    memcpy(c->queue + c->queue_len, c->out, c->out_len);
    c->queue_len += c->out_len;
    inflight &e = c->ring[(c->ring_head + c->ring_len) % (unsigned)opt.pipeline];
    e.sent_at = now_ns();
    e.key = c->key;
    e.new_ver = c->new_ver;
    e.op = c->op;
    memcpy(&e.req, c->out, MESSAGE_SIZE);
    c->ring_len++;
}

// The load with --pipeline: keeps opt.pipeline requests in flight on each of
// the connections i with i % threads == t until the stop flag is set (or,
// preloading, until each has sent its keys), then waits up to two seconds for
// the replies in flight. Replies come back in request order, so each is
// checked against the oldest request in flight.
static void pipeline_thread(int t, bool preloading, thread_stats *st)
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<conn *> mine;
    for (size_t i = (size_t)t; i < conns.size(); i += (size_t)opt.threads)
        if (!conns[i]->broken)
            mine.push_back(conns[i]);
    int64_t in_flight = 0;
    auto more = [&](const conn *c) { return !preloading || c->preload_next < opt.preload; };
    auto fail = [&](conn *c) {
        st->errors[ERR_DESYNC]++;
        c->broken = true;
        in_flight -= c->ring_len;
        c->ring_len = 0;
        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    };
    // Sends, then asks for EPOLLOUT exactly while requests are left unsent.
    auto push = [&](conn *c) {
        if (send_queue(c) < 0) {
            fail(c);
            return;
        }
        bool want = c->queue_off < c->queue_len;
        if (want != c->want_out) {
            epoll_event ev{};
            ev.events = want ? EPOLLIN | EPOLLOUT : (uint32_t)EPOLLIN;
            ev.data.ptr = c;
            epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
            c->want_out = want;
        }
    };
    for (conn *c : mine) {
        if (c->ring == nullptr) {
            c->ring = (inflight *)calloc((size_t)opt.pipeline, sizeof(inflight));
            c->queue = (char *)malloc((size_t)opt.pipeline * OUT_CAP);
        }
        c->ring_head = c->ring_len = 0;
        c->queue_off = c->queue_len = 0;
        c->in_len = 0;
        c->want_out = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
        while (c->ring_len < (unsigned)opt.pipeline && more(c)) {
            queue_request(c, preloading);
            in_flight++;
        }
        push(c);
    }
    uint64_t drain_deadline = 0;
    epoll_event events[64];
    while (in_flight > 0) {
        bool stopping = stop_flag.load(std::memory_order_relaxed);
        if (drain_over(&drain_deadline))
            break;
        int n = epoll_wait(epfd, events, 64, 50);
        for (int i = 0; i < n; i++) {
            conn *c = (conn *)events[i].data.ptr;
            if (c->broken)
                continue;
            // A TLS session may hold more decrypted replies than c->in takes,
            // which the socket will not signal again.
            for (bool readable = events[i].events & EPOLLIN; readable && !c->broken; readable = conn_buffered(c)) {
                ssize_t got = conn_read(c, c->in + c->in_len, IN_CAP - c->in_len);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    fail(c);
                    break;
                }
                if (got > 0)
                    c->in_len += (size_t)got;
                size_t used = 0;
                uint64_t now = now_ns();
                while (c->in_len > used && !c->broken) {
                    if (c->ring_len == 0) {
                        fail(c); // a reply nobody asked for
                        break;
                    }
                    inflight &e = c->ring[c->ring_head];
                    c->op = e.op;
                    c->key = e.key;
                    c->new_ver = e.new_ver;
                    const char *in = c->in + used;
                    size_t len = c->in_len - used;
                    reply r{};
                    int p = opt.proto == PROTO_MEMCACHED ? parse_memcached(c, in, len, &r)
                            : opt.proto == PROTO_REDIS   ? parse_redis(c, in, len, &r)
                            : len < MESSAGE_SIZE         ? PARSE_MORE
                                                         : parse_kv_reply((const message *)in, &e.req, e.op, &r);
                    if (p == PARSE_MORE)
                        break;
                    if (p != PARSE_DONE) {
                        fail(c);
                        break;
                    }
                    used += r.used;
                    hist_add(&st->hist, now - e.sent_at);
                    check_reply(c, &r, st);
                    st->done.fetch_add(1, std::memory_order_relaxed);
                    c->done++;
                    c->ring_head = (c->ring_head + 1) % (unsigned)opt.pipeline;
                    c->ring_len--;
                    in_flight--;
                    if (!stopping && more(c)) {
                        queue_request(c, preloading);
                        in_flight++;
                    }
                }
                if (c->broken)
                    break;
                memmove(c->in, c->in + used, c->in_len - used);
                c->in_len -= used;
            }
            if (!c->broken)
                push(c);
        }
    }
    for (conn *c : mine) {
        if (!c->broken && c->ring_len > 0) { // no reply within the drain time: the stream is unusable
            st->errors[ERR_DESYNC]++;
            c->broken = true;
        }
        if (!c->broken)
            epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    }
    close(epfd);
}

// Ends c's session and connection: a close_notify, not waited for, when the
// session is sound; nothing more when it broke.
static void close_session(conn *c, bool sound)
{
    if (c->ssl != nullptr) {
        if (sound && SSL_shutdown(c->ssl) < 0)
            ERR_clear_error(); // the peer may have gone already; its reply was all we needed
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

// A non-blocking TCP connection to 127.0.0.1 at opt.port, maybe still
// connecting; -1 when the socket cannot even be made.
static int connect_start()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)opt.port);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// --handshake: each of the connections i with i % threads == t in a loop of
// connect, full TLS handshake, one request of the mix and its reply, and
// close, until the stop flag is set; then waits up to two seconds for the
// cycles under way. A cycle's latency runs from its connect to its reply. A
// connection whose connect or handshake fails, or whose reply is wrong,
// stops there.
static void handshake_thread(int t, thread_stats *st)
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<conn *> mine;
    for (size_t i = (size_t)t; i < conns.size(); i += (size_t)opt.threads)
        if (!conns[i]->broken)
            mine.push_back(conns[i]);
    int busy = 0; // cycles under way
    auto watch = [&](conn *c, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = c;
        epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
    };
    auto fail = [&](conn *c, error_kind kind) {
        st->errors[kind]++;
        c->broken = true;
        c->busy = false;
        busy--;
        epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
        close_session(c, false);
    };
    auto begin = [&](conn *c) {
        c->sent_at = now_ns();
        c->fd = connect_start();
        if (c->fd < 0) {
            if (!c->broken)
                fprintf(stderr, "kvbench: cannot connect to 127.0.0.1:%d: %s\n", opt.port, strerror(errno));
            st->errors[ERR_HANDSHAKE]++;
            c->broken = true;
            return;
        }
        c->busy = true;
        busy++;
        c->phase = CYCLE_CONNECT;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = c;
        epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
    };
    // Moves c's cycle on as far as its socket lets it.
    auto step = [&](conn *c) {
        if (c->phase == CYCLE_CONNECT) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                fprintf(stderr, "kvbench: cannot connect to 127.0.0.1:%d: %s\n", opt.port, strerror(err));
                fail(c, ERR_HANDSHAKE);
                return;
            }
            c->ssl = tls_new(c->fd);
            if (c->ssl == nullptr) {
                tls_report("session");
                fail(c, ERR_HANDSHAKE);
                return;
            }
            c->phase = CYCLE_HANDSHAKE;
        }
        if (c->phase == CYCLE_HANDSHAKE) {
            int r = SSL_do_handshake(c->ssl);
            if (r != 1) {
                int e = SSL_get_error(c->ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    watch(c, e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
                    return;
                }
                tls_report("handshake");
                fail(c, ERR_HANDSHAKE);
                return;
            }
            if (SSL_session_reused(c->ssl)) { // not the full handshake this mode measures
                fprintf(stderr, "kvbench: the server resumed a TLS session\n");
                fail(c, ERR_HANDSHAKE);
                return;
            }
            next_request(c, false);
            c->in_len = 0;
            c->phase = CYCLE_EXCHANGE;
        }
        if (c->out_off < c->out_len && send_some(c) < 0) {
            fail(c, ERR_DESYNC);
            return;
        }
        if (c->out_off < c->out_len) {
            watch(c, EPOLLOUT);
            return;
        }
        for (;;) {
            ssize_t got = conn_read(c, c->in + c->in_len, IN_CAP - c->in_len);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch(c, EPOLLIN);
                return;
            }
            if (got <= 0) {
                // Under TLS 1.3 the client's side of the handshake ends before
                // the server has checked the certificate: its refusal is an
                // alert at the first read.
                fail(c, got < 0 && errno == EPROTO && c->in_len == 0 ? ERR_HANDSHAKE : ERR_DESYNC);
                return;
            }
            c->in_len += (size_t)got;
            reply r{};
            int p = opt.proto == PROTO_MEMCACHED ? parse_memcached(c, c->in, c->in_len, &r)
                    : opt.proto == PROTO_REDIS   ? parse_redis(c, c->in, c->in_len, &r)
                                                 : parse_kv(c, &r);
            if (p == PARSE_MORE)
                continue;
            if (p == PARSE_DESYNC || r.used != c->in_len) {
                fail(c, ERR_DESYNC);
                return;
            }
            hist_add(&st->hist, now_ns() - c->sent_at);
            check_reply(c, &r, st);
            st->done.fetch_add(1, std::memory_order_relaxed);
            c->done++;
            epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
            close_session(c, true);
            c->busy = false;
            busy--;
            return;
        }
    };
    for (conn *c : mine)
        begin(c);
    uint64_t drain_deadline = 0;
    epoll_event events[64];
    while (busy > 0) {
        bool stopping = stop_flag.load(std::memory_order_relaxed);
        if (drain_over(&drain_deadline))
            break;
        int n = epoll_wait(epfd, events, 64, 50);
        for (int i = 0; i < n; i++) {
            conn *c = (conn *)events[i].data.ptr;
            if (!c->busy)
                continue;
            step(c);
            if (!c->busy && !c->broken && !stopping)
                begin(c);
        }
    }
    for (conn *c : mine)
        if (c->busy) { // no reply within the drain time
            st->errors[ERR_DESYNC]++;
            c->broken = true;
            epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
            close_session(c, false);
        }
    close(epfd);
}

struct run_result {
    double ops_per_s;
    double p50_us, p99_us, p999_us, max_us;
    uint64_t ops;
    uint64_t conn_min, conn_max; // replies of the least- and most-served connection
    double least_share;          // conn_min over the mean per connection
    uint64_t errors[ERR_KINDS];
};

static bool stdout_is_tty;

static run_result run_phase(bool preloading, const char *name)
{
    std::vector<thread_stats> stats((size_t)opt.threads);
    for (thread_stats &s : stats) {
        memset(&s.hist, 0, sizeof s.hist);
        memset(s.errors, 0, sizeof s.errors);
    }
    stop_flag = false;
    std::atomic<int> running{opt.threads};
    std::vector<std::thread> threads;
    for (conn *c : conns)
        c->done = 0;
    uint64_t start = now_ns();
    for (int t = 0; t < opt.threads; t++)
        threads.emplace_back([&, t] {
            if (!preloading && opt.handshake)
                handshake_thread(t, &stats[(size_t)t]);
            else if (opt.pipeline > 1)
                pipeline_thread(t, preloading, &stats[(size_t)t]);
            else
                load_thread(t, preloading, &stats[(size_t)t]);
            running.fetch_sub(1);
        });
    uint64_t last_done = 0, last_tick = start, last_note = start;
    uint64_t stop_at = start + (uint64_t)((preloading ? opt.preload_limit : opt.duration) * 1e9);
    while (running.load() > 0) {
        usleep(10000);
        uint64_t now = now_ns();
        if (now >= stop_at)
            stop_flag = true;
        if (now - last_tick >= 1000000000ull) {
            uint64_t done = 0;
            for (thread_stats &s : stats)
                done += s.done.load(std::memory_order_relaxed);
            if (stdout_is_tty) {
                printf("  %s %5.1f s: %9.0f ops/s, %" PRIu64 " ops\n", name, (double)(now - start) / 1e9,
                       (double)(done - last_done) * 1e9 / (double)(now - last_tick), done);
                fflush(stdout);
            }
            last_done = done;
            last_tick = now;
            if (preloading && now - last_note >= 10000000000ull) {
                fprintf(stderr, "kvbench: preload %" PRIu64 " of %" PRIu32 " keys, %.0f s\n", done, opt.preload,
                        (double)(now - start) / 1e9);
                last_note = now;
            }
        }
    }
    for (std::thread &th : threads)
        th.join();
    // Throughput counts the load until the stop, not the drain after it.
    uint64_t elapsed = std::min(now_ns(), stop_at) - start;
    histogram all{};
    run_result r{};
    for (thread_stats &s : stats) {
        hist_merge(&all, &s.hist);
        for (int k = 0; k < ERR_KINDS; k++)
            r.errors[k] += s.errors[k];
    }
    r.ops = all.total;
    r.ops_per_s = (double)all.total * 1e9 / (double)std::max<uint64_t>(elapsed, 1);
    r.p50_us = (double)hist_percentile(&all, 50) / 1e3;
    r.p99_us = (double)hist_percentile(&all, 99) / 1e3;
    r.p999_us = (double)hist_percentile(&all, 99.9) / 1e3;
    r.max_us = (double)all.max / 1e3;
    uint64_t sum = 0;
    r.conn_min = UINT64_MAX;
    for (const conn *c : conns) {
        sum += c->done;
        r.conn_min = std::min(r.conn_min, c->done);
        r.conn_max = std::max(r.conn_max, c->done);
    }
    double mean = (double)sum / (double)std::max<size_t>(conns.size(), 1);
    r.least_share = mean > 0 ? (double)r.conn_min / mean : 0;
    return r;
}

static uint64_t error_total(const run_result &r)
{
    uint64_t total = 0;
    for (int k = 0; k < ERR_KINDS; k++)
        total += r.errors[k];
    return total;
}

static void print_result(const char *label, const run_result &r)
{
    printf("%s ops=%" PRIu64 " ops_per_s=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f errors=%" PRIu64
           " conn_min=%" PRIu64 " conn_max=%" PRIu64 " least_share=%.3f\n",
           label, r.ops, r.ops_per_s, r.p50_us, r.p99_us, r.p999_us, r.max_us, error_total(r), r.conn_min,
           r.conn_max, r.least_share);
    fflush(stdout);
}

// Opens the connections, each with its TLS session set up under --tls. With
// --handshake only the preload uses them (the timed load makes its own), so
// without a preload they stay closed.
static int open_connections()
{
    bool connect = !opt.handshake || opt.preload > 0;
    for (int i = 0; i < opt.connections; i++) {
        int fd = -1;
        SSL *ssl = nullptr;
        if (connect) {
            fd = kv_connect("127.0.0.1", opt.port);
            if (fd < 0) {
                fprintf(stderr, "kvbench: cannot connect to 127.0.0.1:%d\n", opt.port);
                return -1;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (opt.tls) { // the handshake on the blocking socket, before any clock runs
                ssl = tls_new(fd);
                if (ssl == nullptr || SSL_connect(ssl) != 1) {
                    fprintf(stderr, "kvbench: TLS handshake with 127.0.0.1:%d failed: %s\n", opt.port,
                            tls_error_text().c_str());
                    if (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK)
                        fprintf(stderr, "kvbench: the server's certificate: %s\n",
                                X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
                    return -1;
                }
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        conn *c = (conn *)calloc(1, sizeof(conn));
        c->fd = fd;
        c->ssl = ssl;
        c->index = (uint32_t)i;
        c->rng = 0x9E3779B97F4A7C15ull * (uint64_t)(i + 1);
        c->preload_next = (uint32_t)i;
        conns.push_back(c);
    }
    return 0;
}

static int print_free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, which asks the kernel to choose a free one; getsockname then reads back
    // its choice.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || getsockname(fd, (sockaddr *)&addr, &len) != 0) {
        perror("kvbench: free port");
        return 1;
    }
    printf("%d\n", ntohs(addr.sin_port));
    close(fd);
    return 0;
}

static void usage()
{
    fprintf(stderr,
            "usage: kvbench [--threads N] [--connections N] [--duration S] [--keys N] [--value-size N]\n"
            "               [--mix GET:PUT:DEL] [--preload N] [--runs N] [--port N]\n"
            "               [--protocol kv|echo|memcached|redis] [--preload-limit S] [--pipeline N]\n"
            "               [--per-connection] [--preloaded N] [--free-port] [--tls] [--tls-ca FILE]\n"
            "               [--tls-cert FILE] [--tls-key FILE] [--tls-server-name NAME] [--tls-groups LIST]\n"
            "               [--handshake]\n");
}

static int parse_options(int argc, char **argv)
{
    static const option long_opts[] = {
        {"threads", required_argument, nullptr, 't'},  {"connections", required_argument, nullptr, 'c'},
        {"duration", required_argument, nullptr, 'd'}, {"keys", required_argument, nullptr, 'k'},
        {"value-size", required_argument, nullptr, 'v'}, {"mix", required_argument, nullptr, 'm'},
        {"preload", required_argument, nullptr, 'l'},  {"runs", required_argument, nullptr, 'r'},
        {"port", required_argument, nullptr, 'p'},     {"protocol", required_argument, nullptr, 'P'},
        {"free-port", no_argument, nullptr, 'F'},      {"preload-limit", required_argument, nullptr, 'L'},
        {"pipeline", required_argument, nullptr, 'D'},  {"per-connection", no_argument, nullptr, 'C'},
        {"tls", no_argument, nullptr, 'T'},            {"tls-ca", required_argument, nullptr, 'A'},
        {"tls-cert", required_argument, nullptr, 'E'}, {"tls-key", required_argument, nullptr, 'K'},
        {"tls-server-name", required_argument, nullptr, 'N'}, {"handshake", no_argument, nullptr, 'H'},
        {"tls-groups", required_argument, nullptr, 'G'},
        {"preloaded", required_argument, nullptr, 'U'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    int ch;
    while ((ch = getopt_long(argc, argv, "t:c:d:k:v:m:l:L:r:p:P:D:h", long_opts, nullptr)) != -1) {
        switch (ch) {
        case 't': opt.threads = atoi(optarg); break;
        case 'c': opt.connections = atoi(optarg); break;
        case 'd': opt.duration = atof(optarg); break;
        case 'k': opt.keys = (uint32_t)strtoul(optarg, nullptr, 10); break;
        case 'v': opt.value_size = atoi(optarg); break;
        case 'm':
            if (sscanf(optarg, "%d:%d:%d", &opt.mix[0], &opt.mix[1], &opt.mix[2]) < 2)
                return -1;
            break;
        case 'l': opt.preload = (uint32_t)strtoul(optarg, nullptr, 10); break;
        case 'L': opt.preload_limit = atof(optarg); break;
        case 'r': opt.runs = atoi(optarg); break;
        case 'D': opt.pipeline = atoi(optarg); break;
        case 'C': opt.per_connection = true; break;
        case 'T': opt.tls = true; break;
        case 'A': opt.tls_ca = optarg; break;
        case 'E': opt.tls_cert = optarg; break;
        case 'K': opt.tls_key = optarg; break;
        case 'N': opt.tls_server_name = optarg; break;
        case 'H': opt.handshake = true; break;
        case 'G': opt.tls_groups = optarg; break;
        case 'U': opt.preloaded = (uint32_t)strtoul(optarg, nullptr, 10); break;
        case 'p': opt.port = atoi(optarg); break;
        case 'P':
            if (strcmp(optarg, "kv") == 0)
                opt.proto = PROTO_KV;
            else if (strcmp(optarg, "echo") == 0)
                opt.proto = PROTO_ECHO;
            else if (strcmp(optarg, "memcached") == 0)
                opt.proto = PROTO_MEMCACHED;
            else if (strcmp(optarg, "redis") == 0)
                opt.proto = PROTO_REDIS;
            else
                return -1;
            break;
        case 'F': exit(print_free_port());
        default: return -1;
        }
    }
    if (opt.threads < 1 || opt.connections < opt.threads || opt.duration <= 0 || opt.keys < 1 ||
        opt.value_size < 1 || opt.value_size > FIELD_SIZE - 1 || opt.runs < 1 || opt.mix[0] < 0 ||
        opt.mix[1] < 0 || opt.mix[2] < 0 || opt.mix[0] + opt.mix[1] + opt.mix[2] == 0 || optind != argc ||
        opt.pipeline < 1 || opt.pipeline > MAX_PIPELINE)
        return -1;
    // The TLS options mean nothing without --tls; a handshake cycle has one request.
    if (!opt.tls &&
        (opt.tls_ca || opt.tls_cert || opt.tls_key || opt.tls_server_name || opt.tls_groups || opt.handshake))
        return -1;
    if ((opt.tls_key && !opt.tls_cert) || (opt.handshake && opt.pipeline > 1))
        return -1;
    if ((uint32_t)opt.connections > opt.keys)
        opt.connections = (int)opt.keys; // every connection needs a key of its own
    opt.preload = std::min(opt.preload, opt.keys);
    opt.preloaded = std::min(opt.preloaded, opt.keys);
    return 0;
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty, which --runs
// of at least 1 ensures; an even count averages the middle two, so 1, 2, 3, 4 gives 2.5.
static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (parse_options(argc, argv) < 0) {
        usage();
        return 2;
    }
    if (opt.port < 0) {
        if (read_config(&settings) < 0) {
            printf("Invalid config file!\n");
            return 2;
        }
        opt.port = settings.listening_port & 0xffff;
    }
    settings.listening_port = opt.port; // open_connections connects here
    stdout_is_tty = isatty(STDOUT_FILENO);
    gen_random(value_pad, (int)sizeof value_pad - 1);
    versions.assign(opt.keys, 0);
    if (opt.tls && tls_setup() < 0)
        return 2;
    std::fill(versions.begin(), versions.begin() + opt.preloaded, VER_UNKNOWN);
    if (open_connections() < 0)
        return 2;

    static const char *proto_names[] = {"kv", "echo", "memcached", "redis"};
    std::string tls;
    if (opt.handshake)
        tls = ", TLS handshakes";
    if (!conns.empty() && conns[0]->ssl != nullptr) {
        SSL *s = conns[0]->ssl;
        int group = SSL_get_negotiated_group(s);
        const char *group_name = group & TLSEXT_nid_unknown ? nullptr : OBJ_nid2sn(group);
        tls += std::string(opt.handshake ? " (preload: " : ", ") + SSL_get_version(s) + " " + SSL_get_cipher_name(s) +
               " " + (group_name != nullptr ? group_name : "?") + (opt.handshake ? ")" : "");
    }
    printf("kvbench: %s on port %d, %d threads, %d connections, %" PRIu32 " keys, mix %d:%d:%d, value %d B,"
           " pipeline %d%s\n",
           proto_names[opt.proto], opt.port, opt.threads, opt.connections, opt.keys, opt.mix[0], opt.mix[1],
           opt.mix[2], opt.value_size, opt.pipeline, tls.c_str());
    uint64_t errors[ERR_KINDS] = {};
    bool preload_short = false;
    if (opt.preload > 0) {
        uint64_t t0 = now_ns();
        run_result r = run_phase(true, "preload");
        for (int k = 0; k < ERR_KINDS; k++)
            errors[k] += r.errors[k];
        printf("preload: %" PRIu64 " keys in %.2f s (%.0f puts/s), errors=%" PRIu64 "\n", r.ops,
               (double)(now_ns() - t0) / 1e9, r.ops_per_s, error_total(r));
        if (r.ops < opt.preload) {
            printf("PRELOAD INCOMPLETE: %" PRIu64 " of %" PRIu32 " keys within %.0f s\n", r.ops, opt.preload,
                   opt.preload_limit);
            preload_short = true;
        }
        if (opt.handshake) // the timed load makes connections of its own
            for (conn *c : conns)
                close_session(c, !c->broken);
    }
    std::vector<double> ops, p50, p99, p999, mx, share, cmin, cmax;
    for (int i = 0; i < opt.runs; i++) {
        run_result r = run_phase(false, "load");
        char label[32];
        snprintf(label, sizeof label, "run %d:", i + 1);
        print_result(label, r);
        if (opt.per_connection) {
            printf("run %d replies per connection:", i + 1);
            for (const conn *c : conns)
                printf(" %" PRIu64, c->done);
            printf("\n");
        }
        for (int k = 0; k < ERR_KINDS; k++)
            errors[k] += r.errors[k];
        ops.push_back(r.ops_per_s);
        p50.push_back(r.p50_us);
        p99.push_back(r.p99_us);
        p999.push_back(r.p999_us);
        mx.push_back(r.max_us);
        share.push_back(r.least_share);
        cmin.push_back((double)r.conn_min);
        cmax.push_back((double)r.conn_max);
    }
    run_result m{};
    m.ops_per_s = median(ops);
    m.ops = (uint64_t)(m.ops_per_s * opt.duration);
    m.p50_us = median(p50);
    m.p99_us = median(p99);
    m.p999_us = median(p999);
    m.max_us = median(mx);
    m.least_share = median(share);
    m.conn_min = (uint64_t)median(cmin);
    m.conn_max = (uint64_t)median(cmax);
    for (int k = 0; k < ERR_KINDS; k++)
        m.errors[k] = errors[k];
    print_result(preload_short ? "RESULT partial-preload" : "RESULT", m);
    if (error_total(m) > 0) {
        fprintf(stderr, "\n!!!!!!!! kvbench: %" PRIu64 " ERRORS:", error_total(m));
        for (int k = 0; k < ERR_KINDS; k++)
            fprintf(stderr, " %s %" PRIu64 ";", error_names[k], m.errors[k]);
        fprintf(stderr, " the figures above are not valid !!!!!!!!\n\n");
        printf("ERRORS: %" PRIu64 "\n", error_total(m));
        return 1;
    }
    return 0;
}
