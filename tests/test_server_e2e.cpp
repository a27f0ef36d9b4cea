// End-to-end tests of the server's wire behaviour: the built `server` runs in a
// temporary folder on a free loopback port and the tests speak raw 513-byte
// records to it.
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A whole 256-byte field from raw bytes (shorter input is zero-padded).
void set_field(char *field, const std::string &bytes)
{
    memset(field, 0, FIELD_SIZE);
    memcpy(field, bytes.data(), std::min(bytes.size(), (size_t)FIELD_SIZE));
}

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
    bool start(int threads = 2, int cache = 2)
    {
        port = free_port();
        write_settings(dir, port, cache, threads);
        srv = start_server(dir, port);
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
            EXPECT_NE(out.find("[Worker thread] New client assigned at socket " + std::to_string(sock) + "\n"),
                      std::string::npos);
        }
        return sock;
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
    std::string ours = "[Worker thread] New client assigned at socket " + std::to_string(sock) + "\n";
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
        std::string line = "[PUT][Socket:" + std::to_string(sock) + "] Key:" + key + " Value:" + value + "\n";
        EXPECT_TRUE(wait_output(srv, out, line)) << out;
        EXPECT_TRUE(wait_output(srv, out, "[GET][Socket:" + std::to_string(sock) + "] Key:" + key + "\n"));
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
        std::string key = "split" + std::to_string(cut), value = "v" + std::to_string(cut);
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
            reqs.push_back(make_request(OP_PUT, "n" + std::to_string(n) + "k" + std::to_string(i), "v" + std::to_string(i)));
        for (int i = 0; i < n / 2; i++)
            reqs.push_back(make_request(OP_GET, "n" + std::to_string(n) + "k" + std::to_string(i)));
        ASSERT_TRUE(send_all(fd, reqs.data(), reqs.size() * sizeof(message)));
        std::vector<message> reps(reqs.size());
        ASSERT_TRUE(recv_all(fd, reps.data(), reps.size() * sizeof(message)));
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reps[i].status, 200);
            EXPECT_EQ(key_of(reps[i]), key_of(reqs[i]));
            EXPECT_EQ(value_of(reps[i]), "v" + std::to_string(i % (n / 2)));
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
            reqs.push_back(make_request(OP_PUT, "half" + std::to_string(i), "v"));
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

} // namespace
