// The request library against a scripted peer on loopback: what each status
// copies where, the request bytes on the wire, replies in pieces, and the -1
// cases (null key, bad descriptor, peer closing, signals); kv_connect.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "KVClientLibrary.h"
#include "fake_peer.h"
#include "test_util.h"

namespace {

// A 256-byte field holding text, zeros after it.
struct field {
    // No terminator is guaranteed: a text of 256 characters would fill the array to its last byte.
    char b[FIELD_SIZE];
    // The text must fit: up to FIELD_SIZE bytes with a zero fill, one fewer with any other fill,
    // because a terminator is then written at b[text.size()]. field("caller's", 'X') is 8
    // characters, one zero and 247 X's, so even a single byte written behind the text shows when
    // whole fields are compared.
    explicit field(const std::string &text = "", char fill = 0)
    {
        memset(b, fill, sizeof b);
        memcpy(b, text.data(), text.size());
        if (fill != 0)
            b[text.size()] = 0;
    }
    // Goes past the terminator on purpose; comparing C strings would miss a changed tail.
    std::string bytes() const { return std::string(b, sizeof b); }
};

std::string zeros() { return std::string(FIELD_SIZE, '\0'); }

// Connects to the peer; a receive timeout turns a hang into a -1.
int connect_to(fake_peer &peer)
{
    peer.start();
    int fd = connect_port(peer.port());
    // The five seconds bound each recv on its own, so a reply in several pieces gets them anew for
    // every piece. An expired wait fails with EAGAIN, not EINTR, so a loop that retries
    // interrupted reads still comes to an end.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads FIELD_SIZE bytes from error_msg, which therefore has to be an array of at least that size
// and not a pointer to a short literal.
std::string error_text() { return std::string(error_msg, FIELD_SIZE); }

std::string field_bytes(const char *f) { return std::string(f, FIELD_SIZE); }

TEST(ClientLibrary, ErrorMsgIsKeyNotFoundThenZeros)
{
    EXPECT_STREQ(error_msg, "Key not found!");
    // The text has 14 characters, so 242 zeros must follow. The tail matters because the library
    // copies the message into the caller's buffer as a whole field.
    EXPECT_EQ(error_text(), std::string("Key not found!") + std::string(FIELD_SIZE - 14, '\0'));
}

TEST(ClientLibrary, GetFoundCopiesValueFieldOnly)
{
    fake_peer peer({answer(200, "k", "stored")});
    int fd = connect_to(peer);
    // Both output buffers start with their own filler, so a copy into the wrong one, or one that
    // stops at the terminator, leaves a visible trace.
    field key("k"), value("caller's", 'X'), error("untouched", 'E');
    key.b[100] = 'J'; // bytes after the terminator travel too
    EXPECT_EQ(get(fd, key.b, value.b, error.b), 200);
    EXPECT_EQ(value.bytes(), field("stored").bytes());
    EXPECT_EQ(error.bytes(), field("untouched", 'E').bytes());
    // Closed before the join, so that a peer still reading sees the end of the stream; the
    // requests are looked at only after the join.
    close(fd);
    peer.join();
    auto req = peer.requests();
    ASSERT_EQ(req.size(), 1u);
    // Requests and replies share one record layout: the status field carries the operation code on
    // the way out and the result on the way back.
    EXPECT_EQ(req[0].status, OP_GET);
    EXPECT_EQ(field_bytes(req[0].key), key.bytes());
    EXPECT_EQ(field_bytes(req[0].value), zeros()); // not the caller's value
}

TEST(ClientLibrary, GetNotFoundCopiesErrorAndLeavesValue)
{
    // The value "ignored" must reach neither buffer: on 240 the error text comes from the
    // library's own error_msg, not from the reply.
    fake_peer peer({answer(240, "k", "ignored")});
    int fd = connect_to(peer);
    field key("k"), value("caller's", 'X'), error("old", 'E');
    EXPECT_EQ(get(fd, key.b, value.b, error.b), 240);
    EXPECT_EQ(error.bytes(), error_text());
    EXPECT_EQ(value.bytes(), field("caller's", 'X').bytes());
    close(fd);
}

TEST(ClientLibrary, GetOtherStatusCopiesValueAndReturnsUnsignedStatus)
{
    // Of the statuses get can receive, 240 is the special case; those listed here copy the value
    // just as 200 does. 249 and 255 have the top bit set: read as a signed char they would come
    // back as -7 and -1, and -1 would pass for a failed exchange.
    for (int status : {0, 7, 201, 249, 255}) {
        fake_peer peer({answer(status, "k", cat("v", status))});
        int fd = connect_to(peer);
        field key("k"), value("caller's", 'X'), error("old", 'E');
        EXPECT_EQ(get(fd, key.b, value.b, error.b), status);
        EXPECT_EQ(value.bytes(), field(cat("v", status)).bytes()) << status;
        EXPECT_EQ(error.bytes(), field("old", 'E').bytes()) << status;
        close(fd);
    }
}

TEST(ClientLibrary, DelCopiesErrorOnlyOnNotFound)
{
    struct row {
        int status;
        // True for 240 alone. 249 reports a failure too, yet leaves the buffer as it was, so a
        // caller has to look at the status before it uses the error text.
        bool error_copied;
    } rows[] = {{200, false}, {240, true}, {249, false}, {2, false}};
    for (const row &r : rows) {
        fake_peer peer({answer(r.status, "k", "v")});
        int fd = connect_to(peer);
        field key("k"), error("old", 'E');
        EXPECT_EQ(del(fd, key.b, error.b), r.status);
        EXPECT_EQ(error.bytes(), r.error_copied ? error_text() : field("old", 'E').bytes()) << r.status;
        close(fd);
        peer.join();
        auto req = peer.requests();
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].status, OP_DEL);
        EXPECT_EQ(field_bytes(req[0].key), key.bytes());
        EXPECT_EQ(field_bytes(req[0].value), zeros());
    }
}

