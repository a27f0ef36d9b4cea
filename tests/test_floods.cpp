// Floods and misbehaving clients: many concurrent connections, clients that
// send one byte and stall, clients that pipeline without reading. Each test
// prints the server's peak memory (VmHWM) for the reliability notes.
//
// KV_FLOOD_CONNS overrides the number of concurrent connections (default
// 10,000; fewer under the thread sanitizer); bench/reliability.sh runs the long variants.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__)
const int kDefaultConnections = 2000; // the race detector's shadow memory: ~60 kB per connection
#else
const int kDefaultConnections = 10000;
#endif

// Raises this process's descriptor limit to want (the hard limit too, when
// allowed); the limit now in force.
int raise_nofile(int want)
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= (rlim_t)want)
        return (int)r.rlim_cur;
    rlimit up{(rlim_t)want, std::max(r.rlim_max, (rlim_t)want)};
    if (setrlimit(RLIMIT_NOFILE, &up) != 0) {
        up = {r.rlim_max, r.rlim_max};
        setrlimit(RLIMIT_NOFILE, &up);
    }
    getrlimit(RLIMIT_NOFILE, &r);
    return (int)r.rlim_cur;
}

// A "Vm...:" figure of /proc/pid/status in kB; -1 if absent.
long vm_kb(pid_t pid, const std::string &field)
{
    std::ifstream f(cat("/proc/", pid, "/status"));
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atol(line.c_str() + field.size() + 1);
    return -1;
}

