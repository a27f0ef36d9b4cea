// End-to-end tests of the server's wire behaviour: the built `server` runs in a
// temporary folder on a free loopback port and the tests speak raw 513-byte
// records to it.
#include "ProcessLimits.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool same_bytes(const message &a, const message &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// True when nothing becomes readable on fd within ms: the server has not answered.
bool silent_for(int fd, int ms)
{
    pollfd pfd{fd, POLLIN, 0};
    int r;
    do
        r = poll(&pfd, 1, ms);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// The socket named by the first line "<tag>[Socket:N] Key:<key>" followed by a
// newline or " Value:"; -1 if there is none.
int socket_of(const std::string &out, const std::string &tag, const std::string &key)
{
    std::string head = tag + "[Socket:";
    for (size_t at = 0; (at = out.find(head, at)) != std::string::npos; at++) {
        if (at > 0 && out[at - 1] != '\n')
            continue;
        size_t p = at + head.size();
        size_t digits = out.find_first_not_of("0123456789", p);
        if (digits == p || digits == std::string::npos)
            continue;
        std::string rest = "] Key:" + key;
        if (out.compare(digits, rest.size(), rest) != 0)
            continue;
        size_t end = digits + rest.size();
        if (out.compare(end, 1, "\n") == 0 || out.compare(end, 7, " Value:") == 0)
            return atoi(out.c_str() + p);
    }
    return -1;
}

bool is_running(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// One line of the server's log, without its newline.
struct log_entry {
    std::string tag; // "[Worker thread]", "[GET]", "[PUT]" or "[DEL]"
    int sock = -1;
    std::string key, value;
};

// Reads decimal digits at line[at...]; their end, or npos when there are none.
size_t digits_end(const std::string &line, size_t at)
{
    size_t end = line.find_first_not_of("0123456789", at);
    if (end == std::string::npos)
        end = line.size();
    return end > at ? end : std::string::npos;
}

// True when line has exactly one of the four log line forms (keys without
// spaces, so " Value:" can only be the separator of a PUT line).
bool parse_log_line(const std::string &line, log_entry &e)
{
    const std::string assigned = "[Worker thread] New client assigned at socket ";
    if (line.compare(0, assigned.size(), assigned) == 0) {
        e.tag = "[Worker thread]";
        size_t end = digits_end(line, assigned.size());
        e.sock = end != std::string::npos ? atoi(line.c_str() + assigned.size()) : -1;
        return end == line.size();
    }
    for (const char *tag : {"[GET]", "[PUT]", "[DEL]"}) {
        std::string head = std::string(tag) + "[Socket:";
        if (line.compare(0, head.size(), head) != 0)
            continue;
        size_t end = digits_end(line, head.size());
        if (end == std::string::npos || line.compare(end, 6, "] Key:") != 0)
            return false;
        e.tag = tag;
        e.sock = atoi(line.c_str() + head.size());
        std::string rest = line.substr(end + 6);
        size_t sep = rest.find(" Value:");
        if (e.tag == "[PUT]") {
            if (sep == std::string::npos)
                return false;
            e.key = rest.substr(0, sep);
            e.value = rest.substr(sep + 7);
        } else {
            if (sep != std::string::npos || rest.find(' ') != std::string::npos)
                return false;
            e.key = rest;
        }
        return true;
    }
    return false;
}

// Workers (any ids) of connections in accept order: strictly in rotation over threads.
void expect_rotation(const std::vector<int> &workers, int threads)
{
    for (size_t i = 0; i < workers.size(); i++) {
        for (size_t j = i + 1; j < workers.size(); j++) {
            bool same_turn = (j - i) % threads == 0;
            EXPECT_EQ(workers[i] == workers[j], same_turn)
                << "connections " << i << " and " << j << " went to workers " << workers[i] << " and " << workers[j];
        }
    }
}

// The one server of a test, its folder and every client socket it opened.
struct ServerE2E : ::testing::Test {
    std::string dir;
    int port = 0;
    server_proc srv;
    std::vector<int> clients;

    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override
    {
        for (int fd : clients)
            close(fd);
        stop_server(srv);
        remove_tree(dir);
    }
    bool start(int threads = 2, int cache = 2, bool pipe_stdout = false, const server_limits &limits = {})
    {
        port = free_port();
        write_settings(dir, port, cache, threads);
        srv = start_server(dir, port, pipe_stdout, limits);
        return srv.pid > 0;
    }
    int client()
    {
        int fd = connect_port(port);
        EXPECT_GE(fd, 0) << "connect";
        if (fd >= 0)
            clients.push_back(fd);
        return fd;
    }
    void drop(int fd)
    {
        close(fd);
        std::erase(clients, fd);
    }
    // Waits for the log line of the request tag ("[PUT]") on key and returns
    // the socket it names, checking that an assignment line announced it; -1 if absent.
    int socket_in_log(const std::string &tag, const std::string &key)
    {
        std::string out;
        int sock = -1;
        wait_until([&] {
            read_output(srv, out);
            sock = socket_of(out, tag, key);
            return sock >= 0;
        });
        EXPECT_GE(sock, 0) << "no " << tag << " line for " << key << " in:\n" << out;
        if (sock >= 0) {
            EXPECT_NE(out.find(cat("[Worker thread] New client assigned at socket ", sock, "\n")),
                      std::string::npos);
        }
        return sock;
    }
    // The worker serving connection fd, known by its epoll descriptor: the
    // socket named in the log line of a request on key (answered before).
    int worker_of(const std::string &key)
    {
        int sock = socket_in_log("[GET]", key);
        int worker = sock >= 0 ? epoll_holding(srv.pid, sock) : -1;
        EXPECT_GE(worker, 0) << "no epoll instance holds socket " << sock;
        return worker;
    }
};

// ---- status codes and fields ----

TEST_F(ServerE2E, StatusCodesFollowStorageAndFieldsComeBackAsSpecified)
{
    ASSERT_TRUE(start(2, 2)); // two cache slots, so later keys push earlier ones out
    struct step {
        int op;
        const char *key, *value;
        int status;
        const char *reply_value; // nullptr: the request's value field, byte for byte
    } steps[] = {
        {OP_GET, "color", "sent", 240, nullptr}, // a miss echoes key and value
        {OP_DEL, "color", "", 240, nullptr},
        {OP_PUT, "color", "blue", 200, nullptr},
        {OP_GET, "color", "", 200, "blue"},
        {OP_PUT, "a", "1", 200, nullptr},  // set 1
        {OP_PUT, "bb", "2", 200, nullptr}, // set 0
        {OP_PUT, "color", "red", 200, nullptr},
        {OP_GET, "a", "x", 200, "1"},
        {OP_GET, "color", "", 200, "red"},
        {OP_GET, "Color", "", 240, nullptr}, // keys are case-sensitive
        {OP_GET, "colo", "", 240, nullptr},
        {OP_DEL, "color", "kept", 200, nullptr},
        {OP_GET, "", "x", 200, ""}, // the zeroed record holds the empty key
        {OP_GET, "color", "", 240, nullptr},
        {OP_DEL, "color", "", 240, nullptr},
        {OP_PUT, "color", "green", 200, nullptr}, // stored again after its deletion
        {OP_GET, "color", "", 200, "green"},
        {OP_GET, "bb", "", 200, "2"},
    };
    int fd = client();
    ASSERT_GE(fd, 0);
    for (const step &s : steps) {
        SCOPED_TRACE(std::to_string(s.op) + " " + s.key);
        message req = make_request(s.op, s.key, s.value);
        message rep = exchange(fd, req);
        EXPECT_EQ(rep.status, s.status);
        EXPECT_EQ(memcmp(rep.key, req.key, FIELD_SIZE), 0);
        if (s.reply_value == nullptr)
            EXPECT_EQ(memcmp(rep.value, req.value, FIELD_SIZE), 0);
        else
            EXPECT_EQ(value_of(rep), s.reply_value);
    }
}

TEST_F(ServerE2E, KeysCompareUpToTheirTerminatorAndValueFieldsTravelWhole)
{
    ASSERT_TRUE(start());
    int fd = client();
    ASSERT_GE(fd, 0);
    message put = make_request(OP_PUT, "");
    set_field(put.key, std::string("k\0junk", 6));
    set_field(put.value, std::string("blue\0tail bytes", 15));
    ASSERT_EQ(exchange(fd, put).status, 200);

    message get = make_request(OP_GET, "");
    set_field(get.key, std::string("k\0other", 7));
    message rep = exchange(fd, get);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(memcmp(rep.key, get.key, FIELD_SIZE), 0) << "the key comes back as sent";
    EXPECT_EQ(memcmp(rep.value, put.value, FIELD_SIZE), 0) << "the stored field comes back whole";
}

TEST_F(ServerE2E, UnknownOpCodesComeBackByteForByteAndAreNotLogged)
{
    ASSERT_TRUE(start(1)); // one worker: its log lines come in hand-off order
    int fd = client();
    ASSERT_GE(fd, 0);
    std::mt19937 rng(7);
    for (int op : {0, 4, 7, 9, 200, 240, 249, 255}) {
        SCOPED_TRACE(op);
        message req;
        unsigned char *bytes = (unsigned char *)&req;
        for (size_t i = 0; i < sizeof req; i++)
            bytes[i] = (unsigned char)rng(); // fields without terminators, zeros anywhere
        req.status = (unsigned char)op;
        message rep = exchange(fd, req);
        EXPECT_TRUE(same_bytes(rep, req));
    }
    ASSERT_EQ(exchange(fd, make_request(OP_GET, "end")).status, 240);
    int sock = socket_in_log("[GET]", "end");
    ASSERT_GE(sock, 0);
    std::string out;
    ASSERT_TRUE(wait_output(srv, out, "Key:end\n"));
    // The probe of start_server, this client, and the one request: nothing else.
    std::string ours = cat("[Worker thread] New client assigned at socket ", sock, "\n");
    std::string probe = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(out, probe + ours + "[GET][Socket:" + std::to_string(sock) + "] Key:end\n");
}

// A 255-character key travels with its terminator; a key field with no zero
// byte is a 256-character key, and every comparison and printout stays inside it.
TEST_F(ServerE2E, LongestKeysAreStoredFoundAndLoggedWhole)
{
    ASSERT_TRUE(start());
    struct long_key {
        size_t len;
        char fill;
    } cases[] = {{255, 'k'}, {256, 'z'}};
    int fd = client();
    ASSERT_GE(fd, 0);
    for (const long_key &c : cases) {
        SCOPED_TRACE(c.len);
        std::string key(c.len, c.fill), value(c.len, 'v');
        message put = make_request(OP_PUT, key, value);
        ASSERT_EQ(field_len(put.key), (int)c.len);
        ASSERT_EQ(exchange(fd, put).status, 200);

        message rep = exchange(fd, make_request(OP_GET, key));
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(value_of(rep), value);
        EXPECT_EQ(key_of(rep), key);

        std::string shorter = key.substr(0, c.len - 1);
        std::string last_differs = shorter + 'y';
        EXPECT_EQ(exchange(fd, make_request(OP_GET, shorter)).status, 240);
        EXPECT_EQ(exchange(fd, make_request(OP_GET, last_differs)).status, 240);
        EXPECT_EQ(exchange(fd, make_request(OP_DEL, last_differs)).status, 240);

        int sock = socket_in_log("[PUT]", key);
        ASSERT_GE(sock, 0);
        std::string out;
        std::string line = cat("[PUT][Socket:", sock, "] Key:") + key + " Value:" + value + "\n";
        EXPECT_TRUE(wait_output(srv, out, line)) << out;
        EXPECT_TRUE(wait_output(srv, out, cat("[GET][Socket:", sock, "] Key:") + key + "\n"));
    }
}

// ---- framing ----

// Two requests (PUT then GET) cut at one point and sent in two writes with a
// pause between: only whole requests are answered, each exactly once.
TEST_F(ServerE2E, RequestsSplitOverTwoWritesAreAnsweredOnlyWhenWhole)
{
    ASSERT_TRUE(start());
    for (size_t cut : {1, 257, 512, 513, 770, 1025}) {
        SCOPED_TRACE(cut);
        int fd = client();
        ASSERT_GE(fd, 0);
        std::string key = cat("split", cut), value = cat("v", cut);
        message reqs[2] = {make_request(OP_PUT, key, value), make_request(OP_GET, key)};
        const char *bytes = (const char *)reqs;
        ASSERT_TRUE(send_all(fd, bytes, cut));
        message rep;
        if (cut >= MESSAGE_SIZE) {
            ASSERT_TRUE(recv_all(fd, &rep, sizeof rep));
            EXPECT_EQ(rep.status, 200);
        }
        EXPECT_TRUE(silent_for(fd, 100)) << "answered before the request was whole";
        ASSERT_TRUE(send_all(fd, bytes + cut, sizeof reqs - cut));
        if (cut < MESSAGE_SIZE) {
            ASSERT_TRUE(recv_all(fd, &rep, sizeof rep));
            EXPECT_EQ(rep.status, 200);
            EXPECT_EQ(key_of(rep), key);
        }
        ASSERT_TRUE(recv_all(fd, &rep, sizeof rep));
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(value_of(rep), value);
        EXPECT_TRUE(silent_for(fd, 20));
        drop(fd);
    }
}

// n requests in one write: PUTs of distinct keys, then GETs of them, answered
// one reply each, in order.
TEST_F(ServerE2E, RequestsInOneWriteAreAnsweredInOrder)
{
    ASSERT_TRUE(start());
    for (int n : {2, 20, 100}) {
        SCOPED_TRACE(n);
        int fd = client();
        ASSERT_GE(fd, 0);
        std::vector<message> reqs;
        for (int i = 0; i < n / 2; i++)
            reqs.push_back(make_request(OP_PUT, cat("n", n, "k", i), cat("v", i)));
        for (int i = 0; i < n / 2; i++)
            reqs.push_back(make_request(OP_GET, cat("n", n, "k", i)));
        ASSERT_TRUE(send_all(fd, reqs.data(), reqs.size() * sizeof(message)));
        std::vector<message> reps(reqs.size());
        ASSERT_TRUE(recv_all(fd, reps.data(), reps.size() * sizeof(message)));
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reps[i].status, 200);
            EXPECT_EQ(key_of(reps[i]), key_of(reqs[i]));
            EXPECT_EQ(value_of(reps[i]), cat("v", i % (n / 2)));
        }
        EXPECT_TRUE(silent_for(fd, 20));
        drop(fd);
    }
}

