// The set files as a long-running server leaves them: deleted records are
// reused, so a constant working set keeps the files bounded; and one folder is
// served by one server at a time.
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sys/wait.h>

namespace {

// PUT/DEL churn on a fixed key set: each set file holds at most its largest
// number of live keys plus one record (the empty key's), and every key answers
// as a model of the store says, before and after a restart.
TEST(SetFiles, ChurnOnAFixedKeySetKeepsTheFilesBounded)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 8, 2);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);

    const int keys = 60, rounds = 40;
    std::map<std::string, std::string> live;
    size_t live_in[setSize] = {}, most_in[setSize] = {};
    std::mt19937 rng(99);
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < keys; k++) {
            std::string key = cat("key", k);
            unsigned set = set_of(make_field(key).data());
            if (rng() % 2 == 0) {
                std::string value = cat("r", r);
                ASSERT_EQ(exchange(fd, make_request(OP_PUT, key, value)).status, 200);
                live_in[set] += live.count(key) == 0;
                live[key] = value;
            } else {
                int want = live.erase(key) ? 200 : 240;
                ASSERT_EQ(exchange(fd, make_request(OP_DEL, key)).status, want);
                live_in[set] -= want == 200;
            }
            most_in[set] = std::max(most_in[set], live_in[set]);
        }
    }
    auto check_answers = [&](int conn) {
        for (int k = 0; k < keys; k++) {
            std::string key = cat("key", k);
            message rep = exchange(conn, make_request(OP_GET, key));
            auto it = live.find(key);
            EXPECT_EQ(rep.status, it != live.end() ? 200 : 240) << key;
            if (it != live.end()) {
                EXPECT_EQ(value_of(rep), it->second) << key;
            }
        }
    };
    check_answers(fd);
    for (int set = 0; set < setSize; set++)
        EXPECT_LE(file_size(dir + "/File" + std::to_string(set) + ".txt"), (long)(most_in[set] + 1) * RECORD_SIZE)
            << "set " << set << ", at most " << most_in[set] << " live keys";
    close(fd);
    stop_server(s);

    s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    fd = connect_port(port);
    check_answers(fd);
    close(fd);
    stop_server(s);
    remove_tree(dir);
}

// A second server on the folder refuses to start and touches nothing; the
// first keeps serving; after the first is killed, a new one starts at once.
TEST(SetFiles, OneServerPerFolder)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 8, 2);
    server_proc first = start_server(dir, port);
    ASSERT_GT(first.pid, 0);
    int fd = connect_port(port);
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "bb", "kept")).status, 200); // set 0
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "ab", "kept")).status, 200); // set 1
    std::string before0 = read_file(dir + "/File0.txt"), before1 = read_file(dir + "/File1.txt");

    int other = free_port();
    write_settings(dir, other, 8, 2);
    server_proc second = spawn_server(dir, true);
    int status = wait_server(second, 10000); // at once, but sanitizer builds start slowly
    ASSERT_NE(status, -1) << "the second server is still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    std::string out;
    read_output(second, out);
    EXPECT_EQ(out, "\n[File0.txt is in use by another server]\n");

    message rep = exchange(fd, make_request(OP_GET, "bb"));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "kept");
    EXPECT_EQ(read_file(dir + "/File0.txt"), before0);
    EXPECT_EQ(read_file(dir + "/File1.txt"), before1);
    close(fd);
    stop_server(first); // SIGKILL: the kernel drops its locks

    server_proc again = start_server(dir, other);
    ASSERT_GT(again.pid, 0);
    fd = connect_port(other);
    EXPECT_EQ(value_of(exchange(fd, make_request(OP_GET, "ab"))), "kept");
    close(fd);
    stop_server(again);
    remove_tree(dir);
}

} // namespace