// Closes with a reset, so thousands of test connections leave no TIME_WAIT
// entries holding loopback ports.
void close_reset(int fd)
{
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

struct Floods : ::testing::Test {
    std::string dir;
    int port = 0;
    server_proc srv;
    std::vector<int> clients;

    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override
    {
        for (int fd : clients)
            close_reset(fd);
        stop_server(srv);
        remove_tree(dir);
    }
    bool start(int threads, int nofile = 0)
    {
        port = free_port();
        write_settings(dir, port, 64, threads);
        server_limits limits;
        limits.nofile = nofile;
        srv = start_server(dir, port, false, limits);
        return srv.pid > 0;
    }
    // A normal client's exchanges while the others misbehave: every one answered
    // correctly; the slowest exchange in microseconds. The first exchange is
    // not timed: it waits until the worker has taken in every connection
    // handed to it before this one.
    long normal_client(const std::string &tag, int exchanges)
    {
        int fd = connect_port(port);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return -1;
        EXPECT_EQ(exchange(fd, make_request(OP_GET, tag)).status, 240);
        long slowest = 0;
        for (int i = 0; i < exchanges; i++) {
            std::string key = tag + std::to_string(i);
            auto t0 = std::chrono::steady_clock::now();
            message put = exchange(fd, make_request(OP_PUT, key, "ok"));
            message get = exchange(fd, make_request(OP_GET, key));
            long us = (long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                          .count();
            slowest = std::max(slowest, us);
            EXPECT_EQ(put.status, 200) << key;
            EXPECT_EQ(get.status, 200) << key;
            EXPECT_EQ(value_of(get), "ok");
            if (put.status != 200 || get.status != 200)
                break;
        }
        close(fd);
        return slowest;
    }
};

TEST_F(Floods, TenThousandConcurrentConnectionsAreAllAnswered)
{
    int n = env_int("KV_FLOOD_CONNS", kDefaultConnections);
    int limit = raise_nofile(n + 64);
    if (limit < n + 64)
        n = limit - 64;
    ASSERT_GT(n, 100) << "descriptor limit " << limit;
    ASSERT_TRUE(start(4, n + 64));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.push_back(fd);
    }
    // Every connection asks once, all before any reply is read, then reads its
    // answer: all n are held and served at the same time. The keys repeat, so
    // the set files stay short (a lookup scans its whole set file).
    auto key = [](int i) { return cat("flood", i % 64); };
    for (int i = 0; i < n; i++) {
        message req = make_request(OP_PUT, key(i), std::to_string(i));
        ASSERT_TRUE(send_all(clients[i], &req, sizeof req));
    }
    for (int i = 0; i < n; i++) {
        message rep;
        ASSERT_TRUE(recv_all(clients[i], &rep, sizeof rep)) << "connection " << i << " got no reply";
        ASSERT_EQ(rep.status, 200);
        ASSERT_EQ(key_of(rep), key(i));
        ASSERT_EQ(value_of(rep), std::to_string(i));
    }
    int held = count_fds(srv.pid, "socket:") - 1; // less the listening socket
    EXPECT_EQ(held, n);
    for (int i = 0; i < n; i += 97) {
        message rep = exchange(clients[i], make_request(OP_GET, key(i)));
        EXPECT_EQ(rep.status, 200);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long hwm = vm_kb(srv.pid, "VmHWM");
    for (int fd : clients)
        close_reset(fd);
    clients.clear();
    EXPECT_TRUE(wait_until([&] { return count_fds(srv.pid, "socket:") == 1; }, 20000))
        << count_fds(srv.pid, "socket:") - 1 << " connections left open after their peers reset";
    printf("[floods] %d concurrent connections held and answered in %.2f s; server VmHWM %ld kB\n", held, secs, hwm);
}

// Each stalled client sends the first byte of a request and then nothing; a
// normal client sharing their workers is served as before. Sent in full
// afterwards, the stalled requests are answered too.
TEST_F(Floods, ThousandStalledOneByteClientsDoNotDelayOthers)
{
    const int stalled = 1000;
    raise_nofile(stalled + 256);
    ASSERT_TRUE(start(2, stalled + 256));
    long base_us = normal_client("before", 20);
    for (int i = 0; i < stalled; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.push_back(fd);
        ASSERT_TRUE(send_all(fd, "\x03", 1));
    }
    long stalled_us = normal_client("during", 200);
    for (int i = 0; i < stalled; i++) {
        message req = make_request(OP_PUT, cat("stalled", i), "late");
        ASSERT_TRUE(send_all(clients[i], (const char *)&req + 1, sizeof req - 1));
    }
    for (int i = 0; i < stalled; i++) {
        message rep;
        ASSERT_TRUE(recv_all(clients[i], &rep, sizeof rep)) << "stalled client " << i;
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(key_of(rep), cat("stalled", i));
    }
    printf("[floods] %d stalled one-byte clients: slowest normal exchange %ld us (%ld us before); "
           "server VmHWM %ld kB\n",
           stalled, stalled_us, base_us, vm_kb(srv.pid, "VmHWM"));
}

// Clients that pipeline requests and never read: the server stops reading
// them once their unsent replies pass a bound, so its memory stays flat, and
// a normal client on the same worker is served meanwhile.
TEST_F(Floods, PipeliningClientsThatNeverReadDoNotGrowMemory)
{
    const int heavy = 4;
    const size_t cap = 16u << 20; // per client; more than the kernel buffers take
    ASSERT_TRUE(start(1));
    long rss_before = vm_kb(srv.pid, "VmRSS");
    std::vector<char> stream(1u << 20);
    for (size_t off = 0; off + sizeof(message) <= stream.size(); off += sizeof(message)) {
        message m = make_request(OP_PUT, cat("pipe", off % 50), std::to_string(off));
        memcpy(stream.data() + off, &m, sizeof m);
    }
    size_t offered = 0;
    for (int h = 0; h < heavy; h++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Send whole requests until the socket stays full for a while.
        size_t sent = 0;
        auto blocked_since = std::chrono::steady_clock::now();
        while (sent < cap) {
            size_t at = sent % (stream.size() / sizeof(message) * sizeof(message));
            size_t chunk = std::min(stream.size() / sizeof(message) * sizeof(message) - at, cap - sent);
            ssize_t k = send(fd, stream.data() + at, chunk, MSG_NOSIGNAL);
            if (k > 0) {
                sent += (size_t)k;
                blocked_since = std::chrono::steady_clock::now();
                continue;
            }
            ASSERT_TRUE(k < 0 && (errno == EAGAIN || errno == EINTR)) << strerror(errno);
            if (std::chrono::steady_clock::now() - blocked_since > std::chrono::milliseconds(100))
                break;
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 20);
        }
        offered += sent;
    }
    long slowest_us = normal_client("beside", 100);
    long rss_after = vm_kb(srv.pid, "VmRSS"), hwm = vm_kb(srv.pid, "VmHWM");
    // Each connection may hold its input buffer and a bounded reply queue:
    // well under a megabyte apiece, whatever its peer sent.
    EXPECT_LT(rss_after - rss_before, 16 * 1024L)
        << "server grew from " << rss_before << " kB to " << rss_after << " kB after " << offered << " bytes";
    printf("[floods] %d clients pipelined %.1f MB without reading: server VmRSS %ld -> %ld kB, VmHWM %ld kB; "
           "slowest normal exchange %ld us\n",
           heavy, offered / 1e6, rss_before, rss_after, hwm, slowest_us);
}

// Out of descriptors, accept fails as fast as the loop retries it: at most one
// line a second reaches stderr, counting those left out, and once descriptors
// are free again the server accepts as before.
TEST_F(Floods, AcceptFailuresOutOfDescriptorsPrintAtMostOneLineASecond)
{
    ASSERT_TRUE(start(1, 24));
    for (int i = 0; i < 30; i++) { // more than the limit leaves: the rest wait in the backlog
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::string err = read_file(srv.err_path);
    int lines = 0;
    for (size_t at = 0; (at = err.find("ERROR on accept: Too many open files", at)) != std::string::npos; at++)
        lines++;
    EXPECT_GE(lines, 2) << err;
    EXPECT_LE(lines, 3) << "in 2.5 s:\n" << err;
    EXPECT_NE(err.find(" more suppressed)\n"), std::string::npos) << err;
    for (int fd : clients)
        close_reset(fd);
    clients.clear();
    normal_client("after", 5);
}

} // namespace