// One worker. A client pipelines thousands of requests and reads nothing for
// a while; another client on the same worker is served meanwhile, and the
// first then gets every reply, in order.
TEST_F(ServerE2E, PipeliningClientGetsAllRepliesAndDoesNotStarveOthers)
{
    ASSERT_TRUE(start(1, 4));
    const int pairs = 4000; // ~4 MB of requests: more than the socket buffers hold
    int heavy = client();
    ASSERT_GE(heavy, 0);
    timeval limit{10, 0};
    setsockopt(heavy, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::vector<message> reqs;
    for (int i = 0; i < pairs; i++) {
        reqs.push_back(make_request(OP_PUT, "pipe", std::to_string(i)));
        reqs.push_back(make_request(OP_GET, "pipe"));
    }
    std::atomic<size_t> sent{0};
    std::atomic<bool> send_ok{true};
    std::thread sender([&] {
        const char *p = (const char *)reqs.data();
        size_t total = reqs.size() * sizeof(message);
        while (sent < total) {
            ssize_t n = send(heavy, p + sent, std::min<size_t>(total - sent, 64 * 1024), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                send_ok = false;
                return;
            }
            sent += (size_t)n;
        }
    });
    // Let the heavy client's writes stall (or finish) before the other one speaks.
    size_t seen = SIZE_MAX;
    wait_until([&] {
        size_t now = sent;
        bool still = now == seen;
        seen = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return still;
    });
    int light = client();
    EXPECT_GE(light, 0);
    if (light >= 0) {
        EXPECT_EQ(exchange(light, make_request(OP_PUT, "light", "x")).status, 200);
        message rep = exchange(light, make_request(OP_GET, "light"));
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(value_of(rep), "x");
    }

    bool in_order = true;
    for (int i = 0; i < pairs && in_order; i++) {
        message rep[2];
        if (!recv_all(heavy, rep, sizeof rep)) {
            ADD_FAILURE() << "reply " << 2 * i << " missing";
            break;
        }
        in_order = rep[0].status == 200 && rep[1].status == 200 && value_of(rep[1]) == std::to_string(i);
        EXPECT_TRUE(in_order) << "pair " << i << ": " << (int)rep[0].status << " " << (int)rep[1].status << " "
                              << value_of(rep[1]);
    }
    sender.join();
    EXPECT_TRUE(send_ok);
    EXPECT_TRUE(silent_for(heavy, 20));
}

// ---- connection life ----

// Whole requests and perhaps a partial one, then the client shuts down its
// sending side: every whole request is answered, then the server closes.
TEST_F(ServerE2E, HalfCloseAfterRequestsStillGetsTheirReplies)
{
    ASSERT_TRUE(start());
    struct half_close {
        int whole;
        size_t partial;
    } cases[] = {{1, 0}, {2, 0}, {1, 100}, {0, 300}, {3, 512}};
    for (const half_close &c : cases) {
        SCOPED_TRACE(std::to_string(c.whole) + " + " + std::to_string(c.partial));
        int fd = client();
        ASSERT_GE(fd, 0);
        std::vector<message> reqs;
        for (int i = 0; i <= c.whole; i++)
            reqs.push_back(make_request(OP_PUT, cat("half", i), "v"));
        ASSERT_TRUE(send_all(fd, reqs.data(), c.whole * sizeof(message) + c.partial));
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        for (int i = 0; i < c.whole; i++) {
            message rep;
            ASSERT_TRUE(recv_all(fd, &rep, sizeof rep)) << "reply " << i;
            EXPECT_EQ(rep.status, 200);
            EXPECT_EQ(key_of(rep), key_of(reqs[i]));
        }
        EXPECT_TRUE(wait_peer_closed(fd)) << "the server keeps the connection open";
        drop(fd);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds(srv.pid, "socket:") == 1; })) << "connections left open";
}