TEST(ClientLibrary, PutSendsValueAndNeverCopiesError)
{
    // 240 is in the list because get and del copy the error text for it; put must not, even if all
    // three come to share their reply handling.
    for (int status : {200, 240, 249}) {
        fake_peer peer({answer(status, "k", "v")});
        int fd = connect_to(peer);
        field key("k"), value("new value"), error("old", 'E');
        // Byte 200 lies far behind the terminator of "new value". It has to arrive at the peer and
        // still be in the caller's buffer afterwards, so put neither cuts the value at its zero
        // nor writes to it.
        value.b[200] = 'J';
        EXPECT_EQ(put(fd, key.b, value.b, error.b), status);
        EXPECT_EQ(error.bytes(), field("old", 'E').bytes()) << status;
        EXPECT_EQ(value.b[200], 'J');
        close(fd);
        peer.join();
        auto req = peer.requests();
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].status, OP_PUT);
        EXPECT_EQ(field_bytes(req[0].key), key.bytes());
        EXPECT_EQ(field_bytes(req[0].value), value.bytes());
    }
}

TEST(ClientLibrary, PutWithNullValueSendsEmptyValue)
{
    fake_peer peer({answer(200, "k")});
    int fd = connect_to(peer);
    field key("k");
    // The error pointer may be null here as well, since put copies no error text.
    EXPECT_EQ(put(fd, key.b, nullptr, nullptr), 200);
    close(fd);
    peer.join();
    ASSERT_EQ(peer.requests().size(), 1u);
    // A null value still goes out as a full field of zeros, which keeps the request at its fixed
    // size.
    EXPECT_EQ(field_bytes(peer.requests()[0].value), zeros());
}

