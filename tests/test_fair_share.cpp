// More workers than CPUs: the server on one CPU with a pool larger than that,
// and clients that keep requests in flight on every connection. Connections
// are handed to the workers in turn, so some workers hold two and the others
// one; each connection must still get a fair share of the replies, not the
// crumbs a busy worker gets when the CPU goes to whichever worker woke last.
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct loaded_connection {
    int fd = -1;
    size_t unsent = 0;    // bytes of the current batch of requests not yet sent
    size_t received = 0;  // reply bytes received, all in all
    int in_flight = 0;    // requests sent (or being sent) without their reply
};

// Keeps depth GETs in flight on every connection for ms milliseconds, then
// returns each connection's whole replies. A connection that fails ends the
// load early; its count then stays where it was.
std::vector<long> pipelined_load(std::vector<loaded_connection> &conns, int depth, int ms)
{
    message get = make_request(OP_GET, "absent");
    std::vector<char> batch((size_t)depth * MESSAGE_SIZE);
    for (int i = 0; i < depth; i++)
        memcpy(batch.data() + (size_t)i * MESSAGE_SIZE, &get, MESSAGE_SIZE);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < conns.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(epfd, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    // Refills a connection's pipeline whenever all its replies are in: the
    // requests go out as one batch, like a client that pipelines.
    auto refill = [&](loaded_connection &c) {
        if (c.in_flight == 0 && c.unsent == 0) {
            c.unsent = batch.size();
            c.in_flight = depth;
        }
        while (c.unsent > 0) {
            ssize_t n = send(c.fd, batch.data() + (batch.size() - c.unsent), c.unsent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return n < 0 && (errno == EAGAIN || errno == EINTR);
            c.unsent -= (size_t)n;
        }
        return true;
    };
    bool ok = true;
    for (loaded_connection &c : conns)
        ok = ok && refill(c);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[16 * MESSAGE_SIZE];
    epoll_event events[64];
    while (ok && std::chrono::steady_clock::now() < end) {
        int n = epoll_wait(epfd, events, 64, 10);
        for (int i = 0; i < n && ok; i++) {
            loaded_connection &c = conns[events[i].data.u64];
            ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got <= 0) {
                ok = got < 0 && (errno == EAGAIN || errno == EINTR);
                continue;
            }
            size_t before = c.received / MESSAGE_SIZE;
            c.received += (size_t)got;
            c.in_flight -= (int)(c.received / MESSAGE_SIZE - before);
            ok = refill(c);
        }
        for (loaded_connection &c : conns)
            ok = ok && refill(c);
    }
    close(epfd);
    EXPECT_TRUE(ok) << "a connection failed under load";
    std::vector<long> replies;
    for (const loaded_connection &c : conns)
        replies.push_back((long)(c.received / MESSAGE_SIZE));
    return replies;
}

// thread_pool_size=W on one CPU, C connections (C - W workers hold two, the
// rest one), each with 4 requests in flight for a second: the least-served
// connection gets at least a quarter of the mean. Served in turns, the
// connections come out within a few tens of percent of each other; with a
// yield per batch instead, connections on the workers holding two got 3 to 7
// per cent of the mean. A quarter leaves room for a loaded machine and the
// sanitizers, whose slowness stretches every turn alike.
TEST(FairShare, PipelinedConnectionsOnSharedCpuEachGetAFairShare)
{
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    std::vector<int> mine;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &old))
            mine.push_back(c);
    struct {
        int workers;
        int connections;
    } cases[] = {{4, 6}, {16, 24}};
    for (const auto &c : cases) {
        SCOPED_TRACE(cat("thread_pool_size=", c.workers, " on one CPU, ", c.connections, " connections"));
        std::string dir = make_temp_dir();
        int port = free_port();
        write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=16\nthread_pool_size=", c.workers,
                                               "\nlog_requests=0\nbind_loopback=1\n"));
        // The server inherits the mask of the thread that starts it; the
        // load then runs on the other CPUs, when there are any.
        cpu_set_t one, rest;
        CPU_ZERO(&one);
        CPU_SET(mine[0], &one);
        rest = old;
        if (mine.size() > 1)
            CPU_CLR(mine[0], &rest);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        server_proc srv = start_server(dir, port);
        ASSERT_EQ(sched_setaffinity(0, sizeof rest, &rest), 0);
        ASSERT_GT(srv.pid, 0);
        std::vector<loaded_connection> conns((size_t)c.connections);
        bool connected = true;
        for (loaded_connection &lc : conns) {
            lc.fd = connect_port(port);
            // One round trip each: every connection is with its worker before the load.
            connected = connected && lc.fd >= 0 && exchange(lc.fd, make_request(OP_GET, "absent")).status == 240;
        }
        EXPECT_TRUE(connected);
        std::vector<long> replies = connected ? pipelined_load(conns, 4, 1000) : std::vector<long>(1, 0);
        long least = *std::min_element(replies.begin(), replies.end());
        long sum = 0;
        for (long r : replies)
            sum += r;
        double mean = (double)sum / (double)replies.size();
        std::string counts;
        for (long r : replies)
            counts += cat(" ", r);
        EXPECT_GE(mean, 100) << "replies per connection:" << counts;
        EXPECT_GE((double)least, mean / 4) << "replies per connection:" << counts;
        for (loaded_connection &lc : conns)
            if (lc.fd >= 0)
                close(lc.fd);
        stop_server(srv);
        remove_tree(dir);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
}

} // namespace