TEST_F(ServerE2E, ClientThatConnectsAndClosesAtOnceIsAssignedThenClosed)
{
    ASSERT_TRUE(start(3));
    const int n = 20;
    for (int i = 0; i < n; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string out;
    auto assigned = [&] {
        read_output(srv, out);
        size_t lines = 0;
        for (size_t at = 0; (at = out.find("[Worker thread] New client assigned at socket ", at)) != std::string::npos; at++)
            lines++;
        return lines == n + 1; // and the probe of start_server
    };
    EXPECT_TRUE(wait_until(assigned)) << out;
    EXPECT_TRUE(wait_until([&] { return count_fds(srv.pid, "socket:") == 1; })) << "only the listening socket stays";
    int fd = client();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "after", "x")).status, 200);
    EXPECT_EQ(count_fds(srv.pid, "socket:"), 2);
}

// The client resets (SO_LINGER 0) while its replies cannot all have been
// delivered; writing to the dead connection must not end the server.
TEST_F(ServerE2E, ClientResetWithRepliesPendingDoesNotKillTheServer)
{
    ASSERT_TRUE(start(1));
    const int n = 400;
    std::vector<message> reqs(n, make_request(OP_GET, "reset"));
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        int fd = client();
        ASSERT_GE(fd, 0);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ASSERT_TRUE(send_all(fd, reqs.data(), 200 * sizeof(message)));
        message first;
        ASSERT_TRUE(recv_all(fd, &first, sizeof first)); // the server is busy with them
        ASSERT_TRUE(send_all(fd, reqs.data() + 200, 200 * sizeof(message)));
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        drop(fd);
        ASSERT_TRUE(is_running(srv.pid)) << read_file(srv.err_path);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds(srv.pid, "socket:") == 1; }));
    ASSERT_TRUE(is_running(srv.pid)) << read_file(srv.err_path);
    int fd = client();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "alive", "yes")).status, 200);
}

