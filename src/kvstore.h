/* The kvstore client interface, for C and C++ programs: one 513-byte request
 * record out, one 513-byte reply record back, on a connected socket.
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

#ifdef __cplusplus
}
#endif

#endif
