// The C interface of kvstore.h. Written in C, so the installed library needs
// no C++ runtime and defines no name outside kv_.
#define _GNU_SOURCE
#include "kvstore.h"

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int kv_connect(const char *host, int port)
{
    if (host == NULL || port < 1 || port > 65535)
        return -1;
    // The server listens on IPv4 only, so only IPv4 addresses are tried.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *found = NULL;
    if (getaddrinfo(host, service, &hints, &found) != 0)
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