// ---- persistence ----

TEST_F(ServerE2E, StoredKeysSurviveARestart)
{
    ASSERT_TRUE(start());
    int fd = client();
    ASSERT_GE(fd, 0);
    // 'a' lies in set 1; 'b', 'bb' and 'color' in set 0.
    for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"bb", "3"}, {"color", "blue"}})
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, k, v)).status, 200);
    ASSERT_EQ(exchange(fd, make_request(OP_DEL, "bb")).status, 200);
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "b", "22")).status, 200);
    drop(fd);
    stop_server(srv); // SIGKILL: no chance to write anything at exit
    EXPECT_EQ(file_size(dir + "/File0.txt"), 3 * 512);
    EXPECT_EQ(file_size(dir + "/File1.txt"), 512);

    ASSERT_TRUE(start());
    fd = client();
    ASSERT_GE(fd, 0);
    struct expect {
        const char *key;
        int status;
        const char *value;
    } after[] = {{"a", 200, "1"}, {"b", 200, "22"}, {"color", 200, "blue"}, {"bb", 240, ""}};
    for (const expect &e : after) {
        SCOPED_TRACE(e.key);
        message rep = exchange(fd, make_request(OP_GET, e.key));
        EXPECT_EQ(rep.status, e.status);
        EXPECT_EQ(value_of(rep), e.value);
    }
    EXPECT_EQ(file_size(dir + "/File0.txt"), 3 * 512) << "the set files are never truncated";
}

