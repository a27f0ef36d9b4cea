// SIGHUP, from a terminal hang-up or an administrator used to daemons that
// reload on it, must leave a serving server serving: no reply lost, no
// connection closed, and SIGTERM still stops it cleanly afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_util.h"

namespace {

TEST(Sighup, ServerKeepsServingUnderLoad)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 64, 4);
    write_file(dir + "/settings.conf", read_file(dir + "/settings.conf") + "log_requests=0\n");
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int idle = connect_port(port);
    ASSERT_GE(idle, 0);
    ASSERT_EQ(exchange(idle, make_request(OP_PUT, "color", "blue")).status, 200);

    // Pipelined clients beyond the socket buffers while the signals land.
    std::atomic<bool> stop{false};
    long wrong = -1;
    std::thread load([&] { wrong = pipelined_load(port, 4, 1000000, &stop); });
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(kill(s.pid, SIGHUP), 0);
        usleep(10 * 1000);
    }
    stop = true;
    load.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(waitpid(s.pid, nullptr, WNOHANG), 0) << "the server ended after SIGHUP";
    message got = exchange(idle, make_request(OP_GET, "color"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(value_of(got), "blue");

    close(idle);
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 8000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    remove_tree(dir);
}

} // namespace
