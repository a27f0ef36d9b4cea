// SIGTERM and SIGINT: the server stops accepting, answers every whole request
// it had received, sends the replies and exits with status 0; a second signal
// ends it at once.
#include "StorageHandler.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct stop_case {
    const char *name;
    int sig;
    int sync_writes;
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

// A connection whose receive buffer holds only a few replies.
int connect_small_buffer(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Requests until both directions are full: the server stops reading at its
// reply bound once the socket takes no more replies, so the requests waiting
// in its receive queue at the stop can never be answered.
void fill_both_ways(int stuck)
{
    message get = make_request(OP_GET, "x");
    std::string flood;
    for (int i = 0; i < 256; i++)
        flood.append((const char *)&get, sizeof get);
    ASSERT_GE(fcntl(stuck, F_SETFL, O_NONBLOCK), 0);
    long sent = 0;
    for (int idle = 0; idle < 20;) { // 20 polls of 10 ms in a row with no room
        ssize_t n = send(stuck, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            idle = 0;
        } else {
            pollfd p{stuck, POLLOUT, 0};
            poll(&p, 1, 10);
            idle++;
        }
        ASSERT_LT(sent, 1L << 30);
    }
}

// Sends batch on fd, made non-blocking, until all of it is sent or 200 ms
// pass without room; returns the bytes sent.
size_t send_what_fits(int fd, const std::string &batch)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    for (int idle = 0; sent < batch.size() && idle < 20;) {
        ssize_t n = send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            idle = 0;
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
            idle++;
        }
    }
    return sent;
}

class StopSignal : public ::testing::TestWithParam<stop_case> {};

void write_stop_settings(const std::string &dir, int port, int sync_writes, const std::string &extra = "")
{
    write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=8\nthread_pool_size=2\nsync_writes=",
                                           sync_writes, "\n", extra));
}

