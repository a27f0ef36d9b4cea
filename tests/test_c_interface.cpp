// The installed C interface (kvstore.h) against a scripted peer: the bytes
// each call sends, what each status copies where, the -1 cases and their
// errno; and one round trip against the real server.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "fake_peer.h"
#include "kvstore.h"
#include "test_util.h"

namespace {

static_assert((int)KV_FIELD_SIZE == (int)FIELD_SIZE && (int)KV_RECORD_SIZE == (int)MESSAGE_SIZE);

std::string bytes(const char *f) { return std::string(f, KV_FIELD_SIZE); }

int connect_to(fake_peer &peer)
{
    peer.start();
    int fd = kv_connect("127.0.0.1", peer.port());
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

enum call { GET, PUT, PUT_NULL_VALUE, DEL };

TEST(CInterface, EachCallSendsItsRecordAndCopiesTheValueOnlyOn200)
{
    struct row {
        call what;
        int status;
        bool value_copied;
    } rows[] = {
        {GET, 200, true},  {GET, 240, false}, {GET, 249, false}, {GET, 7, false},
        {PUT, 200, false}, {PUT, 249, false}, {PUT_NULL_VALUE, 200, false},
        {DEL, 200, false}, {DEL, 240, false}, {DEL, 255, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(cat("call ", (long long)r.what, " status ", r.status));
        fake_peer peer({answer(r.status, "k", "stored")});
        int fd = connect_to(peer);
        ASSERT_GE(fd, 0);
        field key = make_field("k"), value = make_field("caller's");
        key[100] = 'J'; // bytes after the terminator are not read: zeros travel
        int got = -2, op = 0;
        switch (r.what) {
        case GET: got = kv_get(fd, key.data(), value.data()); op = OP_GET; break;
        case PUT: got = kv_put(fd, key.data(), value.data()); op = OP_PUT; break;
        case PUT_NULL_VALUE: got = kv_put(fd, key.data(), nullptr); op = OP_PUT; break;
        case DEL: got = kv_del(fd, key.data()); op = OP_DEL; break;
        }
        EXPECT_EQ(got, r.status);
        EXPECT_EQ(bytes(value.data()), bytes((r.value_copied ? make_field("stored") : make_field("caller's")).data()));
        EXPECT_EQ(kv_close(fd), 0);
        peer.join();
        auto req = peer.requests();
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].status, op);
        EXPECT_EQ(bytes(req[0].key), bytes(make_field("k").data()));
        EXPECT_EQ(bytes(req[0].value), r.what == PUT ? bytes(make_field("caller's").data()) : std::string(256, '\0'));
    }
}

// Keys and values are read up to their first zero or their 256th byte, never
// past: under AddressSanitizer a read past a short buffer fails the test.
TEST(CInterface, ShortBuffersAreNotReadPast)
{
    struct row {
        std::string key, value;
    } rows[] = {{"color", "blue"}, {"", ""}, {"k", std::string(255, 'v')}, {std::string(255, 'k'), "v"}};
    for (const row &r : rows) {
        SCOPED_TRACE(cat("key ", (long long)r.key.size(), " value ", (long long)r.value.size()));
        // Exact-size heap copies.
        auto exact = [](const std::string &text) {
            size_t n = text.size() + 1;
            char *p = (char *)malloc(n);
            memcpy(p, text.c_str(), n);
            return p;
        };
        char *key = exact(r.key), *value = exact(r.value);
        fake_peer peer({answer(200, "", ""), answer(200, "", ""), answer(200, "", "")});
        int fd = connect_to(peer);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(kv_put(fd, key, value), 200);
        EXPECT_EQ(kv_del(fd, key), 200);
        char got[KV_FIELD_SIZE];
        EXPECT_EQ(kv_get(fd, key, got), 200);
        kv_close(fd);
        peer.join();
        auto req = peer.requests();
        ASSERT_EQ(req.size(), 3u);
        std::string want_key = r.key + std::string(KV_FIELD_SIZE - r.key.size(), '\0');
        std::string want_value = r.value + std::string(KV_FIELD_SIZE - r.value.size(), '\0');
        for (const auto &q : req)
            EXPECT_EQ(bytes(q.key), want_key);
        EXPECT_EQ(bytes(req[0].value), want_value);
        EXPECT_EQ(bytes(req[1].value), std::string(KV_FIELD_SIZE, '\0'));
        free(key);
        free(value);
    }
    // String literals, as a C caller writes them.
    fake_peer peer({answer(200, "", "")});
    int fd = connect_to(peer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kv_put(fd, "color", "blue"), 200);
    kv_close(fd);
    peer.join();
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(bytes(peer.requests()[0].value), bytes(make_field("blue").data()));
}

TEST(CInterface, FailuresGiveMinusOneWithErrnoAndCopyNothing)
{
    field key = make_field("k"), value = make_field("caller's");
    errno = 0;
    EXPECT_EQ(kv_get(3, nullptr, value.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kv_del(-1, key.data()), -1);
    EXPECT_EQ(errno, EBADF);

    // A reply cut short: the peer sends half a record, then hangs up.
    std::string half = record_bytes(200, "k", "stored").substr(0, 300);
    fake_peer peer({fake_reply{{half}, true}});
    int fd = connect_to(peer);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(kv_get(fd, key.data(), value.data()), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(bytes(value.data()), bytes(make_field("caller's").data()));
    // The peer is gone: a later request fails too, without SIGPIPE.
    EXPECT_EQ(kv_put(fd, key.data(), value.data()), -1);
    kv_close(fd);
    EXPECT_EQ(kv_connect(nullptr, 80), -1);
    EXPECT_EQ(kv_connect("127.0.0.1", 0), -1);
}

// A key or value that does not fit its field with a terminator is refused
// before anything is sent, and the socket goes on serving.
TEST(CInterface, TooLongKeysAndValuesAreRefusedWithEinval)
{
    std::string full(KV_FIELD_SIZE, 'x'), longer(300, 'y');
    struct row {
        call what;
        const std::string *key, *value;
    } rows[] = {{GET, &full, nullptr}, {DEL, &full, nullptr}, {PUT, &full, nullptr},
                {PUT, &longer, nullptr}, {PUT, nullptr, &full}, {PUT, nullptr, &longer}};
    for (const row &r : rows) {
        SCOPED_TRACE(cat("call ", (long long)r.what, " key ", (long long)(r.key ? r.key->size() : 1), " value ",
                         (long long)(r.value ? r.value->size() : 1)));
        // Exact-size heap copies with no terminator: a read past them is an ASan report.
        auto exact = [](const std::string *text) {
            std::string t = text ? *text : std::string("k");
            char *p = (char *)malloc(text ? t.size() : t.size() + 1);
            memcpy(p, t.c_str(), text ? t.size() : t.size() + 1);
            return p;
        };
        char *key = exact(r.key), *value = exact(r.value);
        fake_peer peer({answer(200, "after", "")});
        int fd = connect_to(peer);
        ASSERT_GE(fd, 0);
        char got[KV_FIELD_SIZE] = "caller's";
        errno = 0;
        int result = -2;
        switch (r.what) {
        case GET: result = kv_get(fd, key, got); break;
        case DEL: result = kv_del(fd, key); break;
        default: result = kv_put(fd, key, value); break;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(got, "caller's");
        EXPECT_EQ(kv_put(fd, "after", "v"), 200); // the socket is still in step
        kv_close(fd);
        peer.join();
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(key_of(peer.requests()[0]), "after");
        free(key);
        free(value);
    }
}

// A reply that comes after its call gave up (here a receive timeout) never
// answers the next request: every call after a -1 fails too.
TEST(CInterface, AReplyLateForItsCallAnswersNoOther)
{
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "kv_exchange" : "kv_get");
        fake_peer peer({fake_reply{{record_bytes(200, "k", "k's value")}, false, 300}, answer(240, "missing", "")});
        peer.start();
        int fd = kv_connect("127.0.0.1", peer.port());
        ASSERT_GE(fd, 0);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        field value = make_field("caller's");
        message request = make_request(OP_GET, "k"), reply{};
        errno = 0;
        EXPECT_EQ(raw ? kv_exchange(fd, &request, &reply) : kv_get(fd, "k", value.data()), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        usleep(400000); // the late reply has arrived by now
        request = make_request(OP_GET, "missing");
        int later = raw ? kv_exchange(fd, &request, &reply) : kv_get(fd, "missing", value.data());
        EXPECT_EQ(later, -1);
        EXPECT_EQ(bytes(value.data()), bytes(make_field("caller's").data()));
        EXPECT_EQ(kv_del(fd, "k"), -1);
        EXPECT_EQ(kv_close(fd), 0);
    }
}

TEST(CInterface, RoundTripWithTheServer)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 2);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    int fd = kv_connect("localhost", port);
    ASSERT_GE(fd, 0);
    field key = make_field("color"), value = make_field("blue"), got = make_field("");
    EXPECT_EQ(kv_put(fd, "color", "blue"), KV_OK);
    EXPECT_EQ(kv_get(fd, key.data(), got.data()), KV_OK);
    EXPECT_EQ(bytes(got.data()), bytes(value.data()));
    EXPECT_EQ(kv_del(fd, key.data()), KV_OK);
    EXPECT_EQ(kv_del(fd, key.data()), KV_NOT_FOUND);
    EXPECT_EQ(kv_get(fd, key.data(), got.data()), KV_NOT_FOUND);
    message raw = make_request(9, "odd"), reply{};
    EXPECT_EQ(kv_exchange(fd, &raw, &reply), 0);
    EXPECT_EQ(reply.status, 9); // an unknown op comes back unchanged
    EXPECT_EQ(kv_close(fd), 0);
    stop_server(s);
    remove_tree(dir);
}

} // namespace
