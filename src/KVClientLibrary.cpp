/*
 * Builds fixed-size request messages, exchanges them over a connected socket and unpacks the
 * replies. get, del and put each go through exchange, which returns a heap reply that they free
 * after taking out what they need. They return -1 for a null key or a failed exchange, and
 * otherwise the status carried by the reply.
 */
#include "KVClientLibrary.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// The array is zero-padded to FIELD_SIZE, so copying a whole field from it stays in bounds.
const char error_msg[FIELD_SIZE] = "Key not found!";

bool send_whole(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        // MSG_NOSIGNAL makes a closed connection return an error here instead of raising SIGPIPE,
        // which would end the process by default.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // send may take only part of the data: if 200 of 500 bytes go out, the next round sends
        // the remaining 300.
        p += n;
        len -= (size_t)n;
    }
    return true;
}

void build_request(message *request, int op, const char *key, const char *value)
{
    // key, and value when given, must have FIELD_SIZE readable bytes, since the copies do not stop
    // at a terminator. A null value is sent as zeros, so old heap contents do not go out.
    request->status = (unsigned char)op;
    memcpy(request->key, key, FIELD_SIZE);
    if (value != nullptr)
        memcpy(request->value, value, FIELD_SIZE);
    else
        explicit_bzero(request->value, FIELD_SIZE);
}

// One exchange: the request (op, key, value or zeros) is built in its own heap
// buffer and released here. Returns the heap reply for the caller to free, or
// nullptr when the exchange failed.
static message *exchange(int sockfd, int op, const char *key, const char *value)
{
    message *request = (message *)malloc(sizeof(message));
    message *reply = (message *)malloc(sizeof(message));
    bool ok = request != nullptr && reply != nullptr;
    if (ok) {
        build_request(request, op, key, value);
        ok = kv_exchange(sockfd, request, reply) == 0;
    }
    // free accepts null, so this one path also serves when either allocation failed.
    free(request);
    if (!ok) {
        free(reply);
        reply = nullptr;
    }
    return reply;
}

int get(int sockfd, char *key, char *value, char *error)
{
    if (key == nullptr) {
        printf("Invalid PARAM to get\n");
        return -1;
    }
    message *reply = exchange(sockfd, OP_GET, key, nullptr);
    if (reply == nullptr)
        return -1;
    int status = reply->status;
    // On this status value is left untouched; any other status copies the reply's value field.
    if (status == STATUS_NOT_FOUND) {
        if (error != nullptr)
            memcpy(error, error_msg, FIELD_SIZE);
    } else if (value != nullptr) {
        memcpy(value, reply->value, FIELD_SIZE);
    }
    free(reply);
    return status;
}

int del(int sockfd, char *key, char *error)
{
    if (key == nullptr) {
        printf("Invalid PARAM to del\n");
        return -1;
    }
    message *reply = exchange(sockfd, OP_DEL, key, nullptr);
    if (reply == nullptr)
        return -1;
    int status = reply->status;
    if (status == STATUS_NOT_FOUND && error != nullptr)
        memcpy(error, error_msg, FIELD_SIZE);
    free(reply);
    return status;
}

// The last parameter is unused, so put reports failure through its result alone.
int put(int sockfd, char *key, char *value, char *)
{
    if (key == nullptr) {
        printf("Invalid PARAM to put\n");
        return -1;
    }
    message *reply = exchange(sockfd, OP_PUT, key, value);
    if (reply == nullptr)
        return -1;
    int status = reply->status;
    free(reply);
    return status;
}

void printMessage(message *requestMessage)
{
    printf("[Message Generated]\n[[Status:%d]\n[Key:%.*s]\n[Value:%.*s]]\n", requestMessage->status,
           field_len(requestMessage->key), requestMessage->key, field_len(requestMessage->value),
           requestMessage->value);
}