// A batch sent in one piece, then the signal: every request gets its reply,
// the connection is closed after the last one, the exit status is 0, and every
// acknowledged write is in the set files.
TEST_P(StopSignal, AnswersThePipelinedBatchInFlight)
{
    const stop_case &c = GetParam();
    const int kRequests = 60; // 30 KB: all of it in the socket's receive buffer
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, c.sync_writes);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "before", "1")).status, 200); // registered with its worker

    std::string batch;
    for (int i = 0; i < kRequests; i++) {
        message m = i % 3 == 2 ? make_request(OP_GET, cat("k", i - 1)) : make_request(OP_PUT, cat("k", i), cat("v", i));
        batch.append((const char *)&m, sizeof m);
    }
    ASSERT_TRUE(send_all(fd, batch.data(), batch.size()));
    ASSERT_EQ(kill(s.pid, c.sig), 0);
    for (int i = 0; i < kRequests; i++) {
        message rep{};
        ASSERT_TRUE(recv_all(fd, &rep, sizeof rep)) << "reply " << i;
        EXPECT_EQ(rep.status, 200) << "reply " << i;
        if (i % 3 == 2) {
            EXPECT_EQ(value_of(rep), cat("v", i - 1));
        }
    }
    EXPECT_TRUE(wait_peer_closed(fd));
    close(fd);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(s, 8000));
    EXPECT_EQ(connect_port(port), -1);

    storage_init_in(dir.c_str());
    char value[FIELD_SIZE];
    for (int i = 0; i < kRequests; i++) {
        if (i % 3 == 2)
            continue;
        field key = make_field(cat("k", i));
        ASSERT_EQ(file_get(key.data(), value), 1) << i;
        EXPECT_EQ(std::string(value), cat("v", i));
    }
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal,
                         ::testing::Values(stop_case{"sigterm", SIGTERM, 0}, stop_case{"sigint", SIGINT, 0},
                                           stop_case{"sigterm_sync_writes", SIGTERM, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

struct batch_case {
    const char *name;
    int sync_writes;
    bool late; // one more request sent after the signal, never read
};

void PrintTo(const batch_case &c, std::ostream *os)
{
    *os << c.name;
}

class StopBatch : public ::testing::TestWithParam<batch_case> {};

// A pipelined batch far beyond the socket buffers, and the client reads
// nothing until after the signal: the server's replies back up in both
// buffers and in its queue. Every request the server served (its PUT is in
// the set files) gets its reply, in order, before the connection ends, with
// or without unread bytes behind them; nothing else is served.
TEST_P(StopBatch, DeliversEveryReplyBeyondTheSocketBuffers)
{
    const batch_case &c = GetParam();
    const int kRequests = 4000; // 2 MB each way
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, c.sync_writes, "log_requests=0\n");
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "before", "1")).status, 200);

    std::string batch;
    for (int i = 0; i < kRequests; i++) {
        message m = make_request(OP_PUT, cat("k", i), cat("v", i));
        batch.append((const char *)&m, sizeof m);
    }
    size_t sent = send_what_fits(fd, batch);
    ASSERT_GT(sent, (size_t)1 << 20);
    usleep(200000); // what it can take has arrived
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    usleep(200000);
    if (c.late) {
        // Sent once the server has taken the signal; a rest of the batch
        // that did not fit may still be in the way, so whatever is sent
        // now is late.
        message late = make_request(OP_PUT, "late", "1");
        std::string rest = batch.substr(sent) + std::string((const char *)&late, sizeof late);
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "no room for the late request";
        sent += (size_t)n;
    }
    ASSERT_GE(fcntl(fd, F_SETFL, 0), 0);

    int replies = 0;
    for (message rep{}; replies < kRequests && recv_all(fd, &rep, sizeof rep, 8000); replies++) {
        ASSERT_EQ(rep.status, 200) << "reply " << replies;
        ASSERT_EQ(key_of(rep), cat("k", replies)) << "reply " << replies;
    }
    EXPECT_TRUE(wait_peer_closed(fd, 8000));
    close(fd);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(s, 10000));
    stop_server(s);

    // Served is what is in the set files: exactly the requests replied to.
    storage_init_in(dir.c_str());
    char value[FIELD_SIZE];
    EXPECT_GT(replies, 0);
    for (int i = 0; i < kRequests; i++)
        ASSERT_EQ(file_get(make_field(cat("k", i)).data(), value), i < replies ? 1 : 0)
            << "key " << i << " of " << replies << " replies";
    EXPECT_EQ(file_get(make_field("late").data(), value), 0) << "the late request was served";
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopBatch,
                         ::testing::Values(batch_case{"plain", 0, false}, batch_case{"late_request", 0, true},
                                           batch_case{"sync_writes", 1, false},
                                           batch_case{"sync_writes_late_request", 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Connections the kernel has queued but the server has not yet accepted when
// the signal comes (here the server is stopped meanwhile, so none is taken
// before): each is accepted and served like any other, its request that had
// arrived answered, then closed. More of them than one burst of accepts, so
// the signal is taken with connections still queued.
TEST(Stop, ConnectionsQueuedAtTheSignalAreServed)
{
    const int kClients = 150;
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, 0);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(s.pid));
    int fds[kClients];
    for (int i = 0; i < kClients; i++) {
        fds[i] = connect_port(port); // the kernel completes the handshake and queues it
        ASSERT_GE(fds[i], 0) << i;
        message m = make_request(OP_PUT, cat("queued", i), "1");
        ASSERT_TRUE(send_all(fds[i], &m, sizeof m));
    }
    usleep(50000);
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    for (int i = 0; i < kClients; i++) {
        message rep{};
        EXPECT_TRUE(recv_all(fds[i], &rep, sizeof rep, 8000)) << "client " << i << ": " << strerror(errno);
        EXPECT_EQ(rep.status, 200) << "client " << i;
        EXPECT_TRUE(wait_peer_closed(fds[i], 8000)) << "client " << i;
        close(fds[i]);
    }
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(s, 10000));
    stop_server(s);
    storage_init_in(dir.c_str());
    char value[FIELD_SIZE];
    for (int i = 0; i < kClients; i++)
        EXPECT_EQ(file_get(make_field(cat("queued", i)).data(), value), 1) << i;
    remove_tree(dir);
}

// Out of descriptors, connections wait in the accept queue that the server
// cannot take: the listening socket stays ready. A stop signal still ends the
// server within its bound (the idle connections it holds close at once), and
// as the requests waiting in the queue go unanswered, with status 1.
TEST(Stop, ASignalEndsTheServerWhileAcceptsFailOutOfDescriptors)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, 0, "log_requests=0\n");
    server_limits limits;
    limits.nofile = 24;
    server_proc s = start_server(dir, port, false, limits);
    ASSERT_GT(s.pid, 0);
    std::vector<int> clients;
    message put = make_request(OP_PUT, "queued", "1");
    for (int i = 0; i < 30; i++) { // more than the limit leaves: the rest wait in the queue
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(wait_until([&] {
        return read_file(s.err_path).find("ERROR on accept: Too many open files") != std::string::npos;
    }));
    ASSERT_TRUE(send_all(clients.back(), &put, sizeof put));
    usleep(50000);
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 8000);
    ASSERT_NE(status, -1) << "still running 8 s after the signal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_NE(read_file(s.err_path).find("stop: replies still unsent"), std::string::npos) << read_file(s.err_path);
    stop_server(s);
    for (int fd : clients)
        close(fd);
    remove_tree(dir);
}

