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
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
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

// Starts the server on the first CPU of this thread's mask; the test then
// runs on the others, when there are any. The mask is this thread's again
// after it. The server inherits the mask of the thread that starts it.
server_proc start_on_one_cpu(const std::string &dir, int port)
{
    cpu_set_t old, one, rest;
    sched_getaffinity(0, sizeof old, &old);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &old))
        first++;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    rest = old;
    if (CPU_COUNT(&old) > 1)
        CPU_CLR(first, &rest);
    sched_setaffinity(0, sizeof one, &one);
    server_proc srv = start_server(dir, port);
    sched_setaffinity(0, sizeof rest, &rest);
    return srv;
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
        server_proc srv = start_on_one_cpu(dir, port);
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

// The stop while most workers wait in line for the one CPU's turn: 16
// workers, 24 connections, each with a batch of PUTs and GETs in flight at
// SIGTERM. Every request gets its reply, every connection is closed after
// the last one, and the stop ends with status 0, with sync_writes 0 and 1.
TEST(FairShare, StopWhileWorkersWaitForTurnsAnswersEveryBatch)
{
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    const int kConnections = 24, kRequests = 40; // 20 KB each: in the socket buffers
    for (int sync_writes : {0, 1}) {
        SCOPED_TRACE(cat("sync_writes=", sync_writes));
        std::string dir = make_temp_dir();
        int port = free_port();
        write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=16\nthread_pool_size=16",
                                               "\nlog_requests=0\nbind_loopback=1\nsync_writes=", sync_writes, "\n"));
        server_proc srv = start_on_one_cpu(dir, port);
        ASSERT_GT(srv.pid, 0);
        std::vector<int> fds;
        for (int i = 0; i < kConnections; i++) {
            int fd = connect_port(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(exchange(fd, make_request(OP_GET, "absent")).status, 240); // with its worker
            fds.push_back(fd);
        }
        for (int i = 0; i < kConnections; i++) {
            std::string batch;
            for (int j = 0; j < kRequests; j++) {
                message m = j % 2 ? make_request(OP_GET, cat("c", i, "-", j - 1))
                                  : make_request(OP_PUT, cat("c", i, "-", j), cat("v", j));
                batch.append((const char *)&m, sizeof m);
            }
            ASSERT_TRUE(send_all(fds[(size_t)i], batch.data(), batch.size()));
        }
        ASSERT_EQ(kill(srv.pid, SIGTERM), 0);
        for (int i = 0; i < kConnections; i++) {
            for (int j = 0; j < kRequests; j++) {
                message rep{};
                ASSERT_TRUE(recv_all(fds[(size_t)i], &rep, sizeof rep)) << "connection " << i << " reply " << j;
                ASSERT_EQ(rep.status, 200) << "connection " << i << " reply " << j;
                if (j % 2) {
                    ASSERT_EQ(value_of(rep), cat("v", j - 1)) << "connection " << i << " reply " << j;
                }
            }
            EXPECT_TRUE(wait_peer_closed(fds[(size_t)i])) << "connection " << i;
            close(fds[(size_t)i]);
        }
        ASSERT_NO_FATAL_FAILURE(expect_clean_exit(srv, 8000));
        remove_tree(dir);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
}

// CPU seconds the process has used, user and system.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file(cat("/proc/", pid, "/stat"));
    size_t paren = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (paren == std::string::npos ||
        sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// A client that sends PUTs, half-closes and then resets while their replies
// wait for a slow sync: its socket reports the hang-up for as long as they
// wait, and a worker that keeps it would wake for it without end, taking a
// turn each time. The server sleeps meanwhile (a spin would use the whole
// half second) and goes on serving.
TEST(FairShare, AResetConnectionWhoseRepliesWaitForASyncLeavesItsWorkerAsleep)
{
    std::string dir = make_temp_dir();
    std::string slow = dir + "/slow";
    int port = free_port();
    write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=16\nthread_pool_size=2",
                                           "\nlog_requests=0\nbind_loopback=1\nsync_writes=1\njournal_kib=64\n"));
    server_limits limits; // the shim copies the journal at each sync: a small one costs little
    limits.env = shim_env({"KV_SHIM_SYNC_DELAY_US=2000000", "KV_SHIM_DELAY_FILE=" + slow});
    cpu_set_t old, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    one = old;
    // Two workers on one CPU share it in turns; the rest of the mask is the test's.
    int first = 0;
    while (!CPU_ISSET(first, &old))
        first++;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    server_proc srv = start_server(dir, port, false, limits);
    ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
    ASSERT_GT(srv.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(exchange(fd, make_request(OP_GET, "absent")).status, 240); // with its worker
    write_file(slow, "");
    std::string batch;
    for (int i = 0; i < 20; i++) {
        message m = make_request(OP_PUT, cat("k", i), "v");
        batch.append((const char *)&m, sizeof m);
    }
    ASSERT_TRUE(send_all(fd, batch.data(), batch.size()));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    usleep(100000); // the server reads the PUTs and the end
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(fd);
    usleep(100000);
    double before = cpu_seconds(srv.pid);
    usleep(500000);
    double used = cpu_seconds(srv.pid) - before;
    EXPECT_LT(used, 0.2) << "CPU seconds in half a second while the replies wait";
    unlink(slow.c_str());
    int other = connect_port(port);
    ASSERT_GE(other, 0);
    EXPECT_EQ(exchange(other, make_request(OP_GET, "k0")).status, 200);
    close(other);
    stop_server(srv);
    remove_tree(dir);
}

} // namespace