// A set file past 2 GiB (sparse: one record after a hole of zeroed ones):
// the record there is found and rewritten in place, before and after a restart.
TEST_F(ServerE2E, SetFilesPastTwoGiBAreReadAndRewritten)
{
    const off_t far = (off_t)1 << 31;
    std::string record(512, '\0');
    memcpy(record.data(), "b", 1);
    memcpy(record.data() + 256, "far", 3);
    int f = open((dir + "/File0.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
    ASSERT_GE(f, 0);
    bool made = pwrite(f, record.data(), record.size(), far) == (ssize_t)record.size();
    close(f);
    if (!made)
        GTEST_SKIP() << "this file system takes no 2 GiB sparse file";
    // The set files are read through once before the first request is served.
    auto first_get = [&](int fd, const char *key) {
        message req = make_request(OP_GET, key), rep{};
        EXPECT_TRUE(send_all(fd, &req, sizeof req) && recv_all(fd, &rep, sizeof rep, 30000));
        return rep;
    };
    ASSERT_TRUE(start());
    int fd = client();
    ASSERT_GE(fd, 0);
    message rep = first_get(fd, "b");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "far");
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "bb", "after")).status, 200);
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "b", "near")).status, 200);
    // The hole reads as zeroed records: the new key takes the lowest one that
    // is not the empty key's, and the file does not grow.
    EXPECT_EQ(file_size(dir + "/File0.txt"), (long)far + 512);
    drop(fd);
    stop_server(srv);

    ASSERT_TRUE(start());
    fd = client();
    ASSERT_GE(fd, 0);
    for (auto [k, v] : {std::pair{"b", "near"}, {"bb", "after"}}) {
        rep = first_get(fd, k);
        EXPECT_EQ(rep.status, 200) << k;
        EXPECT_EQ(value_of(rep), v);
    }
    f = open((dir + "/File0.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    char got[3];
    EXPECT_EQ(pread(f, got, 3, 512), 3);
    close(f);
    EXPECT_EQ(std::string(got, 3), std::string("bb\0", 3)) << "the new key is not in record 1";
}

// Set files left by an earlier run, one with a torn last record: the whole
// records are found and the next new key goes where the torn one began.
TEST_F(ServerE2E, ExistingSetFileWithTornTailIsReadAndAppendedAligned)
{
    std::string record(512, '\0');
    memcpy(record.data(), "b", 1);
    memcpy(record.data() + 256, "old", 3);
    write_file(dir + "/File0.txt", record + std::string(100, 'x'));
    ASSERT_TRUE(start());
    int fd = client();
    ASSERT_GE(fd, 0);
    message rep = exchange(fd, make_request(OP_GET, "b"));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "old");
    EXPECT_EQ(exchange(fd, make_request(OP_GET, std::string(100, 'x'))).status, 240);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "bb", "new")).status, 200);
    EXPECT_EQ(file_size(dir + "/File0.txt"), 1024);
    std::string bytes = read_file(dir + "/File0.txt");
    EXPECT_EQ(bytes.compare(512, 3, std::string("bb\0", 3)), 0);
}

// ---- log ----

