// The C interface of kvstore.h. Written in C, so the installed library needs
// no C++ runtime and defines no name outside kv_; the handles' TLS is
// OpenSSL's (libssl, libcrypto).
#define _GNU_SOURCE
#include "kvstore.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

/* getaddrinfo for the stream addresses of host, port, of the given family:
 * its result, with *found to free. */
static int resolve(const char *host, int port, int family, struct addrinfo **found)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    *found = NULL;
    return getaddrinfo(host, service, &hints, found);
}

int kv_connect(const char *host, int port)
{
    if (host == NULL || port < 1 || port > 65535)
        return -1;
    // The server listens on IPv4 only, so only IPv4 addresses are tried.
    struct addrinfo *found;
    if (resolve(host, port, AF_INET, &found) != 0)
        return -1;
    int sock = -1;
    for (struct addrinfo *a = found; a != NULL && sock < 0; a = a->ai_next) {
        sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sock >= 0 && connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
            close(sock);
            sock = -1;
        }
    }
    freeaddrinfo(found);
    return sock;
}

int kv_close(int sock)
{
    return close(sock);
}

static int send_record(int sock, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = send(sock, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int recv_record(int sock, char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = recv(sock, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ECONNRESET;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// A request cut short, or a reply not read whole (an error, a receive
// timeout), leaves the connection out of step: the next call would read the
// reply meant for this one. Shutting both directions makes every later call
// on the socket fail instead; the descriptor stays the caller's to close.
static int out_of_step(int sock)
{
    int err = errno;
    shutdown(sock, SHUT_RDWR);
    errno = err;
    return -1;
}

int kv_exchange(int sock, const void *request, void *reply)
{
    if (request == NULL || reply == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (send_record(sock, (const char *)request, KV_RECORD_SIZE) != 0)
        return out_of_step(sock);
    if (recv_record(sock, (char *)reply, KV_RECORD_SIZE) != 0)
        return out_of_step(sock);
    return 0;
}

// Copies text of at most KV_FIELD_SIZE - 1 bytes and its zero into a whole
// field and zero-fills the rest: a short string is never read past. -1 when
// text has no zero byte in its first KV_FIELD_SIZE: it does not fit the field
// with its terminator.
static int put_field(char *field, const char *text)
{
    size_t len = 0;
    if (text != NULL) {
        len = strnlen(text, KV_FIELD_SIZE);
        if (len == KV_FIELD_SIZE)
            return -1;
        memcpy(field, text, len);
    }
    memset(field + len, 0, KV_FIELD_SIZE - len);
    return 0;
}

// One request on key (and value, or zeros); the reply's status, or -1. The
// reply's value field goes to value_out when the status is KV_OK.
static int request(int sock, int op, const char *key, const char *value, char *value_out)
{
    char out[KV_RECORD_SIZE], in[KV_RECORD_SIZE];
    out[0] = (char)op;
    if (key == NULL || put_field(out + 1, key) != 0 || put_field(out + 1 + KV_FIELD_SIZE, value) != 0) {
        errno = EINVAL; // nothing sent: the socket is as it was
        return -1;
    }
    if (kv_exchange(sock, out, in) != 0)
        return -1;
    int status = (unsigned char)in[0];
    if (status == KV_OK && value_out != NULL)
        memcpy(value_out, in + 1 + KV_FIELD_SIZE, KV_FIELD_SIZE);
    return status;
}

int kv_get(int sock, const char *key, char *value)
{
    return request(sock, 1, key, NULL, value);
}

int kv_put(int sock, const char *key, const char *value)
{
    return request(sock, 3, key, value, NULL);
}

int kv_del(int sock, const char *key)
{
    return request(sock, 2, key, NULL, NULL);
}

// ---- Connection handles ----

enum {
    // The largest options record kv_open reads: a size beyond it is no
    // record's, but a caller's that kv_options_init never filled.
    OPTIONS_SIZE_MAX = 4096,
    ERROR_SIZE = 512,
    PEER_SIZE = 320, // "host:port" as error texts name it
};

struct kv_handle {
    int fd; // -1 when no connection was made
    int request_timeout_ms;
    int failed; // 1: every call is refused (open failed, or an exchange broke off)
    int peer_closed; // set by the reads when the server ended the stream
    SSL_CTX *ctx;
    SSL *ssl; // NULL on a plain connection
    BIO_METHOD *bio_method; // the socket BIO under ssl, one per handle: the library keeps no global state
    char peer[PEER_SIZE];
    char cause[ERROR_SIZE]; // the text of the failure that failed the handle
    char error[ERROR_SIZE]; // the last failure's text
};

static const char no_memory[] = "cannot open a kvstore connection: out of memory";

void kv_options_init(struct kv_options *options, size_t size)
{
    struct kv_options d;
    memset(&d, 0, sizeof d);
    d.host = "127.0.0.1";
    d.port = 8080;
    // A caller built with a later, larger record gets the fields this
    // library does not know zeroed, and keeps its own size: kv_open then
    // tells a field it cannot honour from one left alone.
    if (size > sizeof d)
        memset((char *)options + sizeof d, 0, size - sizeof d);
    memcpy(options, &d, size < sizeof d ? size : sizeof d);
    // A caller's record that is too small to hold the size is left alone.
    if (size >= offsetof(struct kv_options, size) + sizeof options->size)
        options->size = size;
}

// Records a failure: its text, and errno for the caller. Returns -1.
static int fail(kv_handle *h, int err, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static int fail(kv_handle *h, int err, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(h->error, sizeof h->error, format, ap);
    va_end(ap);
    errno = err;
    return -1;
}

// A failure that leaves the connection out of step: every later call is
// refused rather than read a reply meant for this one.
static int break_off(kv_handle *h)
{
    int err = errno;
    h->failed = 1;
    memcpy(h->cause, h->error, sizeof h->cause);
    errno = err;
    return -1;
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The deadline timeout_ms from now, or 0 for none.
static long long deadline_after(int timeout_ms)
{
    return timeout_ms > 0 ? now_ms() + timeout_ms : 0;
}

// Waits until fd is ready for events or the deadline (0: none) passes: 1
// ready (or in error, which the next call on it reports), 0 timed out, -1
// failed (errno).
static int wait_ready(int fd, short events, long long deadline)
{
    for (;;) {
        int wait = -1;
        if (deadline != 0) {
            long long left = deadline - now_ms();
            if (left <= 0)
                return 0;
            wait = left > 1000000000 ? 1000000000 : (int)left;
        }
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, wait);
        if (n > 0)
            return 1;
        if (n == 0 && deadline != 0)
            continue; // the loop sees the deadline passed
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

// OpenSSL's reason for the failure it queued last in this thread, "" when
// it queued none; the queue is emptied. A failing system call under it (a
// file that cannot be opened) is the reason the user can act on, where
// OpenSSL's own last entry says only "system lib".
static void tls_reason(char *out, size_t size)
{
    unsigned long e = ERR_peek_last_error();
    unsigned long sys = 0;
    for (unsigned long q; sys == 0 && (q = ERR_get_error()) != 0;)
        if (ERR_SYSTEM_ERROR(q))
            sys = q;
    const char *reason = e != 0 ? ERR_reason_error_string(e) : NULL;
    if (sys != 0) {
        snprintf(out, size, "%s", strerror((int)ERR_GET_REASON(sys)));
    } else if (e != 0 && reason == NULL) {
        ERR_error_string_n(e, out, size);
    } else {
        snprintf(out, size, "%s", reason != NULL ? reason : "");
    }
    ERR_clear_error();
}

// The socket BIO under a TLS connection: send with MSG_NOSIGNAL, so that a
// server gone away cannot raise SIGPIPE, and never blocking: the caller
// polls with its deadline when OpenSSL asks to retry.
static int bio_write(BIO *b, const char *data, size_t len, size_t *written)
{
    kv_handle *h = (kv_handle *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    ssize_t n = send(h->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
        *written = (size_t)n;
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_write(b);
    return 0;
}

static int bio_read(BIO *b, char *data, size_t len, size_t *got)
{
    kv_handle *h = (kv_handle *)BIO_get_data(b);
    BIO_clear_retry_flags(b);
    ssize_t n = recv(h->fd, data, len, MSG_DONTWAIT);
    if (n > 0) {
        *got = (size_t)n;
        return 1;
    }
    if (n == 0)
        h->peer_closed = 1;
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_read(b);
    return 0;
}

static long bio_ctrl(BIO *b, int cmd, long num, void *ptr)
{
    (void)b;
    (void)num;
    (void)ptr;
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int bio_create(BIO *b)
{
    BIO_set_init(b, 1);
    return 1;
}

// Reports a TLS call's failure in h's error: what was being done, then why.
static int tls_failure(kv_handle *h, int ssl_error, const char *doing)
{
    int sys_err = errno;
    char reason[256];
    tls_reason(reason, sizeof reason);
    long verify = h->ssl != NULL ? SSL_get_verify_result(h->ssl) : X509_V_OK;
    if (h->peer_closed && reason[0] == '\0')
        return fail(h, ECONNRESET, "%s %s: the server closed the connection", doing, h->peer);
    if (h->peer_closed && strstr(reason, "unexpected eof") != NULL)
        return fail(h, ECONNRESET, "%s %s: the server closed the connection (%s)", doing, h->peer, reason);
    if (ssl_error == SSL_ERROR_SYSCALL && reason[0] == '\0')
        return fail(h, sys_err != 0 ? sys_err : ECONNRESET, "%s %s failed: %s", doing, h->peer,
                    sys_err != 0 ? strerror(sys_err) : "connection ended");
    if (verify != X509_V_OK)
        return fail(h, EPROTO, "%s %s failed: %s (%s)", doing, h->peer, reason[0] ? reason : "certificate verify failed",
                    X509_verify_cert_error_string(verify));
    return fail(h, EPROTO, "%s %s failed: %s", doing, h->peer, reason[0] ? reason : "TLS error");
}

// Moves the whole of len bytes through the connection, one direction, by
// the deadline (0: none). 0, or -1 with h's error and errno set.
static int transfer(kv_handle *h, int writing, char *p, size_t len, long long deadline, const char *doing)
{
    size_t total = len;
    // The event to wait for before the next try, 0 for none. A reply is read
    // just after its request went out, when it has seldom come yet: waiting
    // first spares the read that would find nothing.
    short wait_for = !writing && (h->ssl == NULL || !SSL_has_pending(h->ssl)) ? POLLIN : 0;
    while (len > 0) {
        if (wait_for != 0) {
            int ready = wait_ready(h->fd, wait_for, deadline);
            if (ready == 0)
                return fail(h, ETIMEDOUT, "%s %s: timed out after %d ms (%zu of %zu bytes)", doing, h->peer,
                            h->request_timeout_ms, total - len, total);
            if (ready < 0)
                return fail(h, errno, "%s %s failed: poll: %s", doing, h->peer, strerror(errno));
            wait_for = 0;
        }
        if (h->ssl != NULL) {
            size_t n = 0;
            ERR_clear_error();
            errno = 0;
            int ok = writing ? SSL_write_ex(h->ssl, p, len, &n) : SSL_read_ex(h->ssl, p, len, &n);
            if (ok) {
                p += n;
                len -= n;
                continue;
            }
            int e = SSL_get_error(h->ssl, 0);
            if (e == SSL_ERROR_WANT_READ)
                wait_for = POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE)
                wait_for = POLLOUT;
            else if (e == SSL_ERROR_ZERO_RETURN)
                return fail(h, ECONNRESET, "%s %s: the server ended the TLS session after %zu of %zu bytes", doing,
                            h->peer, total - len, total);
            else
                return tls_failure(h, e, doing);
        } else {
            ssize_t n = writing ? send(h->fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT) : recv(h->fd, p, len, MSG_DONTWAIT);
            if (n > 0) {
                p += n;
                len -= (size_t)n;
                continue;
            }
            if (n == 0)
                return fail(h, ECONNRESET, "%s %s: the server closed the connection after %zu of %zu bytes", doing,
                            h->peer, total - len, total);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return fail(h, errno, "%s %s failed: %s", doing, h->peer, strerror(errno));
            wait_for = writing ? POLLOUT : POLLIN;
        }
    }
    return 0;
}

// One socket to one address, connected by the deadline: the socket, or -1.
static int connect_address(const struct addrinfo *a, long long deadline)
{
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    // A process started with a standard descriptor closed would get the
    // socket in its place, and its own reads or prints would then go to the
    // server.
    if (fd >= 0 && fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(fd);
        fd = moved;
        errno = err;
    }
    if (fd < 0)
        return -1;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
        return fd;
    if (errno == EINPROGRESS || errno == EINTR) {
        int ready = wait_ready(fd, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
        errno = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : err;
    }
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

static int is_ip_address(const char *name)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// The TLS context: protocol floor, the CAs, the client's certificate.
static int tls_context(kv_handle *h, const struct kv_options *o)
{
    char reason[256];
    ERR_clear_error();
    h->ctx = SSL_CTX_new(TLS_client_method());
    if (h->ctx == NULL) {
        tls_reason(reason, sizeof reason);
        return fail(h, EPROTO, "cannot set up TLS: %s", reason);
    }
    SSL_CTX_set_min_proto_version(h->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(h->ctx, SSL_VERIFY_PEER, NULL);
    if (o->tls_ca_file != NULL ? SSL_CTX_load_verify_locations(h->ctx, o->tls_ca_file, NULL) != 1
                               : SSL_CTX_set_default_verify_paths(h->ctx) != 1) {
        tls_reason(reason, sizeof reason);
        return fail(h, EPROTO, "cannot load the CA file %s: %s", o->tls_ca_file ? o->tls_ca_file : "(system default)",
                    reason);
    }
    if (o->tls_cert_file == NULL)
        return 0;
    if (SSL_CTX_use_certificate_chain_file(h->ctx, o->tls_cert_file) != 1) {
        tls_reason(reason, sizeof reason);
        return fail(h, EPROTO, "cannot load the client certificate %s: %s", o->tls_cert_file, reason);
    }
    if (SSL_CTX_use_PrivateKey_file(h->ctx, o->tls_key_file, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(h->ctx) != 1) {
        tls_reason(reason, sizeof reason);
        return fail(h, EPROTO, "cannot load the client key %s: %s", o->tls_key_file, reason);
    }
    return 0;
}

// The handshake on h's connected socket, by the deadline, with the server's
// name checked as the certificate must carry it.
static int tls_handshake(kv_handle *h, const struct kv_options *o, long long deadline, int timeout_ms)
{
    char reason[256];
    const char *name = o->tls_server_name != NULL ? o->tls_server_name : o->host;
    ERR_clear_error();
    h->ssl = SSL_new(h->ctx);
    h->bio_method = BIO_meth_new(BIO_TYPE_SOURCE_SINK | (BIO_TYPE_START + 42), "kvstore socket");
    BIO *bio = NULL;
    if (h->ssl == NULL || h->bio_method == NULL || !BIO_meth_set_write_ex(h->bio_method, bio_write) ||
        !BIO_meth_set_read_ex(h->bio_method, bio_read) || !BIO_meth_set_ctrl(h->bio_method, bio_ctrl) ||
        !BIO_meth_set_create(h->bio_method, bio_create) || (bio = BIO_new(h->bio_method)) == NULL) {
        tls_reason(reason, sizeof reason);
        return fail(h, EPROTO, "cannot set up TLS: %s", reason[0] ? reason : "out of memory");
    }
    BIO_set_data(bio, h);
    SSL_set_bio(h->ssl, bio, bio);
    int named;
    if (is_ip_address(name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h->ssl), name);
    } else {
        // Only the DNS names name the server: a subject's common name
        // (which OpenSSL would take from a certificate that has none) is
        // free text that a CA may not have checked as a host name.
        SSL_set_hostflags(h->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        named = SSL_set1_host(h->ssl, name) && SSL_set_tlsext_host_name(h->ssl, name);
    }
    if (!named) {
        tls_reason(reason, sizeof reason);
        return fail(h, EINVAL, "cannot check the server name %s: %s", name, reason);
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(h->ssl);
        if (r == 1)
            return 0;
        int e = SSL_get_error(h->ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return tls_failure(h, e, "TLS handshake with");
        int ready = wait_ready(h->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (ready == 0)
            return fail(h, ETIMEDOUT, "TLS handshake with %s: timed out after %d ms", h->peer, timeout_ms);
        if (ready < 0)
            return fail(h, errno, "TLS handshake with %s failed: poll: %s", h->peer, strerror(errno));
    }
}

// Reads the field named by offset of a caller's record when its size holds
// it, else the default.
#define OPTION(o, field, fallback)                                                                                     \
    ((o)->size >= offsetof(struct kv_options, field) + sizeof((o)->field) ? (o)->field : (fallback))

static int open_connection(kv_handle *h, const struct kv_options *given)
{
    if (given == NULL || given->size < offsetof(struct kv_options, port) + sizeof given->port ||
        given->size > OPTIONS_SIZE_MAX)
        return fail(h, EINVAL, "kv_open: no options (fill them with kv_options_init)");
    // A larger record is a later version's: what it set past the fields
    // known here (a stricter check, say) must not be quietly dropped.
    for (size_t i = sizeof(struct kv_options); i < given->size; i++)
        if (((const unsigned char *)given)[i] != 0)
            return fail(h, EINVAL,
                        "kv_open: the options set a field this library does not know (byte %zu of %zu; it knows %zu)",
                        i, given->size, sizeof(struct kv_options));
    struct kv_options o;
    kv_options_init(&o, sizeof o);
    o.host = OPTION(given, host, o.host);
    o.port = OPTION(given, port, o.port);
    o.connect_timeout_ms = OPTION(given, connect_timeout_ms, 0);
    o.request_timeout_ms = OPTION(given, request_timeout_ms, 0);
    o.tls = OPTION(given, tls, 0);
    o.tls_ca_file = OPTION(given, tls_ca_file, NULL);
    o.tls_cert_file = OPTION(given, tls_cert_file, NULL);
    o.tls_key_file = OPTION(given, tls_key_file, NULL);
    o.tls_server_name = OPTION(given, tls_server_name, NULL);

    if (o.host == NULL || o.host[0] == '\0')
        return fail(h, EINVAL, "kv_open: no host");
    snprintf(h->peer, sizeof h->peer, strchr(o.host, ':') != NULL ? "[%s]:%d" : "%s:%d", o.host, o.port);
    if (o.port < 1 || o.port > 65535)
        return fail(h, EINVAL, "kv_open: port %d is outside 1 to 65535", o.port);
    if (o.connect_timeout_ms < 0 || o.request_timeout_ms < 0)
        return fail(h, EINVAL, "kv_open: a timeout is negative");
    if (o.tls != 0 && o.tls != 1)
        return fail(h, EINVAL, "kv_open: tls is %d; allowed values are 0 and 1", o.tls);
    // An empty name would leave OpenSSL with no name to check the certificate against.
    if (o.tls && o.tls_server_name != NULL && o.tls_server_name[0] == '\0')
        return fail(h, EINVAL, "kv_open: tls_server_name is empty");
    if (o.tls && (o.tls_cert_file == NULL) != (o.tls_key_file == NULL))
        return fail(h, EINVAL, "kv_open: a client certificate needs both its certificate file and its key file");
    h->request_timeout_ms = o.request_timeout_ms;
    if (o.tls && tls_context(h, &o) != 0)
        return -1;

    struct addrinfo *found;
    int gai = resolve(o.host, o.port, AF_UNSPEC, &found);
    if (gai != 0) {
        // EAI_SYSTEM keeps its errno: out of descriptors is not a name unknown.
        int err = gai == EAI_SYSTEM ? errno : gai == EAI_MEMORY ? ENOMEM : ENOENT;
        return fail(h, err, "cannot resolve %s: %s", o.host, gai == EAI_SYSTEM ? strerror(err) : gai_strerror(gai));
    }
    long long deadline = deadline_after(o.connect_timeout_ms);
    int err = ECONNREFUSED;
    for (struct addrinfo *a = found; a != NULL && h->fd < 0; a = a->ai_next) {
        h->fd = connect_address(a, deadline);
        err = errno;
        if (h->fd < 0 && (err == EMFILE || err == ENFILE || err == ETIMEDOUT))
            break;
    }
    freeaddrinfo(found);
    if (h->fd < 0 && err == ETIMEDOUT)
        return fail(h, err, "cannot connect to %s: timed out after %d ms", h->peer, o.connect_timeout_ms);
    if (h->fd < 0)
        return fail(h, err, "cannot connect to %s: %s", h->peer, strerror(err));
    if (o.tls && tls_handshake(h, &o, deadline, o.connect_timeout_ms) != 0)
        return -1;
    return 0;
}

int kv_open(const struct kv_options *options, kv_handle **handle)
{
    kv_handle *h = (kv_handle *)calloc(1, sizeof *h);
    if (handle != NULL)
        *handle = h;
    if (h == NULL) {
        errno = ENOMEM;
        return -1;
    }
    h->fd = -1;
    if (handle == NULL) {
        free(h);
        errno = EINVAL;
        return -1;
    }
    if (open_connection(h, options) != 0)
        return break_off(h);
    return 0;
}

int kv_handle_exchange(kv_handle *h, const void *request, void *reply)
{
    if (h == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (h->failed)
        return fail(h, ENOTCONN, "connection unusable after an earlier failure (%s); close it and open another",
                    h->cause);
    if (request == NULL || reply == NULL)
        return fail(h, EINVAL, "null request or reply record");
    long long deadline = deadline_after(h->request_timeout_ms);
    // The reply is read whole before the caller's record sees any of it:
    // a call that fails copies nothing.
    char in[KV_RECORD_SIZE];
    if (transfer(h, 1, (char *)request, KV_RECORD_SIZE, deadline, "sending a request to") != 0 ||
        transfer(h, 0, in, KV_RECORD_SIZE, deadline, "reading the reply from") != 0)
        return break_off(h);
    memcpy(reply, in, KV_RECORD_SIZE);
    return 0;
}

// As request() above, on a handle.
static int handle_request(kv_handle *h, int op, const char *key, const char *value, char *value_out)
{
    char out[KV_RECORD_SIZE], in[KV_RECORD_SIZE];
    out[0] = (char)op;
    if (h == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (!h->failed && (key == NULL || put_field(out + 1, key) != 0))
        return fail(h, EINVAL, key == NULL ? "null key" : "key longer than 255 bytes");
    if (!h->failed && put_field(out + 1 + KV_FIELD_SIZE, value) != 0)
        return fail(h, EINVAL, "value longer than 255 bytes");
    if (kv_handle_exchange(h, out, in) != 0)
        return -1;
    int status = (unsigned char)in[0];
    if (status == KV_OK && value_out != NULL)
        memcpy(value_out, in + 1 + KV_FIELD_SIZE, KV_FIELD_SIZE);
    return status;
}

int kv_handle_get(kv_handle *h, const char *key, char *value)
{
    return handle_request(h, 1, key, NULL, value);
}

int kv_handle_put(kv_handle *h, const char *key, const char *value)
{
    return handle_request(h, 3, key, value, NULL);
}

int kv_handle_del(kv_handle *h, const char *key)
{
    return handle_request(h, 2, key, NULL, NULL);
}

const char *kv_handle_error(const kv_handle *h)
{
    return h != NULL ? h->error : no_memory;
}

int kv_handle_failed(const kv_handle *h)
{
    return h == NULL || h->failed;
}

void kv_handle_close(kv_handle *h)
{
    if (h == NULL)
        return;
    if (h->ssl != NULL) {
        // A close_notify when it fits the socket buffer now; a failed
        // session sends none, as OpenSSL requires.
        if (!h->failed)
            SSL_shutdown(h->ssl);
        SSL_free(h->ssl); // frees the BIO too
    }
    SSL_CTX_free(h->ctx);
    BIO_meth_free(h->bio_method);
    if (h->fd >= 0)
        close(h->fd);
    ERR_clear_error();
    free(h);
}
