/* The kvstore client interface, for C and C++ programs: one 513-byte request
 * record out, one 513-byte reply record back, on a connected socket (the
 * calls below) or on a connection handle with timeouts and TLS (the kv_open
 * and kv_handle_ calls further down).
 *
 * Keys and values travel as whole 256-byte fields (KV_FIELD_SIZE): text of at
 * most 255 bytes, then zeros. A key or value passed in is read up to its first
 * zero byte, so a short string such as "color" is enough; the rest of the
 * field is sent as zeros. One with no zero byte in its first 256 (longer than
 * 255 bytes) is refused: -1, EINVAL, nothing sent. A value buffer that kv_get
 * fills must hold all 256 bytes.
 *
 * Results: kv_get, kv_put and kv_del return the reply's status byte (KV_OK,
 * KV_NOT_FOUND, KV_STORAGE_ERROR; 0 to 255), or -1 when no whole reply came
 * back: errno is then EINVAL for a null or too long key or value (nothing was
 * sent, the socket can be used on), ECONNRESET when the server closed the
 * connection before a whole reply, or what the failing send or recv set
 * (EAGAIN for a receive timeout, SO_RCVTIMEO). After any -1 but EINVAL the
 * socket is shut down both ways (shutdown(2)): its reply may still arrive and
 * would answer the next request, so every later call on it fails instead
 * (EPIPE, ECONNRESET); close it with kv_close and connect again. On -1
 * nothing is copied into the caller's buffers. No call prints anything,
 * raises SIGPIPE or reads a settings file. Replies on one socket come in the
 * order of the requests; give each thread its own socket.
 */
#ifndef KVSTORE_KVSTORE_H
#define KVSTORE_KVSTORE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KV_FIELD_SIZE = 256,  /* a key or value field */
    KV_RECORD_SIZE = 513, /* status byte, key field, value field */
    KV_OK = 200,
    KV_NOT_FOUND = 240,
    KV_STORAGE_ERROR = 249 /* the server could not write its set file */
};

/* Connects a TCP socket to host:port. host is a dotted IPv4 address or a name
 * (its IPv4 addresses are tried in turn); port is 1 to 65535. Returns the
 * connected socket (blocking, close-on-exec), which kv_close closes, or -1
 * when host is null, the port is out of range, the name does not resolve or
 * no address accepts the connection. */
int kv_connect(const char *host, int port);

/* GET key. On KV_OK the stored value's 256-byte field is copied into value
 * (when not null); on any other status value is left as it was. */
int kv_get(int sock, const char *key, char *value);

/* PUT key = value. A null value stores the empty value. */
int kv_put(int sock, const char *key, const char *value);

/* DEL key. KV_OK when it was there, KV_NOT_FOUND when it was not. */
int kv_del(int sock, const char *key);

/* Closes a socket kv_connect returned: 0, or -1 as close(2) fails. */
int kv_close(int sock);

/* Sends the KV_RECORD_SIZE bytes of request and reads the KV_RECORD_SIZE
 * bytes of the reply into reply: 0, or -1 (errno as above) with reply
 * possibly half filled. For requests the calls above do not make. As above,
 * -1 for a null request or reply is EINVAL and leaves the socket as it was;
 * any other -1 shuts the socket down, so no later call reads this reply. */
int kv_exchange(int sock, const void *request, void *reply);

/* ---- Connection handles: timeouts and TLS ----
 *
 * A handle is one connection opened from a record of options: the host by
 * name or address (IPv4 or IPv6, resolved with getaddrinfo), a connect and a
 * per-request timeout, and optionally TLS with the server's certificate
 * checked. The same get, put and del as above, with the same results, and an
 * error text for every failure.
 *
 *     struct kv_options o;
 *     kv_options_init(&o, sizeof o);
 *     o.host = "db.example.org"; o.port = 8443; o.tls = 1; o.tls_ca_file = "ca.pem";
 *     kv_handle *h;
 *     if (kv_open(&o, &h) != 0) { fprintf(stderr, "%s\n", kv_handle_error(h)); ... }
 *     kv_handle_put(h, "color", "blue");
 *     kv_handle_close(h);
 *
 * Failures: every call that fails returns -1, sets errno and leaves a text
 * saying what failed (with OpenSSL's reason for TLS) in kv_handle_error. A
 * failure before anything was sent (EINVAL: a null, too long key or value)
 * leaves the handle usable. Any other failure of a call (a timeout, a short
 * reply, the server closing, a TLS error) leaves the connection out of step,
 * since the reply may still come and would answer the next request: the
 * handle is then failed, and every later call on it returns -1 with errno
 * ENOTCONN and a text naming the first failure. Close it and open another.
 *
 * Threads: a handle holds its own connection, TLS state and error text, and
 * the library keeps no other state (beyond OpenSSL's own initialisation), so
 * different handles may be used from different threads at once; one handle
 * is used by one thread at a time. No call prints anything or raises
 * SIGPIPE (the socket is written with MSG_NOSIGNAL, TLS records too). */

