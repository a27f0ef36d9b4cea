// A worker's handling of one connection, driven wake-up by wake-up over a
// socket pair, so that the interleavings of a slow or sudden client can be
// laid out exactly.
#include "Connection.h"
#include "LRU.h"
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int queued(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// A worker wakes for a readable connection while its unsent replies are at
// their bound. It reads a batch, serves what the bound allows and keeps the
// rest; meanwhile the client has read every reply, so the worker's send then
// takes the whole backlog. The client sends nothing more and waits: the
// requests kept back must still be served.
TEST(Connection, RequestsKeptBackAtTheReplyBoundAreServedOnceTheRepliesDrain)
{
    std::string dir = make_temp_dir();
    storage_init_in(dir.c_str());
    init_cache(4);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    int server_end = sv[0], peer = sv[1];
    int small = 4096; // the socket takes few replies: the backlog builds up in the worker
    setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    connection *c = add_connection(epfd, server_end);

    const message req = make_request(OP_GET, "kept");
    long sent = 0, received = 0; // requests sent, reply bytes read by the peer
    auto send_requests = [&](int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(send(peer, &req, sizeof req, MSG_NOSIGNAL), (ssize_t)sizeof req);
        sent += n;
    };
    auto drain = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            received += n;
    };
    // Replies made but not yet handed to the socket.
    auto backlog = [&] {
        long served = sent - queued(server_end) / MESSAGE_SIZE;
        return served - (received + queued(peer)) / MESSAGE_SIZE;
    };

    // One request per wake-up, nothing read, until the worker stops reading:
    // the backlog is then one past its bound.
    long bound = -1;
    for (int i = 0; i < 10000 && bound < 0; i++) {
        send_requests(1);
        ASSERT_EQ(handle_connection(epfd, c, EPOLLIN), 0);
        if (queued(server_end) > 0)
            bound = backlog() - 1;
    }
    ASSERT_GE(bound, 1) << "the worker never stopped reading";
    // Let the socket take a little, then bring the backlog to the bound exactly.
    for (int i = 0; i < 100 && backlog() > bound; i++) {
        drain();
        ASSERT_EQ(handle_connection(epfd, c, EPOLLOUT), 0);
    }
    for (int i = 0; i < 1000 && backlog() < bound; i++) {
        send_requests(1);
        ASSERT_EQ(handle_connection(epfd, c, EPOLLIN), 0);
    }
    ASSERT_EQ(backlog(), bound);
    ASSERT_EQ(queued(server_end), 0);

    // The batch arrives; the client reads every reply before the worker sends,
    // and the socket now takes the whole backlog at once.
    send_requests(16);
    drain();
    int big = 4 << 20;
    setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ASSERT_EQ(handle_connection(epfd, c, EPOLLIN), 0);
    ASSERT_EQ(queued(server_end), 0) << "the batch was not read";

    // From here on only real wake-ups.
    for (int i = 0; i < 100 && received < sent * MESSAGE_SIZE; i++) {
        epoll_event ev[4];
        int n = epoll_wait(epfd, ev, 4, 500);
        if (n <= 0)
            break;
        for (int k = 0; k < n; k++)
            ASSERT_EQ(handle_connection(epfd, c, ev[k].events), 0);
        drain();
    }
    drain();
    EXPECT_EQ(received, sent * MESSAGE_SIZE) << (sent * MESSAGE_SIZE - received) / MESSAGE_SIZE
                                             << " requests never answered";
    close(peer);
    handle_connection(epfd, c, EPOLLIN | EPOLLRDHUP); // sees the hang-up and releases c
    close(epfd);
    remove_tree(dir);
}

