/*
 * Get, del and put each come in a socket form and a handle form, and both wrap their target in a
 * conn and call one shared body. That body turns away a null key before memory is taken or a byte
 * is sent, has exchange build and carry the record, then takes what it needs from the heap reply
 * and frees it. Nothing is remembered between calls.
 */
#include "KVClientLibrary.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

const char error_msg[FIELD_SIZE] = "Key not found!";

bool send_whole(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        // An interrupted send took no bytes, so the same p and len are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Any other error ends the loop, EAGAIN on a non-blocking socket included, and part of buf
        // may already have gone out.
        if (n <= 0)
            return false;
        // send may take only part: if 200 of 513 bytes go, p moves on 200 and 313 remain for the
        // next pass.
        p += n;
        len -= (size_t)n;
    }
    return true;
}

void build_request(message *request, int op, const char *key, const char *value)
{
    request->status = (unsigned char)op;
    memcpy(request->key, key, FIELD_SIZE);
    // The record from exchange is fresh malloc memory, so without the zeros old heap bytes would
    // go out in the value field.
    if (value != nullptr)
        memcpy(request->value, value, FIELD_SIZE);
    else
        explicit_bzero(request->value, FIELD_SIZE);
}

// Where a request goes: a socket, or a handle (a null one, which kv_open
// returns when memory ran out, fails every exchange). Both end in
// kvstore.c's exchange, the one copy of the I/O.
struct conn {
    bool on_handle;
    int fd;
    kv_handle *handle;
};

// One exchange: the request (op, key, value or zeros) is built in its own heap
// buffer and released here. Returns the heap reply for the caller to free, or
// nullptr when the exchange failed.
static message *exchange(conn c, int op, const char *key, const char *value)
{
    message *request = (message *)malloc(sizeof(message));
    message *reply = (message *)malloc(sizeof(message));
    // Either allocation may fail alone; the frees below accept null, so one path covers each case.
    bool ok = request != nullptr && reply != nullptr;
    if (ok) {
        build_request(request, op, key, value);
        ok = (c.on_handle ? kv_handle_exchange(c.handle, request, reply) : kv_exchange(c.fd, request, reply)) == 0;
    }
    free(request);
    if (!ok) {
        free(reply);
        reply = nullptr;
    }
    return reply;
}

static int get_on(conn c, char *key, char *value, char *error)
{
    if (key == nullptr) {
        printf("Invalid PARAM to get\n");
        return -1;
    }
    message *reply = exchange(c, OP_GET, key, nullptr);
    if (reply == nullptr)
        return -1;
    // Read out before the free. The byte widens to 0..255, so a reply status can't be mistaken for
    // -1.
    int status = reply->status;
    // On 240 value keeps its old contents, even when error is null.
    if (status == STATUS_NOT_FOUND) {
        if (error != nullptr)
            memcpy(error, error_msg, FIELD_SIZE);
    } else if (value != nullptr) {
        memcpy(value, reply->value, FIELD_SIZE);
    }
    free(reply);
    return status;
}

static int del_on(conn c, char *key, char *error)
{
    if (key == nullptr) {
        printf("Invalid PARAM to del\n");
        return -1;
    }
    message *reply = exchange(c, OP_DEL, key, nullptr);
    if (reply == nullptr)
        return -1;
    int status = reply->status;
    if (status == STATUS_NOT_FOUND && error != nullptr)
        memcpy(error, error_msg, FIELD_SIZE);
    free(reply);
    return status;
}

static int put_on(conn c, char *key, char *value)
{
    if (key == nullptr) {
        printf("Invalid PARAM to put\n");
        return -1;
    }
    message *reply = exchange(c, OP_PUT, key, value);
    if (reply == nullptr)
        return -1;
    int status = reply->status;
    free(reply);
    return status;
}

int get(int sockfd, char *key, char *value, char *error)
{
    return get_on(conn{false, sockfd, nullptr}, key, value, error);
}

int get(kv_handle *handle, char *key, char *value, char *error)
{
    // The -1 descriptor is a filler: on_handle makes exchange use the handle.
    return get_on(conn{true, -1, handle}, key, value, error);
}

int del(int sockfd, char *key, char *error)
{
    return del_on(conn{false, sockfd, nullptr}, key, error);
}

int del(kv_handle *handle, char *key, char *error)
{
    return del_on(conn{true, -1, handle}, key, error);
}

int put(int sockfd, char *key, char *value, char *)
{
    return put_on(conn{false, sockfd, nullptr}, key, value);
}

int put(kv_handle *handle, char *key, char *value, char *)
{
    return put_on(conn{true, -1, handle}, key, value);
}

void printMessage(message *requestMessage)
{
    // The precision bounds each %s, since a field filled to all 256 bytes has no terminator.
    printf("[Message Generated]\n[[Status:%d]\n[Key:%.*s]\n[Value:%.*s]]\n", requestMessage->status,
           field_len(requestMessage->key), requestMessage->key, field_len(requestMessage->value),
           requestMessage->value);
}
