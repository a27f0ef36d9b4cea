// SIGTERM and SIGINT: the server stops accepting, answers every whole request
// it had received, sends the replies and exits with status 0; a second signal
// ends it at once.
#include "StorageHandler.h"
#include "test_util.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
    int status = wait_server(s, 8000);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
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
    // Requests until both directions are full: the server stops reading at
    // its reply bound once the socket takes no more replies, so the requests
    // waiting in its receive queue at the stop can never be answered.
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

} // namespace
