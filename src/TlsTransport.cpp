// One TLS connection's session; see TlsTransport.h.
#include "TlsTransport.h"

#include "Dispatch.h"
#include "KVStats.h"
#include "TlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <sys/epoll.h>
#include <unistd.h>

struct tls_session {
    SSL *ssl;
    int fd;
    bool established;
    bool read_wants_write; // the last read asked to write (a peer's key update)
    bool read_full;        // the last read filled its buffer with records still buffered
    bool notified;         // close_notify sent
    // The end of the stream (1) or a failure (2) that a read met behind the
    // plaintext it returned: shown by the next read. Nothing is left on the
    // socket to wake the connection for it.
    int ended;
    uint32_t wants;
    bool at_end;    // the last read from fd found the end of the stream
    uint64_t read;  // ciphertext bytes read from fd
    uint64_t limit; // read nothing past this position
    uint64_t budget_end; // nor, within one tls_read, past this one
    // The worker's handshakes, oldest first, while !established.
    void *owner;
    int64_t deadline;
    bool listed;
    tls_session *prev, *next;
};

namespace {

enum {
    // Ciphertext one tls_read takes at most: a record of the largest size
    // and then some. Records without plaintext (key updates) give a read no
    // other end: a client that kept sending them would hold its worker.
    READ_BUDGET = 32 * 1024,
};

BIO_METHOD *reader;
int64_t handshake_ns;
std::atomic<uint64_t> ktls_send, ktls_recv;

thread_local tls_session *oldest, *newest;

void unlist(tls_session *t)
{
    if (!t->listed)
        return;
    (t->prev ? t->prev->next : oldest) = t->next;
    (t->next ? t->next->prev : newest) = t->prev;
    t->listed = false;
}

int64_t clock_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Reads from the session's socket, never past its limit or the read's
// budget; counts what it read.
int reader_read(BIO *b, char *buf, int len)
{
    tls_session *t = (tls_session *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    uint64_t left = (t->limit < t->budget_end ? t->limit : t->budget_end) - t->read;
    size_t want = len > 0 ? (size_t)len : 0;
    if (want > left)
        want = (size_t)left;
    if (want == 0) {
        BIO_set_retry_read(b); // nothing more arrives for OpenSSL: the next wake-up reads on
        return -1;
    }
    ssize_t n;
    do
        n = read(t->fd, buf, want);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        t->read += (uint64_t)n;
        return (int)n;
    }
    t->at_end = n == 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(b);
    return (int)n;
}

// OpenSSL asks BIO_CTRL_EOF when a read returned 0: without a yes, a peer
// that ends its stream without close_notify is a failure, not the end.
long reader_ctrl(BIO *b, int cmd, long, void *)
{
    if (cmd == BIO_CTRL_EOF)
        return ((tls_session *)BIO_get_data(b))->at_end ? 1 : 0;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

void count_failure(int reason)
{
    if (my_stats != nullptr)
        stats_add(my_stats->tls_failures[reason]);
}

// Why a handshake failed, from the first error OpenSSL queued and the
// verification's result.
int failure_reason(const tls_session *t, int ssl_error)
{
    unsigned long e = ERR_peek_error();
    if (ssl_error != SSL_ERROR_SSL || ERR_GET_LIB(e) != ERR_LIB_SSL)
        return STATS_TLS_OTHER; // the peer hung up, a system error
    switch (ERR_GET_REASON(e)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return STATS_TLS_NO_CERTIFICATE;
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        switch (SSL_get_verify_result(t->ssl)) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return STATS_TLS_EXPIRED;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return STATS_TLS_UNKNOWN_CA;
        default:
            return STATS_TLS_OTHER;
        }
    case SSL_R_BAD_SIGNATURE: // a certificate whose key did not make the signature
        return STATS_TLS_OTHER;
    default:
        return STATS_TLS_PROTOCOL; // not TLS, or no version, cipher or message in common
    }
}

} // namespace

void tls_transport_init(int handshake_timeout_ms)
{
    handshake_ns = (int64_t)handshake_timeout_ms * 1000000;
    reader = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kvstore limited reader");
    if (reader == nullptr || BIO_meth_set_read(reader, reader_read) != 1 ||
        BIO_meth_set_ctrl(reader, reader_ctrl) != 1)
        abort(); // out of memory before the first thread starts
}

tls_session *tls_open(int fd, void *owner)
{
    tls_session *t = (tls_session *)calloc(1, sizeof *t);
    if (t == nullptr)
        return nullptr;
    SSL_CTX *ctx = tls_context_take();
    t->ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx); // the session holds its own reference
    BIO *in = t->ssl != nullptr ? BIO_new(reader) : nullptr;
    BIO *out = in != nullptr ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    if (out == nullptr) {
        BIO_free(in);
        SSL_free(t->ssl);
        free(t);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(in, t);
    BIO_set_init(in, 1);
    SSL_set_bio(t->ssl, in, out);
    // A read takes whatever has arrived, not a record header then its body:
    // one read a request, as on the plain port (the reader still stops at the
    // stop's limit).
    SSL_set_read_ahead(t->ssl, 1);
    SSL_set_accept_state(t->ssl);
    t->fd = fd;
    t->wants = EPOLLIN;
    t->limit = UINT64_MAX;
    t->budget_end = UINT64_MAX;
    t->owner = owner;
    t->deadline = clock_ns() + handshake_ns;
    t->listed = true;
    t->prev = newest;
    (newest ? newest->next : oldest) = t;
    newest = t;
    if (my_stats != nullptr)
        stats_add(my_stats->tls_opened);
    return t;
}