// Each log line is on the pipe by the time its reply is read (or very soon
// after), with nothing else beside the log lines.
TEST_F(ServerE2E, LogLinesReachAPipeAsTheRequestsAreAnswered)
{
    ASSERT_TRUE(start(2, 2, true));
    std::string out;
    auto assignments = [&] {
        size_t n = 0;
        for (size_t at = 0; (at = out.find("[Worker thread] New client assigned at socket ", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { read_output(srv, out); return assignments() == 1; })) << out; // the probe
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_until([&] { read_output(srv, out); return assignments() == 2; })) << "no assignment line:\n" << out;
    std::string expected = out;
    log_entry ours;
    std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    ASSERT_TRUE(parse_log_line(last.substr(0, last.size() - 1), ours)) << last;
    std::string sock = std::to_string(ours.sock);
    struct step {
        int op;
        const char *key, *value;
        const char *line; // after "[tag][Socket:N] "
    } steps[] = {
        {OP_PUT, "p1", "blue", "Key:p1 Value:blue"}, {OP_GET, "p1", "", "Key:p1"},
        {OP_GET, "p2", "x", "Key:p2"},               {OP_DEL, "p1", "", "Key:p1"},
        {OP_DEL, "p2", "", "Key:p2"},                {OP_PUT, "p3", "", "Key:p3 Value:"},
    };
    const char *tags[] = {"", "[GET]", "[DEL]", "[PUT]"};
    for (const step &st : steps) {
        SCOPED_TRACE(std::string(tags[st.op]) + st.key);
        ASSERT_NE(exchange(fd, make_request(st.op, st.key, st.value)).status, 0);
        std::string line = std::string(tags[st.op]) + "[Socket:" + sock + "] " + st.line + "\n";
        expected += line;
        EXPECT_TRUE(wait_until([&] { read_output(srv, out); return out.size() >= expected.size(); }))
            << "log line not written after the reply:\n" << out;
        EXPECT_EQ(out, expected);
    }
}

// Several clients on several workers, each pipelining requests with long keys
// and values, so one worker's batch is larger than the pipe writes atomically:
// every line on the pipe is one whole log line, and names its own client's socket.
TEST_F(ServerE2E, ConcurrentClientsLogWholeLinesNamingTheirOwnSocket)
{
    const int threads = 4, n_clients = 8, rounds = 12, burst = 8;
    ASSERT_TRUE(start(threads, 16, true));
    std::vector<int> fds;
    for (int c = 0; c < n_clients; c++) {
        fds.push_back(client());
        ASSERT_GE(fds.back(), 0);
    }
    auto key = [](int c, int r, int i) {
        std::string k = cat("c", c, "r", r, "i", i, "-");
        k.resize(200, 'k');
        return k;
    };
    auto value = [](const std::string &k) {
        std::string v = cat("v", k.substr(0, k.find('-')));
        v.resize(250, 'v');
        return v;
    };
    const int ops[] = {OP_PUT, OP_GET, OP_DEL};
    std::atomic<int> done{0}, failures{0};
    std::vector<std::thread> senders;
    for (int c = 0; c < n_clients; c++) {
        senders.emplace_back([&, c] {
            for (int r = 0; r < rounds; r++) {
                std::vector<message> reqs, reps(burst);
                for (int i = 0; i < burst; i++) {
                    std::string k = key(c, r, i);
                    reqs.push_back(make_request(ops[i % 3], k, ops[i % 3] == OP_PUT ? value(k) : ""));
                }
                if (!send_all(fds[c], reqs.data(), reqs.size() * sizeof(message)) ||
                    !recv_all(fds[c], reps.data(), reps.size() * sizeof(message))) {
                    failures++;
                    break;
                }
            }
            done++;
        });
    }
    // Drained meanwhile, so the server never waits on a full pipe.
    std::string out;
    const size_t want = 1 + n_clients + n_clients * rounds * burst;
    size_t lines = 0, counted = 0;
    bool complete = wait_until(
        [&] {
            read_output(srv, out);
            lines += std::count(out.begin() + counted, out.end(), '\n');
            counted = out.size();
            return lines >= want && done == n_clients;
        },
        30000);
    for (std::thread &t : senders)
        t.join();
    ASSERT_EQ(failures, 0);
    ASSERT_TRUE(complete) << lines << " of " << want << " lines";
    read_output(srv, out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a partial line at the end";

    std::set<int> assigned;
    std::map<std::string, log_entry> requests; // by key
    std::map<int, int> sock_of_client;
    std::istringstream in(out);
    std::string line;
    int bad = 0;
    while (std::getline(in, line)) {
        log_entry e;
        if (!parse_log_line(line, e)) {
            if (bad++ < 3)
                ADD_FAILURE() << "not a log line: " << line;
            continue;
        }
        if (e.tag == "[Worker thread]") {
            assigned.insert(e.sock);
            continue;
        }
        EXPECT_TRUE(requests.emplace(e.key, e).second) << "logged twice: " << e.key;
        int c = atoi(e.key.c_str() + 1);
        auto [it, first] = sock_of_client.emplace(c, e.sock);
        EXPECT_EQ(it->second, e.sock) << "client " << c << " logged on two sockets";
        EXPECT_TRUE(assigned.count(e.sock)) << "socket " << e.sock << " logged before its assignment";
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(requests.size(), (size_t)(n_clients * rounds * burst));
    for (int c = 0; c < n_clients; c++)
        for (int r = 0; r < rounds; r++)
            for (int i = 0; i < burst; i++) {
                std::string k = key(c, r, i);
                auto it = requests.find(k);
                if (it == requests.end()) {
                    ADD_FAILURE() << "not logged: " << k;
                    continue;
                }
                const char *tags[] = {"", "[GET]", "[DEL]", "[PUT]"};
                EXPECT_EQ(it->second.tag, tags[ops[i % 3]]) << k;
                EXPECT_EQ(it->second.value, ops[i % 3] == OP_PUT ? value(k) : "") << k;
            }
    std::set<int> distinct;
    for (auto [c, sock] : sock_of_client)
        distinct.insert(sock);
    EXPECT_EQ(distinct.size(), (size_t)n_clients) << "two open clients logged under one socket";
}

// The requests of one batch share one log write: no system call per request.
TEST_F(ServerE2E, LogLinesOfABatchShareOneWrite)
{
    ASSERT_TRUE(start(1));
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(exchange(fd, make_request(OP_GET, "warm")).status, 240);
    std::string out;
    ASSERT_TRUE(wait_output(srv, out, "Key:warm\n"));
    const int n = 96;
    std::vector<message> reqs;
    for (int i = 0; i < n; i++)
        reqs.push_back(make_request(OP_GET, cat("batch", i)));
    // Stopped while they arrive, so they are all waiting when the worker wakes.
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(srv.pid));
    long before = write_calls(srv.pid);
    ASSERT_GE(before, 0);
    ASSERT_TRUE(send_all(fd, reqs.data(), reqs.size() * sizeof(message)));
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    std::vector<message> reps(n);
    ASSERT_TRUE(recv_all(fd, reps.data(), reps.size() * sizeof(message)));
    ASSERT_TRUE(wait_output(srv, out, cat("Key:batch", n - 1, "\n")));
    long calls = write_calls(srv.pid) - before;
    EXPECT_GE(calls, 1);
    EXPECT_LT(calls, n / 4) << "write calls for " << n << " log lines";
}

// Whoever reads the log goes away (as when piped into a pager that quits):
// the server goes on serving, its log lost.
TEST_F(ServerE2E, ServerOutlivesTheReaderOfItsLog)
{
    ASSERT_TRUE(start(2, 2, true));
    std::string out;
    ASSERT_TRUE(wait_output(srv, out, "\n"));
    close(srv.out_fd);
    srv.out_fd = -1;
    int fd = client();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, cat("gone", i), "x")).status, 200) << i;
    int other = client();
    ASSERT_GE(other, 0);
    EXPECT_EQ(value_of(exchange(other, make_request(OP_GET, "gone0"))), "x");
    EXPECT_TRUE(is_running(srv.pid));
}

// ---- signals, descriptors, threads ----