typedef struct kv_handle kv_handle;

struct kv_options {
    /* The size of the record as the caller was compiled with it, set by
     * kv_options_init: fields added at the end in a later version take their
     * defaults for a caller compiled before them; a caller compiled with a
     * later, larger record may use this library while it leaves the fields
     * this library does not know as kv_options_init left them (zero), and
     * kv_open refuses one that sets any of them (EINVAL). */
    size_t size;
    const char *host;        /* name, IPv4 or IPv6 address; default "127.0.0.1" */
    int port;                /* 1 to 65535; default 8080 */
    int connect_timeout_ms;  /* bounds the TCP connect and the TLS handshake together; 0 (default): none */
    int request_timeout_ms;  /* bounds each request until its whole reply; 0 (default): none */
    int tls;                 /* 1: TLS (1.2 or later); 0 (default): plain TCP */
    const char *tls_ca_file; /* PEM file of the CAs that verify the server; NULL: the system's default CAs */
    const char *tls_cert_file; /* PEM file of the client's certificate (chain); NULL: no certificate shown */
    const char *tls_key_file;  /* PEM file of its private key; given with tls_cert_file or not at all */
    /* The name the server's certificate must carry; NULL: host. A host name
     * is matched against the certificate's DNS names (never its subject's
     * common name) and sent as SNI; an IP address against its IP address
     * entries (no SNI). */
    const char *tls_server_name;
};

/* Fills the size bytes of *options with the defaults above (zeros past the
 * fields this library knows) and sets options->size = size. Pass sizeof
 * *options. */
void kv_options_init(struct kv_options *options, size_t size);

/* Opens a connection as options say: resolves the host, connects to its
 * addresses in turn within connect_timeout_ms, and with tls=1 makes the TLS
 * handshake and checks the server's certificate chain (against tls_ca_file)
 * and name. Returns 0 with *handle connected, or -1 with errno set and
 * *handle a failed handle whose kv_handle_error says why ("cannot connect to
 * 127.0.0.1:8080: Connection refused", "TLS handshake with 127.0.0.1:8443
 * failed: certificate verify failed (certificate has expired)"); *handle is
 * NULL only when no memory was left for it (errno ENOMEM). Either way the
 * caller closes *handle with kv_handle_close. errno after -1: EINVAL for
 * options it cannot take (null, port out of range, an empty
 * tls_server_name, a certificate without its key or the reverse, a field
 * past those this library knows set), EMFILE or ENFILE when no descriptor
 * was left for the socket, ENOENT when the host does not resolve, ETIMEDOUT when the
 * connect timeout ran out, EPROTO for a TLS failure (a CA, certificate or key
 * file that cannot be loaded, the handshake, the check of the server), else
 * what connect(2) set. Name resolution itself is not bounded by the connect
 * timeout. The socket is never one of the descriptors 0, 1 and 2.
 *
 * With TLS 1.3 the server checks the client's certificate after the
 * client's side of the handshake is done: a server that refuses it (none
 * shown, or one it does not trust) is seen at the first request, which then
 * fails with the server's reason ("tlsv13 alert certificate required"). */
int kv_open(const struct kv_options *options, kv_handle **handle);

/* As kv_get, kv_put, kv_del and kv_exchange above, on a handle: the reply's
 * status (0 to 255; 0 for kv_handle_exchange), or -1 as described above.
 * errno after -1: EINVAL (nothing sent, the handle goes on), ETIMEDOUT when
 * the request timeout ran out, ECONNRESET when the server closed the
 * connection before a whole reply, EPROTO for a TLS error, ENOTCONN on a
 * failed handle, else what send or recv set. On -1 nothing is copied into
 * the caller's buffers. */
int kv_handle_get(kv_handle *handle, const char *key, char *value);
int kv_handle_put(kv_handle *handle, const char *key, const char *value);
int kv_handle_del(kv_handle *handle, const char *key);
int kv_handle_exchange(kv_handle *handle, const void *request, void *reply);

/* The text of the handle's last failure, "" when no call has failed; for a
 * NULL handle, the text of kv_open's failure to allocate one. Valid until the
 * next call on the handle. */
const char *kv_handle_error(const kv_handle *handle);

/* 1 when the handle refuses every call (its open or an exchange failed), 0
 * when it can take requests. */
int kv_handle_failed(const kv_handle *handle);

/* Ends the connection (a TLS one with a close_notify, when it is in step)
 * and frees the handle. A NULL handle is ignored. */
void kv_handle_close(kv_handle *handle);

#ifdef __cplusplus
}
#endif

#endif