// Replies are made where their requests lie in the input buffer and sent
// from there; a socket that takes only part of them, cut inside a reply,
// leaves the rest queued. Whatever the cuts, the client gets every reply
// whole, in order, and as dispatch makes it: PUTs answered 200, GETs of
// the keys just put 200 with their value, an unknown op code unchanged.
TEST(Connection, RepliesTheSocketTakesInPartArriveWholeAndInOrder)
{
    std::string dir = make_temp_dir();
    storage_init_in(dir.c_str());
    init_cache(8);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    int server_end = sv[0], peer = sv[1];
    int small = 4096;
    setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    connection *c = add_connection(epfd, server_end);

    std::string expected, got;
    const size_t reads[] = {1, 700, 513, 1500, 4096, 100};
    size_t next_read = 0;
    auto drain_some = [&] {
        char buf[4096];
        ssize_t n = recv(peer, buf, reads[next_read++ % 6], MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, (size_t)n);
    };
    for (int round = 0; round < 40; round++) {
        // 16 requests in one write: a whole input buffer, read at once.
        std::string batch;
        for (int i = 0; i < 16; i++) {
            std::string key = cat("k", round, "-", i / 3);
            std::string value = cat("v", round * 100 + i);
            message req{};
            if (i % 3 == 0) {
                req = make_request(OP_PUT, key.c_str(), value.c_str());
            } else if (i % 3 == 1) {
                req = make_request(OP_GET, key.c_str());
            } else {
                req = make_request(OP_GET, key.c_str());
                req.status = 9;
                req.value[7] = (char)round;
            }
            batch.append((const char *)&req, sizeof req);
            message reply = req;
            if (i % 3 == 0) {
                reply.status = STATUS_OK;
            } else if (i % 3 == 1) {
                reply.status = STATUS_OK;
                message put = make_request(OP_PUT, key.c_str(), cat("v", round * 100 + i - 1).c_str());
                memcpy(reply.value, put.value, sizeof reply.value);
            }
            expected.append((const char *)&reply, sizeof reply);
        }
        size_t off = 0;
        for (int k = 0; k < 1000 && off < batch.size(); k++) {
            ssize_t n = send(peer, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += (size_t)n;
            ASSERT_EQ(handle_connection(epfd, c, EPOLLIN), 0);
            drain_some();
        }
        ASSERT_EQ(off, batch.size());
        for (int k = 0; k < 10000 && got.size() < expected.size(); k++) {
            drain_some();
            ASSERT_EQ(handle_connection(epfd, c, EPOLLIN | EPOLLOUT), 0);
        }
        ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    }
    for (size_t at = 0; at < expected.size(); at += MESSAGE_SIZE)
        ASSERT_EQ(memcmp(got.data() + at, expected.data() + at, MESSAGE_SIZE), 0) << "reply " << at / MESSAGE_SIZE;
    close(peer);
    handle_connection(epfd, c, EPOLLIN | EPOLLRDHUP);
    close(epfd);
    remove_tree(dir);
}

// A handed-off connection that cannot be registered (out of memory or
// watches; here a file epoll refuses, and an epoll set that is gone) is
// closed and counted; the worker goes on taking connections.
TEST(Connection, OneThatCannotBeRegisteredIsClosedAndCountedAndTheWorkerGoesOn)
{
    std::string dir = make_temp_dir();
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    int gone = epoll_create1(EPOLL_CLOEXEC);
    close(gone);
    write_file(dir + "/plain", "x");
    struct {
        const char *name;
        int fd, epfd;
    } cases[] = {
        {"a regular file", open((dir + "/plain").c_str(), O_RDONLY | O_CLOEXEC), epfd},
        {"a closed epoll set", socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), gone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.fd, 0);
        uint64_t before = connections_dropped();
        EXPECT_EQ(add_connection(c.epfd, c.fd), nullptr);
        EXPECT_EQ(connections_dropped(), before + 1);
        EXPECT_EQ(fcntl(c.fd, F_GETFD), -1) << "closed";
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    connection *ok = add_connection(epfd, sv[0]);
    ASSERT_NE(ok, nullptr);
    close(sv[1]);
    handle_connection(epfd, ok, EPOLLIN | EPOLLRDHUP); // sees the hang-up and releases it
    close(epfd);
    remove_tree(dir);
}

} // namespace