// The signal is taken with connections still queued (more than one burst of
// accepts), and their accept is slow. The connections already open have their
// share fixed at the signal: a request sent on one while the stop still
// accepts the queue is not read; the queued ones are all answered.
TEST(Stop, RequestsSentWhileTheStopAcceptsTheQueueAreNotRead)
{
    const int kQueued = 80, kBurst = 64; // the server's accept burst
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, 0, "log_requests=0\n");
    server_limits limits;
    limits.env = shim_env({"KV_SHIM_ACCEPT_DELAY_US=20000"});
    server_proc s = start_server(dir, port, false, limits);
    ASSERT_GT(s.pid, 0);
    int open_fd = connect_port(port);
    ASSERT_GE(open_fd, 0);
    ASSERT_EQ(exchange(open_fd, make_request(OP_PUT, "before", "1")).status, 200);
    ASSERT_EQ(kill(s.pid, SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(s.pid));
    std::vector<int> queued;
    for (int i = 0; i < kQueued; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0) << i;
        queued.push_back(fd);
        message m = make_request(OP_PUT, cat("queued", i), "1");
        ASSERT_TRUE(send_all(fd, &m, sizeof m));
    }
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    ASSERT_EQ(kill(s.pid, SIGCONT), 0);
    // The first burst is accepted as usual (20 ms each), then the signal is
    // taken and the stop accepts the rest, 20 ms each.
    message rep{};
    ASSERT_TRUE(recv_all(queued[kBurst - 1], &rep, sizeof rep, 8000));
    usleep(40000);
    message late = make_request(OP_PUT, "late", "1");
    ASSERT_TRUE(send_all(open_fd, &late, sizeof late));
    EXPECT_TRUE(wait_peer_closed(open_fd, 8000)) << "the late request was answered";
    for (int i = 0; i < kQueued; i++) {
        if (i != kBurst - 1) {
            EXPECT_TRUE(recv_all(queued[i], &rep, sizeof rep, 8000)) << i;
        }
        EXPECT_EQ(rep.status, 200) << i;
        close(queued[i]);
    }
    close(open_fd);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(s, 10000));
    stop_server(s);
    storage_init_in(dir.c_str());
    char value[FIELD_SIZE];
    EXPECT_EQ(file_get(make_field("late").data(), value), 0) << "the late request was served";
    remove_tree(dir);
}

// A client that reads none of its replies keeps the stop waiting; an idle
// connection is closed at once, unanswered; a second signal ends the server.
TEST(Stop, IdleConnectionsCloseAndASecondSignalEndsIt)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, 0);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int idle = connect_port(port), stuck = connect_small_buffer(port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(exchange(idle, make_request(OP_GET, "x")).status, 240);
    ASSERT_EQ(exchange(stuck, make_request(OP_GET, "x")).status, 240);
    ASSERT_NO_FATAL_FAILURE(fill_both_ways(stuck));

    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    EXPECT_TRUE(wait_peer_closed(idle));
    EXPECT_TRUE(wait_until([&] { return connect_port(port) < 0; }));
    EXPECT_EQ(waitpid(s.pid, nullptr, WNOHANG), 0) << "the stop should still wait on the stuck client";
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 3000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    close(idle);
    close(stuck);
    remove_tree(dir);
}