// Stopping and continuing interrupts every worker's epoll_wait: each goes on
// waiting, and what arrived meanwhile is served.
TEST_F(ServerE2E, StoppedAndContinuedServerKeepsServing)
{
    ASSERT_TRUE(start(3));
    int a = client();
    ASSERT_GE(a, 0);
    ASSERT_EQ(exchange(a, make_request(OP_PUT, "stop", "v0")).status, 200);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        std::string v = cat("v", round);
        ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_stopped(srv.pid));
        message put = make_request(OP_PUT, "stop", v);
        ASSERT_TRUE(send_all(a, &put, sizeof put));
        int b = client(); // completed by the kernel, waiting to be accepted
        ASSERT_GE(b, 0);
        EXPECT_TRUE(silent_for(a, 50));
        ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
        message rep;
        ASSERT_TRUE(recv_all(a, &rep, sizeof rep));
        EXPECT_EQ(rep.status, 200);
        rep = exchange(b, make_request(OP_GET, "stop"));
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(value_of(rep), v);
        drop(b);
    }
    ASSERT_TRUE(is_running(srv.pid)) << read_file(srv.err_path);
    EXPECT_EQ(read_file(srv.err_path).find("epoll_wait"), std::string::npos) << read_file(srv.err_path);
}

// Connects that arrive while the server cannot accept wait in a listen queue
// deeper than a handful, and every one is served once the server runs again.
TEST_F(ServerE2E, BurstOfConnectsWhileStoppedIsQueuedAndServed)
{
    ASSERT_TRUE(start(2));
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(srv.pid));
    const int n = 64;
    std::vector<int> burst;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        burst.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(connect(fd, (sockaddr *)&a, sizeof a) == 0 || errno == EINPROGRESS);
    }
    // A connect the listen queue had no room for stays pending while the server is stopped.
    int connected = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    for (int fd : burst) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&pfd, 1, std::max(left, 0)) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            connected++;
    }
    ASSERT_EQ(connected, n) << "connects not taken into the listen queue";
    for (int i = 0; i < n; i++) {
        fcntl(burst[i], F_SETFL, fcntl(burst[i], F_GETFL) & ~O_NONBLOCK);
        message put = make_request(OP_PUT, cat("burst", i), "x");
        ASSERT_TRUE(send_all(burst[i], &put, sizeof put));
    }
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    for (int i = 0; i < n; i++) {
        message rep;
        ASSERT_TRUE(recv_all(burst[i], &rep, sizeof rep)) << i;
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(key_of(rep), cat("burst", i));
    }
}

TEST_F(ServerE2E, ConnectionsAreHandedToWorkersInRotation)
{
    const int threads = 3;
    ASSERT_TRUE(start(threads));
    std::vector<int> workers;
    for (int i = 0; i < 3 * threads; i++) {
        int fd = client();
        ASSERT_GE(fd, 0);
        std::string key = cat("turn", i);
        ASSERT_EQ(exchange(fd, make_request(OP_GET, key)).status, 240);
        workers.push_back(worker_of(key));
    }
    expect_rotation(workers, threads);
}

// The descriptor limit reached: accepting fails and is reported, the accepted
// connections are still served, and the waiting ones are taken once some
// close, the rotation going on where it stopped.
TEST_F(ServerE2E, AcceptFailingForWantOfDescriptorsRecoversWhenSomeClose)
{
    const int threads = 3, limit = 32, waiting = 3;
    ASSERT_TRUE(start(threads, 2, false, server_limits{limit, 0, {}}));
    ASSERT_TRUE(wait_until([&] { return count_fds(srv.pid, "socket:") == 1; })); // the probe closed
    // A worker creates its epoll instance when its thread first runs, which on
    // a loaded machine can be after the start-up probe; one that finds no
    // descriptor left retries until one frees. Count the room once all exist.
    // Workers that outnumber the CPUs share one more, made before them, to
    // see which of them have events (the server's mask is this test's).
    int epolls = threads + (threads > cpu_count() ? 1 : 0);
    ASSERT_TRUE(wait_until([&] { return count_fds(srv.pid, "anon_inode:[eventpoll]") == epolls; }));
    int room = limit - count_fds(srv.pid);
    ASSERT_GE(room, waiting + 1) << "the server uses " << count_fds(srv.pid) << " descriptors";
    std::vector<int> fds;
    for (int i = 0; i < room + waiting; i++) {
        fds.push_back(client());
        ASSERT_GE(fds.back(), 0);
    }
    EXPECT_TRUE(wait_until([&] { return read_file(srv.err_path).find("ERROR on accept: ") != std::string::npos; }))
        << read_file(srv.err_path);
    // Counted now rather than foreseen: a sanitizer runtime may hold a descriptor for a while.
    int accepted = count_fds(srv.pid, "socket:") - 1;
    ASSERT_GE(accepted, waiting);
    ASSERT_LT(accepted, (int)fds.size()) << "no connection waits";
    std::vector<int> workers;
    for (int i = 0; i < accepted; i++) {
        std::string key = cat("fd", i);
        ASSERT_EQ(exchange(fds[i], make_request(OP_GET, key)).status, 240) << "accepted connection " << i;
        workers.push_back(worker_of(key));
    }
    for (int i = accepted; i < (int)fds.size(); i++) {
        message get = make_request(OP_GET, cat("fd", i));
        ASSERT_TRUE(send_all(fds[i], &get, sizeof get));
    }
    // One more than wait, in case a sanitizer runtime has taken a descriptor since.
    int closed = std::min(accepted, (int)fds.size() - accepted + 1);
    for (int i = 0; i < closed; i++)
        drop(fds[i]);
    for (int i = accepted; i < (int)fds.size(); i++) {
        message rep;
        ASSERT_TRUE(recv_all(fds[i], &rep, sizeof rep))
            << "waiting connection " << i << " of " << fds.size() << " never served; " << accepted
            << " were accepted at first; the server now holds " << count_fds(srv.pid) << " descriptors, "
            << count_fds(srv.pid, "socket:") << " sockets";
        EXPECT_EQ(rep.status, 240);
        workers.push_back(worker_of(cat("fd", i)));
    }
    expect_rotation(workers, threads); // the accepted ones, then the waiting ones
    ASSERT_TRUE(is_running(srv.pid));
    for (int i = closed; i < (int)fds.size(); i++)
        drop(fds[i]);
    ASSERT_TRUE(wait_until([&] { return count_fds(srv.pid, "socket:") == 1; }));
    int fd = client();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "after", "x")).status, 200);
}

