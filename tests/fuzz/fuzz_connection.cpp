// Arbitrary byte streams, split at arbitrary points, through a worker's
// connection handling: framing, dispatch, cache and storage in a temp folder.
//
// Input: byte 0 seeds the split points, the rest is what the client sends.
// Checks: exactly one 513-byte reply per whole request, in order, each with the
// request's key field and the status its op code allows; a partial request at
// the end gets no reply; afterwards every key the cache holds is in storage
// with the same value field.
#include "Connection.h"
#include "LRU.h"
#include "RequestLog.h"
#include "StorageHandler.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static std::string dir;

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

static void setup_once()
{
    if (!dir.empty())
        return;
    char tmpl[] = "/tmp/kvfuzz.conn.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    dir = tmpl;
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO); // the request log
    close(null_fd);
}

static void reset_store()
{
    for (int i = 0; i < setSize; i++) {
        std::string p = dir + "/File" + std::to_string(i) + ".txt";
        if (truncate(p.c_str(), 0) != 0 && errno != ENOENT)
            abort();
    }
    storage_init_in(dir.c_str());
    init_cache(3);
}

// Reads every reply byte available on fd.
static void drain(int fd, std::string &got)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        got.append(buf, (size_t)n);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    setup_once();
    reset_store();
    uint32_t seed = data[0] * 2654435761u + 1;
    const uint8_t *stream = data + 1;
    size_t len = size - 1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
        abort();
    int epfd = epoll_create1(0);
    connection *c = add_connection(epfd, sv[0]);
    std::string replies;
    bool open = true;
    for (size_t off = 0; off < len && open;) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = std::min(len - off, (size_t)(seed >> 16) % 1400 + 1);
        check(send(sv[1], stream + off, chunk, MSG_DONTWAIT) == (ssize_t)chunk, "socket took the chunk");
        off += chunk;
        // Chunks are smaller than one read, so two wake-ups serve everything.
        for (int i = 0; i < 2 && open; i++)
            open = handle_connection(epfd, c, EPOLLIN) == 0;
        drain(sv[1], replies);
    }
    check(open, "connection open until hang-up");
    shutdown(sv[1], SHUT_WR);
    for (int i = 0; i < 4 && open; i++) {
        open = handle_connection(epfd, c, EPOLLIN | EPOLLRDHUP) == 0;
        drain(sv[1], replies);
    }
    check(!open, "closed after hang-up");
    drain(sv[1], replies);
    close(sv[1]);
    close(epfd);
    log_flush();

    size_t whole = len / MESSAGE_SIZE;
    check(replies.size() == whole * MESSAGE_SIZE, "one reply per whole request");
    for (size_t i = 0; i < whole; i++) {
        const char *req = (const char *)stream + i * MESSAGE_SIZE;
        const char *rep = replies.data() + i * MESSAGE_SIZE;
        unsigned char op = (unsigned char)req[0], st = (unsigned char)rep[0];
        check(memcmp(req + 1, rep + 1, FIELD_SIZE) == 0, "key field echoed");
        if (op == OP_GET)
            check(st == STATUS_OK || st == STATUS_NOT_FOUND, "GET status");
        else if (op == OP_DEL)
            check(st == STATUS_OK || st == STATUS_NOT_FOUND, "DEL status");
        else if (op == OP_PUT)
            check(st == STATUS_OK, "PUT status");
        else
            check(memcmp(req, rep, MESSAGE_SIZE) == 0, "unknown op echoed byte for byte");
        if (op != OP_GET || st != STATUS_OK)
            check(memcmp(req + 257, rep + 257, FIELD_SIZE) == 0, "value field echoed");
        // Cache and storage agree on every key that was touched.
        char cached[FIELD_SIZE], stored[FIELD_SIZE];
        if (cache_get(req + 1, cached)) {
            check(file_get(req + 1, stored) == 1, "cached key is stored");
            check(memcmp(cached, stored, FIELD_SIZE) == 0, "cached value is the stored one");
        }
    }
    return 0;
}