// A worker held up (here in its log hand-off: stdout is a pipe nobody reads)
// sees the stop late. What had arrived at the signal is still answered, on
// the connection it is busy with and on another one; a request sent well
// after the signal is not read: its connection closes without a reply.
TEST(Stop, RequestsSentAfterTheSignalAreNotRead)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=8\nthread_pool_size=1\n"));
    server_proc s = start_server(dir, port, true);
    ASSERT_GT(s.pid, 0);
    int busy = connect_port(port), other = connect_port(port);
    ASSERT_GE(busy, 0);
    ASSERT_GE(other, 0);
    // The busy connection's replies are read as they come, so only the log
    // holds the worker up; what it had received at the signal is answered.
    std::atomic<int> answered{0};
    std::thread busy_reader([&] {
        message rep{};
        while (answered < 4000 && recv_all(busy, &rep, sizeof rep, 20000)) {
            EXPECT_EQ(rep.status, 200) << answered;
            answered++;
        }
    });
    // Long log lines, far more of them than the pipe and the log queue hold.
    const std::string long_text(200, 'v');
    std::string batch;
    for (int i = 0; i < 4000; i++) {
        message m = make_request(OP_PUT, cat("k", i, long_text), long_text);
        batch.append((const char *)&m, sizeof m);
    }
    size_t sent = send_what_fits(busy, batch);
    // Held up: stdout is full (a pipe of 64 KiB takes whole pages).
    EXPECT_TRUE(wait_until([&] {
        int queued = 0;
        return ioctl(s.out_fd, FIONREAD, &queued) == 0 && queued >= 48 * 1024;
    }));
    usleep(100000);
    message early[3] = {make_request(OP_GET, cat("k", 0, long_text)), make_request(OP_PUT, "early", "1"),
                        make_request(OP_GET, "early")};
    ASSERT_TRUE(send_all(other, early, sizeof early));
    usleep(100000); // arrived
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    usleep(300000);
    message late = make_request(OP_PUT, "late", "1");
    ASSERT_TRUE(send_all(other, &late, sizeof late));
    usleep(100000);

    // Now the log is read, until the server exits: the worker goes on.
    std::thread log_reader([&] {
        char buf[65536];
        for (int quiet = 0; quiet < 300;) { // 30 s without a byte at most
            pollfd p{s.out_fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                quiet++;
                continue;
            }
            if (read(s.out_fd, buf, sizeof buf) <= 0)
                return;
            quiet = 0;
        }
    });
    for (int i = 0; i < 3; i++) {
        message rep{};
        ASSERT_TRUE(recv_all(other, &rep, sizeof rep, 8000)) << "early reply " << i;
        EXPECT_EQ(rep.status, 200) << i;
    }
    EXPECT_TRUE(wait_peer_closed(other, 8000)) << "the request sent after the signal was answered";
    busy_reader.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_LE((size_t)answered.load(), sent / sizeof(message));
    int status = wait_server(s, 10000);
    log_reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    close(busy);
    close(other);

    storage_init_in(dir.c_str());
    char value[FIELD_SIZE];
    EXPECT_EQ(file_get(make_field("early").data(), value), 1);
    EXPECT_EQ(file_get(make_field("late").data(), value), 0) << "the late request was served";
    stop_server(s);
    remove_tree(dir);
}

// Replies that cannot be sent (the client reads none) end the stop at its
// bound: status 1 and one line on stderr.
TEST(Stop, UnsentRepliesEndTheStopAtItsBound)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, 0);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int stuck = connect_small_buffer(port);
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(exchange(stuck, make_request(OP_GET, "x")).status, 240);
    ASSERT_NO_FATAL_FAILURE(fill_both_ways(stuck));
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 12000); // the bound is 5 s
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_NE(read_file(s.err_path).find("stop: replies still unsent after 5 s; exiting anyway\n"), std::string::npos)
        << read_file(s.err_path);
    close(stuck);
    stop_server(s);
    remove_tree(dir);
}

// A stop signal during a long start (here a slow sync of the set files with
// sync_writes=1) ends the server at once by the signal's default action; the
// next start serves every write acknowledged before.
TEST(Stop, ASignalDuringTheStartEndsItAtOnce)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        std::string dir = make_temp_dir();
        int port = free_port();
        write_stop_settings(dir, port, 1);
        server_proc s = start_server(dir, port);
        ASSERT_GT(s.pid, 0);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, "kept", "yes")).status, 200);
        close(fd);
        ASSERT_EQ(kill(s.pid, SIGTERM), 0);
        ASSERT_NE(wait_server(s, 8000), -1);
        stop_server(s);

        // Every sync of a set file now takes 30 s: the start would last minutes.
        server_limits slow;
        slow.env = shim_env({"KV_SHIM_SYNC_DELAY_US=30000000"});
        s = spawn_server(dir, false, slow);
        ASSERT_GT(s.pid, 0);
        usleep(300000);
        EXPECT_EQ(connect_port(port), -1) << "still starting";
        ASSERT_EQ(kill(s.pid, sig), 0);
        int status = wait_server(s, 5000);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
        stop_server(s);

        s = start_server(dir, port);
        ASSERT_GT(s.pid, 0);
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
        message got = exchange(fd, make_request(OP_GET, "kept"));
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(value_of(got), "yes");
        close(fd);
        stop_server(s);
        remove_tree(dir);
    }
}

// The hand-over from the start-up watcher to the stop handler must not take
// a signal's own data: with the user's queue of pending signals full (here no
// room at all) a signal still arrives, but without it.
TEST(Stop, AFullSignalQueueDoesNotEndTheStart)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_stop_settings(dir, port, 0);
    server_limits limits;
    limits.sigpending = 0;
    server_proc s = spawn_server(dir, false, limits);
    ASSERT_GT(s.pid, 0);
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = connect_port(port)) >= 0; }));
    usleep(200000); // a server that stopped itself at the hand-over has gone by now
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "k", "v")).status, 200);
    close(fd);
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 8000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    stop_server(s);
    remove_tree(dir);
}

} // namespace