// The thread sanitizer's runtime adds a thread of its own.
#if defined(__SANITIZE_THREAD__)
const int runtime_threads = 1;
#elif defined(__has_feature)
const int runtime_threads = __has_feature(thread_sanitizer) ? 1 : 0;
#else
const int runtime_threads = 0;
#endif

// The main thread and one thread per worker, nothing else.
TEST_F(ServerE2E, RunsTheMainThreadTheLogWriterAndOneThreadPerWorker)
{
    const int threads = 4;
    ASSERT_TRUE(start(threads));
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "t", "x")).status, 200);
    EXPECT_EQ(count_threads(srv.pid), 2 + threads + runtime_threads);
}

// thread_pool_size=0 starts one worker per CPU of the server's affinity mask
// (and cgroup quota); a pool larger than that warns once on stderr and runs
// as asked. The server inherits the mask of the thread that starts it.
TEST_F(ServerE2E, PoolSizedToTheCpusItMayRunOn)
{
    cpu_set_t old;
    ASSERT_EQ(sched_getaffinity(0, sizeof old, &old), 0);
    std::vector<int> mine;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &old))
            mine.push_back(c);
    struct {
        int mask_cpus;
        int pool;
    } cases[] = {{1, 0}, {2, 0}, {1, 2}, {2, 2}, {1, 1}};
    for (const auto &c : cases) {
        if (c.mask_cpus > (int)mine.size())
            continue;
        SCOPED_TRACE(cat("mask of ", c.mask_cpus, " CPUs, thread_pool_size=", c.pool));
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (int i = 0; i < c.mask_cpus; i++)
            CPU_SET(mine[i], &narrow);
        ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
        int cpus = cpu_count(); // the cgroup quota may allow fewer
        bool up = start(c.pool);
        ASSERT_EQ(sched_setaffinity(0, sizeof old, &old), 0);
        ASSERT_TRUE(up);
        int fd = client();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, "t", "x")).status, 200);
        int workers = c.pool == 0 ? cpus : c.pool;
        EXPECT_EQ(count_threads(srv.pid), 2 + workers + runtime_threads);
        std::string warning = c.pool > cpus ? cat("thread_pool_size ", c.pool, " is more than the ", cpus,
                                                  " CPUs this server may run on; workers will share CPUs\n")
                                            : "";
        EXPECT_EQ(read_file(srv.err_path), warning);
        drop(fd);
        stop_server(srv);
    }
}

// ---- storage write failures ----

// A file-size limit 100 bytes into the third record of set 0: writes there are
// short, writes past it fail. Those PUTs and DELs are answered 249, and the
// cache keeps nothing of the failed PUT.
TEST_F(ServerE2E, FailedStorageWritesAnswer249AndLeaveNoTrace)
{
    auto record = [](const std::string &k, const std::string &v) {
        std::string r(512, '\0');
        memcpy(r.data(), k.data(), k.size());
        memcpy(r.data() + 256, v.data(), v.size());
        return r;
    };
    // Set 0: 'b' at 0, 'bb' at 512, 'dd' at 1024 (the limit).
    std::string file0 = record("b", "old0") + record("bb", "old1") + record("dd", "old2");
    write_file(dir + "/File0.txt", file0);
    ASSERT_TRUE(start(2, 8, true, server_limits{0, 1024 + 100, {}})); // stdout on a pipe: no size limit
    int fd = client();
    ASSERT_GE(fd, 0);
    struct step {
        int op;
        const char *key, *value;
        int status;
        const char *got; // GET of key afterwards: its value, or nullptr for 240
        bool check_get;
    } steps[] = {
        {OP_PUT, "dd", "new", 249, "old2", true}, // in place: the key bytes land, the value does not
        {OP_PUT, "ff", "new", 249, nullptr, true}, // append past the limit
        {OP_PUT, "bb", "new1", 200, "new1", true}, // in place below the limit
        {OP_DEL, "b", "", 200, nullptr, true},
        {OP_PUT, "a", "set1", 200, "set1", true}, // File1.txt is empty
        {OP_PUT, "dd", "again", 249, "old2", true},
        // Its first 100 zero bytes land: the record is left as the system left it.
        {OP_DEL, "dd", "", 249, nullptr, false},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(std::to_string(st.op) + " " + st.key);
        exchange(fd, make_request(OP_GET, st.key)); // so the cache holds the key if it can
        EXPECT_EQ(exchange(fd, make_request(st.op, st.key, st.value)).status, st.status);
        if (!st.check_get)
            continue;
        message rep = exchange(fd, make_request(OP_GET, st.key));
        EXPECT_EQ(rep.status, st.got ? 200 : 240);
        EXPECT_EQ(value_of(rep), st.got ? st.got : "");
    }
    std::string after = read_file(dir + "/File0.txt");
    EXPECT_EQ(after.size(), 3u * 512);
    EXPECT_EQ(after.substr(1024 + 256), file0.substr(1024 + 256)) << "the value field past the limit changed";
    std::string err = read_file(srv.err_path);
    EXPECT_NE(err.find("file_put: write: File too large"), std::string::npos) << err;
    EXPECT_NE(err.find("file_del: write: File too large"), std::string::npos) << err;
}

} // namespace
