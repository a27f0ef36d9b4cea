// The log behind a slow standard output: every worker is slowed alike, none
// stops serving its clients while the others run, and every line comes out
// whole and in its connection's order.
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

TEST(SlowLog, EveryConnectionKeepsGettingRepliesWhileStdoutIsSlow)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 64, 2);
    server_proc srv = start_server(dir, port, true);
    ASSERT_GT(srv.pid, 0);

    // About 80 kB/s, far less than two busy connections log.
    std::atomic<bool> slow{true}, stop{false};
    std::mutex out_lock;
    std::string out; // guarded by out_lock
    std::thread reader([&] {
        char buf[4096];
        while (!stop) {
            pollfd p{srv.out_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = read(srv.out_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> guard(out_lock);
                out.append(buf, (size_t)n);
            }
            if (slow)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    // Hand-offs go round the workers: consecutive connections are on different ones.
    const char *const tags[] = {"a", "b"};
    long replies[2] = {0, 0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int c = 0; c < 2; c++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        clients.emplace_back([&, c, fd] {
            for (long i = 0; i < 1000000 && std::chrono::steady_clock::now() < until; i++) {
                message r = exchange(fd, make_request(OP_PUT, cat(tags[c], i), "v"));
                if (r.status != STATUS_OK) {
                    failed = true;
                    break;
                }
                replies[c]++;
            }
            close(fd);
        });
    }
    for (std::thread &t : clients)
        t.join();
    EXPECT_FALSE(failed) << "a reply did not come within 5 s";
    long fewer = std::min(replies[0], replies[1]), more = std::max(replies[0], replies[1]);
    EXPECT_GE(fewer, 20) << replies[0] << " and " << replies[1] << " replies";
    EXPECT_LE(more, 4 * fewer) << replies[0] << " and " << replies[1] << " replies";

    // Then read at full speed until every request's line is out.
    slow = false;
    std::string expected_last[2] = {cat("Key:a", replies[0] - 1, " "), cat("Key:b", replies[1] - 1, " ")};
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(out_lock);
        return out.find(expected_last[0]) != std::string::npos && out.find(expected_last[1]) != std::string::npos;
    }, 60000)) << "the last lines never came";
    stop = true;
    reader.join();
    stop_server(srv);

    // Whole lines, each connection's in its order.
    std::istringstream lines(out);
    std::string line;
    long next[2] = {0, 0};
    while (std::getline(lines, line)) {
        if (line.rfind("[Worker thread] New client assigned at socket ", 0) == 0)
            continue;
        size_t key = line.find("] Key:");
        ASSERT_EQ(line.rfind("[PUT][Socket:", 0), 0u) << line;
        ASSERT_NE(key, std::string::npos) << line;
        int c = line[key + 6] == 'a' ? 0 : 1;
        EXPECT_EQ(line.substr(key + 6), cat(tags[c], next[c], " Value:v"));
        next[c]++;
    }
    EXPECT_EQ(next[0], replies[0]);
    EXPECT_EQ(next[1], replies[1]);
    printf("[slow log] replies in 3 s with stdout read at 80 kB/s: %ld and %ld; %zu log bytes\n", replies[0],
           replies[1], out.size());
    remove_tree(dir);
}

} // namespace