TEST(ClientLibrary, NullKeyPrintsNoticeAndSendsNothing)
{
    // A single scripted answer, reserved for the valid get at the end; the three refused calls
    // must not use it up.
    fake_peer peer({answer(200, "after", "v")});
    int fd = connect_to(peer);
    field value("v"), error("old", 'E');
    testing::internal::CaptureStdout();
    EXPECT_EQ(get(fd, nullptr, value.b, error.b), -1);
    EXPECT_EQ(del(fd, nullptr, error.b), -1);
    EXPECT_EQ(put(fd, nullptr, value.b, error.b), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid PARAM to get\nInvalid PARAM to del\nInvalid PARAM to put\n");
    EXPECT_EQ(error.bytes(), field("old", 'E').bytes());
    // The next real request is the first thing the peer sees.
    field key("after");
    EXPECT_EQ(get(fd, key.b, value.b, error.b), 200);
    close(fd);
    peer.join();
    auto req = peer.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(key_of(req[0]), "after");
}

TEST(ClientLibrary, ReplyInPiecesIsGathered)
{
    std::string reply = record_bytes(200, "k", "pieced together");
    // The first reply is cut at bytes 1 and 300, the second at byte 257. A library that took one
    // recv for a whole record would return with part of the value still on its way, and the rest
    // would then be read as the start of the next reply.
    fake_peer peer({fake_reply{{reply.substr(0, 1), reply.substr(1, 299), reply.substr(300)}},
                    fake_reply{{reply.substr(0, 257), reply.substr(257)}}});
    int fd = connect_to(peer);
    field key("k"), value, error;
    EXPECT_EQ(get(fd, key.b, value.b, error.b), 200);
    EXPECT_EQ(value.bytes(), field("pieced together").bytes());
    // Clears the first result, so the second comparison cannot pass on leftover bytes.
    value = field();
    EXPECT_EQ(get(fd, key.b, value.b, error.b), 200);
    EXPECT_EQ(value.bytes(), field("pieced together").bytes());
    close(fd);
}

TEST(ClientLibrary, SeveralExchangesOnOneConnectionInOrder)
{
    // Replies are matched to requests by order alone. The statuses run 200, 200, 240, 200, so
    // bytes left unread or a request sent twice would shift the later answers and show.
    fake_peer peer({answer(200, "a"), answer(200, "a", "one"), answer(240, "b"), answer(200, "a")});
    int fd = connect_to(peer);
    field a("a"), b("b"), one("one"), value, error;
    EXPECT_EQ(put(fd, a.b, one.b, error.b), 200);
    EXPECT_EQ(get(fd, a.b, value.b, error.b), 200);
    EXPECT_EQ(value.bytes(), one.bytes());
    EXPECT_EQ(get(fd, b.b, value.b, error.b), 240);
    EXPECT_EQ(del(fd, a.b, error.b), 200);
    close(fd);
    peer.join();
    auto req = peer.requests();
    ASSERT_EQ(req.size(), 4u);
    int ops[] = {OP_PUT, OP_GET, OP_GET, OP_DEL};
    const char *keys[] = {"a", "a", "b", "a"};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(req[i].status, ops[i]) << i;
        EXPECT_EQ(key_of(req[i]), keys[i]) << i;
    }
}

TEST(ClientLibrary, PeerClosingMidReplyGivesMinusOneAndCopiesNothing)
{
    // Status 240 is chosen on purpose: code that acted on the status before the whole record had
    // arrived would copy the error text, and the check on the error buffer would fail.
    std::string reply = record_bytes(240, "k", "partial");
    for (int op : {OP_GET, OP_DEL, OP_PUT}) {
        fake_peer peer({fake_reply{{reply.substr(0, 300)}, true}});
        int fd = connect_to(peer);
        field key("k"), value("caller's", 'X'), error("old", 'E');
        int status = op == OP_GET ? get(fd, key.b, value.b, error.b)
                     : op == OP_DEL ? del(fd, key.b, error.b)
                                    : put(fd, key.b, value.b, error.b);
        EXPECT_EQ(status, -1) << op;
        EXPECT_EQ(value.bytes(), field("caller's", 'X').bytes()) << op;
        EXPECT_EQ(error.bytes(), field("old", 'E').bytes()) << op;
        close(fd);
    }
}

TEST(ClientLibrary, PeerClosingBeforeReplyGivesMinusOne)
{
    // With nothing sent before the close, recv can report the end of the stream as 0, which is no
    // error to errno; the library has to turn it into -1 instead of reading on.
    fake_peer peer({fake_reply{{}, true}});
    int fd = connect_to(peer);
    field key("k"), value("caller's", 'X'), error("old", 'E');
    EXPECT_EQ(get(fd, key.b, value.b, error.b), -1);
    EXPECT_EQ(value.bytes(), field("caller's", 'X').bytes());
    EXPECT_EQ(error.bytes(), field("old", 'E').bytes());
    close(fd);
}

TEST(ClientLibrary, WritingToAClosedConnectionDoesNotRaiseSigpipe)
{
    signal(SIGPIPE, SIG_DFL); // the process would die if the library let SIGPIPE through
    fake_peer peer({fake_reply{{}, true}});
    int fd = connect_to(peer);
    field key("k"), value("v"), error;
    EXPECT_EQ(put(fd, key.b, value.b, error.b), -1);
    peer.join();
    // Over TCP the first send after the peer has closed may still succeed and only provoke a
    // reset; a later one then fails with EPIPE, the case that raises SIGPIPE. Hence several
    // rounds, through all three calls.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(put(fd, key.b, value.b, error.b), -1);
        EXPECT_EQ(get(fd, key.b, value.b, error.b), -1);
        EXPECT_EQ(del(fd, key.b, error.b), -1);
    }
    close(fd);
}