void tls_free(tls_session *t)
{
    unlist(t);
    SSL_free(t->ssl);
    free(t);
    if (my_stats != nullptr)
        stats_add(my_stats->tls_closed);
}

int tls_handshake(tls_session *t)
{
    ERR_clear_error();
    int r = SSL_do_handshake(t->ssl);
    if (r == 1) {
        t->established = true;
        unlist(t);
        if (BIO_get_ktls_send(SSL_get_wbio(t->ssl)))
            ktls_send++;
        if (BIO_get_ktls_recv(SSL_get_rbio(t->ssl)))
            ktls_recv++;
        return 1;
    }
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        t->wants = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
        return 0;
    }
    count_failure(failure_reason(t, e));
    ERR_clear_error();
    return -1;
}

bool tls_established(const tls_session *t)
{
    return t->established;
}

uint32_t tls_wants(const tls_session *t)
{
    return t->wants;
}

static ssize_t read_plaintext(tls_session *t, char *buf, size_t len);

ssize_t tls_read(tls_session *t, char *buf, size_t len)
{
    t->budget_end = t->read + READ_BUDGET;
    ssize_t n = read_plaintext(t, buf, len);
    int err = errno;
    t->budget_end = UINT64_MAX;
    errno = err;
    return n;
}

// tls_read within its budget.
static ssize_t read_plaintext(tls_session *t, char *buf, size_t len)
{
    size_t got = 0;
    t->read_wants_write = false;
    t->read_full = false;
    if (len == 0) {
        errno = EAGAIN; // no room: the requests in it are served first
        return -1;
    }
    if (t->ended != 0) {
        errno = ECONNRESET;
        return t->ended == 1 ? 0 : -1;
    }
    while (got < len) {
        ERR_clear_error();
        int r = SSL_read(t->ssl, buf + got, len - got > INT_MAX ? INT_MAX : (int)(len - got));
        if (r > 0) {
            got += (size_t)r;
            // Nothing left in the session's buffers: what comes next arrives
            // on the socket, which epoll reports, so no read to see EAGAIN.
            if (!SSL_has_pending(t->ssl))
                break;
            t->read_full = got == len;
            continue;
        }
        int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            t->wants = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
            t->read_wants_write = e == SSL_ERROR_WANT_WRITE;
            if (got > 0)
                break;
            errno = EAGAIN;
            return -1;
        }
        ERR_clear_error();
        if (got > 0) {
            t->ended = e == SSL_ERROR_ZERO_RETURN ? 1 : 2;
            break;
        }
        if (e == SSL_ERROR_ZERO_RETURN)
            return 0; // close_notify, or the end of the stream
        errno = ECONNRESET;
        return -1;
    }
    return (ssize_t)got;
}

ssize_t tls_write(tls_session *t, const char *buf, size_t len)
{
    ERR_clear_error();
    int r = SSL_write(t->ssl, buf, len > INT_MAX ? INT_MAX : (int)len);
    if (r > 0)
        return r;
    int e = SSL_get_error(t->ssl, r);
    ERR_clear_error();
    errno = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
    return -1;
}

bool tls_pending(const tls_session *t)
{
    return t->read_wants_write || t->read_full || t->ended != 0 || SSL_pending(t->ssl) > 0;
}

uint64_t tls_bytes_read(const tls_session *t)
{
    return t->read;
}

void tls_limit_reads(tls_session *t, uint64_t limit)
{
    t->limit = limit > t->read ? limit : t->read;
}

uint64_t tls_reads_left(const tls_session *t)
{
    return t->limit - t->read;
}

void tls_close_notify(tls_session *t)
{
    if (!t->established || t->notified)
        return;
    t->notified = true;
    ERR_clear_error();
    SSL_shutdown(t->ssl);
    ERR_clear_error();
}

void *tls_handshake_expired(int64_t now)
{
    if (oldest == nullptr || oldest->deadline > now)
        return nullptr;
    count_failure(STATS_TLS_OTHER);
    tls_session *t = oldest;
    unlist(t);
    return t->owner;
}

int64_t tls_handshake_next(int64_t now)
{
    if (oldest == nullptr)
        return -1;
    return oldest->deadline > now ? oldest->deadline - now : 0;
}

uint64_t tls_ktls_sending()
{
    return ktls_send.load(std::memory_order_relaxed);
}

uint64_t tls_ktls_receiving()
{
    return ktls_recv.load(std::memory_order_relaxed);
}