TEST(ClientLibrary, BadDescriptorGivesMinusOneAndCopiesNothing)
{
    // -1 is also what a failed kv_connect returns, so a caller may well pass it straight on.
    field key("k"), value("caller's", 'X'), error("old", 'E');
    EXPECT_EQ(get(-1, key.b, value.b, error.b), -1);
    EXPECT_EQ(del(-1, key.b, error.b), -1);
    EXPECT_EQ(put(-1, key.b, value.b, error.b), -1);
    EXPECT_EQ(value.bytes(), field("caller's", 'X').bytes());
    EXPECT_EQ(error.bytes(), field("old", 'E').bytes());
}

std::atomic<int> signals_seen{0};
// Does nothing but an atomic increment, because a handler can run in the middle of any other call.
void count_signal(int) { signals_seen++; }

TEST(ClientLibrary, InterruptedReadIsRetried)
{
    struct sigaction sa {};
    sa.sa_handler = count_signal; // no SA_RESTART: a blocked recv returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);

    fake_peer peer({fake_reply{{record_bytes(200, "k", "late")}, false, 400}});
    int fd = connect_to(peer);
    pthread_t self = pthread_self();
    std::thread interrupter([self] {
        // Three signals about 80 ms apart, sent with pthread_kill to the test's own thread, so
        // that they interrupt its recv and not some other thread.
        for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            pthread_kill(self, SIGUSR1);
        }
    });
    field key("k"), value, error;
    EXPECT_EQ(get(fd, key.b, value.b, error.b), 200);
    // Joined before the old action is restored: SIGUSR1 ends the process by default, so none may
    // be sent after that.
    interrupter.join();
    EXPECT_EQ(value.bytes(), field("late").bytes());
    // Without a delivered signal the test would pass having interrupted nothing.
    EXPECT_GE(signals_seen.load(), 1);
    close(fd);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(ClientLibrary, PrintMessageShowsStatusKeyAndValue)
{
    message m = make_request(3, "color", "blue");
    testing::internal::CaptureStdout();
    printMessage(&m);
    // All 256 key bytes are now K, so printing with a plain %s would run on into whatever follows
    // the key.
    memset(m.key, 'K', FIELD_SIZE); // no terminator: printed no further than the field
    printMessage(&m);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Message Generated]\n[[Status:3]\n[Key:color]\n[Value:blue]]\n"
              "[Message Generated]\n[[Status:3]\n[Key:" +
                  std::string(FIELD_SIZE, 'K') + "]\n[Value:blue]]\n");
}

TEST(ClientLibrary, KvConnectReachesThePeerByAddressOrName)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        fake_peer peer({answer(200, "k", "by kv_connect")});
        testing::internal::CaptureStdout();
        int fd = kv_connect(host, peer.port());
        fflush(stdout);
        // kv_connect reports through its return value alone, whereas the shell prints a notice
        // when its connection fails.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_GE(fd, 0);
        // Started only after the connect: a listening socket completes connections into its
        // backlog before accept is called.
        peer.start();
        field key("k"), value, error;
        EXPECT_EQ(get(fd, key.b, value.b, error.b), 200);
        EXPECT_EQ(value.bytes(), field("by kv_connect").bytes());
        close(fd);
        peer.join();
    }
}

TEST(ClientLibrary, KvConnectFailureGivesMinusOneAndPrintsNothing)
{
    int closed_port = free_port(); // nothing listens there
    struct row {
        const char *what;
        const char *host;
        // Out-of-range ports must be refused before they are narrowed: in 16 bits 65536 becomes 0
        // and -1 becomes 65535, a different port altogether.
        int port;
    } rows[] = {
        {"refused", "127.0.0.1", closed_port}, {"null host", nullptr, closed_port},
        {"port 0", "127.0.0.1", 0},            {"port 65536", "127.0.0.1", 65536},
        {"negative port", "127.0.0.1", -1},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(kv_connect(r.host, r.port), -1) << r.what;
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << r.what;
    }
}

} // namespace
