// Connection handles (kv_open and the kv_handle_ calls of kvstore.h): plain
// against the real server, by name and by address; IPv6, timeouts and a
// peer hanging up against scripted peers; TLS against a TLS peer with
// certificates made here, the ways a server must be refused among them;
// many handles on many threads at once.
#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include "fake_peer.h"
#include "fake_tls_peer.h"
#include "kvstore.h"
#include "test_util.h"

namespace {

using std::string;

std::string bytes(const char *f) { return std::string(f, KV_FIELD_SIZE); }

kv_options plain_options(const char *host, int port)
{
    kv_options o;
    kv_options_init(&o, sizeof o);
    o.host = host;
    o.port = port;
    return o;
}

// The certificates, made once for the whole program and removed at its end;
// "" when openssl failed.
struct cert_folder {
    string dir = make_temp_dir();
    bool made = make_test_certificates(dir);
    ~cert_folder() { remove_tree(dir); }
};

const string &cert_dir()
{
    static const cert_folder folder;
    static const string none;
    return folder.made ? folder.dir : none;
}

string cert(const string &name) { return cert_dir() + "/" + name; }

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(ClientHandle, OptionsInitFillsTheDefaultsWithinTheGivenSize)
{
    kv_options o;
    memset(&o, 0x5a, sizeof o);
    kv_options_init(&o, sizeof o);
    EXPECT_EQ(o.size, sizeof o);
    EXPECT_STREQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(o.connect_timeout_ms, 0);
    EXPECT_EQ(o.request_timeout_ms, 0);
    EXPECT_EQ(o.tls, 0);
    EXPECT_EQ(o.tls_ca_file, nullptr);
    EXPECT_EQ(o.tls_server_name, nullptr);
    // A caller compiled when the record ended at port: nothing past it is
    // written, and kv_open takes the defaults for the rest.
    size_t old_size = offsetof(kv_options, port) + sizeof o.port;
    memset(&o, 0x5a, sizeof o);
    kv_options_init(&o, old_size);
    EXPECT_EQ(o.size, old_size);
    EXPECT_EQ(o.port, 8080);
    unsigned char after[sizeof o];
    memcpy(after, &o, sizeof o);
    for (size_t i = old_size; i < sizeof o; i++)
        ASSERT_EQ(after[i], 0x5a) << i;
    fake_peer peer({answer(200, "k", "old caller")});
    peer.start();
    o.port = peer.port();
    kv_handle *h = nullptr;
    ASSERT_EQ(kv_open(&o, &h), 0) << kv_handle_error(h);
    char value[KV_FIELD_SIZE] = "";
    EXPECT_EQ(kv_handle_get(h, "k", value), 200);
    EXPECT_STREQ(value, "old caller");
    kv_handle_close(h);
}

// A caller built with a later, larger record: the fields this library does
// not know are zeroed and its size kept; left so, kv_open takes the record,
// and one set is refused rather than quietly not done.
TEST(ClientHandle, OptionsOfANewerCallerAreTakenOnlyWithItsNewFieldsUnset)
{
    struct newer {
        kv_options o;
        int stricter;
        const char *more;
    } n;
    memset(&n, 0x5a, sizeof n);
    kv_options_init(&n.o, sizeof n);
    EXPECT_EQ(n.o.size, sizeof n);
    EXPECT_EQ(n.o.port, 8080);
    unsigned char after[sizeof n];
    memcpy(after, &n, sizeof n);
    for (size_t i = sizeof(kv_options); i < sizeof n; i++)
        ASSERT_EQ(after[i], 0) << i;

    fake_peer peer({answer(200, "k", "newer caller")});
    peer.start();
    n.o.port = peer.port();
    n.stricter = 1;
    kv_handle *h = nullptr;
    errno = 0;
    EXPECT_EQ(kv_open(&n.o, &h), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(string(kv_handle_error(h)),
              cat("kv_open: the options set a field this library does not know (byte ", offsetof(newer, stricter),
                  " of ", sizeof n, "; it knows ", sizeof(kv_options), ")"));
    kv_handle_close(h);
    // A size no record has: the caller never called kv_options_init.
    n.stricter = 0;
    n.o.size = (size_t)-1;
    EXPECT_EQ(kv_open(&n.o, &h), -1);
    EXPECT_EQ(errno, EINVAL);
    kv_handle_close(h);

    n.o.size = sizeof n;
    ASSERT_EQ(kv_open(&n.o, &h), 0) << kv_handle_error(h);
    char value[KV_FIELD_SIZE] = "";
    EXPECT_EQ(kv_handle_get(h, "k", value), 200);
    EXPECT_STREQ(value, "newer caller");
    kv_handle_close(h);
}

// Each host form reaches the real server; results are those of the socket calls.
TEST(ClientHandle, PlainRoundTripWithTheServerByAddressAndByName)
{
    string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 2);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        kv_options o = plain_options(host, port);
        o.connect_timeout_ms = 5000;
        o.request_timeout_ms = 5000;
        kv_handle *h = nullptr;
        ASSERT_EQ(kv_open(&o, &h), 0) << kv_handle_error(h);
        EXPECT_STREQ(kv_handle_error(h), "");
        EXPECT_EQ(kv_handle_failed(h), 0);
        char got[KV_FIELD_SIZE];
        memset(got, 'X', sizeof got);
        EXPECT_EQ(kv_handle_put(h, "color", "blue"), KV_OK);
        EXPECT_EQ(kv_handle_get(h, "color", got), KV_OK);
        EXPECT_EQ(bytes(got), bytes(make_field("blue").data()));
        EXPECT_EQ(kv_handle_del(h, "color"), KV_OK);
        EXPECT_EQ(kv_handle_del(h, "color"), KV_NOT_FOUND);
        memcpy(got, make_field("caller's").data(), KV_FIELD_SIZE);
        EXPECT_EQ(kv_handle_get(h, "color", got), KV_NOT_FOUND);
        EXPECT_STREQ(got, "caller's"); // left as it was
        message raw = make_request(9, "odd"), reply{};
        EXPECT_EQ(kv_handle_exchange(h, &raw, &reply), 0);
        EXPECT_EQ(reply.status, 9);
        // Refused before sending: the handle goes on.
        string longer(KV_FIELD_SIZE, 'k');
        errno = 0;
        EXPECT_EQ(kv_handle_put(h, longer.c_str(), "v"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(kv_handle_error(h), "key longer than 255 bytes");
        EXPECT_EQ(kv_handle_put(h, "k", longer.c_str()), -1);
        EXPECT_EQ(kv_handle_get(h, nullptr, got), -1);
        EXPECT_EQ(kv_handle_failed(h), 0);
        EXPECT_EQ(kv_handle_put(h, "after", "v"), KV_OK);
        kv_handle_close(h);
    }
    stop_server(s);
    remove_tree(dir);
}

TEST(ClientHandle, IPv6AddressReachesAPeerOnLoopback)
{
    fake_peer peer({answer(200, "k", "over v6")}, -1, true);
    ASSERT_NE(peer.port(), 0) << "no ::1 here";
    peer.start();
    kv_options o = plain_options("::1", peer.port());
    kv_handle *h = nullptr;
    ASSERT_EQ(kv_open(&o, &h), 0) << kv_handle_error(h);
    char got[KV_FIELD_SIZE] = "";
    EXPECT_EQ(kv_handle_get(h, "k", got), 200);
    EXPECT_STREQ(got, "over v6");
    kv_handle_close(h);
    peer.join();
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(key_of(peer.requests()[0]), "k");
}

// A failed open still gives a handle, which says why and refuses every call.
TEST(ClientHandle, OpenFailuresSayWhyAndTheHandleRefusesEveryCall)
{
    ASSERT_FALSE(cert_dir().empty());
    write_file(cert("empty.pem"), "");
    int closed_port = free_port(); // nothing listens there
    struct row {
        const char *name;
        string host;
        int port;
        int tls;
        string ca, cert, key;
        int err;
        string text; // the error text begins so
    } rows[] = {
        {"refused", "127.0.0.1", closed_port, 0, "", "", "", ECONNREFUSED,
         cat("cannot connect to 127.0.0.1:", closed_port, ": Connection refused")},
        {"port 0", "127.0.0.1", 0, 0, "", "", "", EINVAL, "kv_open: port 0 is outside 1 to 65535"},
        {"port 65536", "127.0.0.1", 65536, 0, "", "", "", EINVAL, "kv_open: port 65536 is outside 1 to 65535"},
        {"no host", "", 80, 0, "", "", "", EINVAL, "kv_open: no host"},
        {"certificate without key", "127.0.0.1", 80, 1, "", "client.pem", "", EINVAL,
         "kv_open: a client certificate needs both its certificate file and its key file"},
        {"missing CA file", "127.0.0.1", 80, 1, "missing.pem", "", "", EPROTO, "cannot load the CA file "},
        // A CA file holding no certificate never means "trust anything".
        {"empty CA file", "127.0.0.1", 80, 1, "empty.pem", "", "", EPROTO, "cannot load the CA file "},
        {"CA file without a certificate", "127.0.0.1", 80, 1, "client.key", "", "", EPROTO,
         "cannot load the CA file "},
        {"key not the certificate's", "127.0.0.1", 80, 1, "ca.pem", "client.pem", "stranger.key", EPROTO,
         "cannot load the client key "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kv_options o = plain_options(r.host.c_str(), r.port);
        o.tls = r.tls;
        string ca = r.ca.empty() ? "" : cert(r.ca), c = r.cert.empty() ? "" : cert(r.cert),
               k = r.key.empty() ? "" : cert(r.key);
        o.tls_ca_file = ca.empty() ? nullptr : ca.c_str();
        o.tls_cert_file = c.empty() ? nullptr : c.c_str();
        o.tls_key_file = k.empty() ? nullptr : k.c_str();
        kv_handle *h = nullptr;
        errno = 0;
        EXPECT_EQ(kv_open(&o, &h), -1);
        EXPECT_EQ(errno, r.err);
        ASSERT_NE(h, nullptr);
        string text = kv_handle_error(h);
        EXPECT_EQ(text.substr(0, r.text.size()), r.text) << text;
        EXPECT_EQ(kv_handle_failed(h), 1);
        char got[KV_FIELD_SIZE] = "caller's";
        errno = 0;
        EXPECT_EQ(kv_handle_get(h, "k", got), -1);
        EXPECT_EQ(errno, ENOTCONN);
        EXPECT_STREQ(got, "caller's");
        EXPECT_NE(string(kv_handle_error(h)).find(text), string::npos) << kv_handle_error(h);
        EXPECT_EQ(kv_handle_put(h, "k", "v"), -1);
        kv_handle_close(h);
    }
    // An empty name to check would check none.
    kv_options o = plain_options("127.0.0.1", 80);
    o.tls = 1;
    o.tls_server_name = "";
    kv_handle *h = nullptr;
    errno = 0;
    EXPECT_EQ(kv_open(&o, &h), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(kv_handle_error(h), "kv_open: tls_server_name is empty");
    kv_handle_close(h);
    EXPECT_EQ(kv_open(nullptr, nullptr), -1);
    EXPECT_EQ(kv_open(nullptr, &h), -1);
    EXPECT_STREQ(kv_handle_error(h), "kv_open: no options (fill them with kv_options_init)");
    kv_handle_close(h);
    kv_handle_close(nullptr);
}

// A file that cannot be opened is named with the system's reason.
TEST(ClientHandle, TlsFilesThatCannotBeOpenedSayWhy)
{
    ASSERT_FALSE(cert_dir().empty());
    string missing = cert("missing.pem"), ca = cert("ca.pem"), c = cert("client.pem"), k = cert("client.key");
    struct row {
        const char *ca, *cert, *key;
        string text;
    } rows[] = {
        {missing.c_str(), nullptr, nullptr, "cannot load the CA file " + missing + ": No such file or directory"},
        {ca.c_str(), missing.c_str(), k.c_str(),
         "cannot load the client certificate " + missing + ": No such file or directory"},
        {ca.c_str(), c.c_str(), missing.c_str(), "cannot load the client key " + missing + ": No such file or directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        kv_options o = plain_options("127.0.0.1", 80);
        o.tls = 1;
        o.tls_ca_file = r.ca;
        o.tls_cert_file = r.cert;
        o.tls_key_file = r.key;
        kv_handle *h = nullptr;
        errno = 0;
        EXPECT_EQ(kv_open(&o, &h), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(string(kv_handle_error(h)), r.text);
        kv_handle_close(h);
    }
}

// A listener that never accepts, its backlog filled by connections of our
// own: the next connect is never answered, and the timeout ends it.
TEST(ClientHandle, ConnectTimeoutEndsAConnectNobodyAnswers)
{
    int port = 0;
    int listener = listen_loopback(false, &port, 0);
    ASSERT_NE(port, 0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // Connect until one is left hanging: that one shows the queue is full.
    bool full = false;
    for (int i = 0; i < 16 && !full; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, (sockaddr *)&a, sizeof a);
        fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        full = poll(&p, 1, 200) == 0;
    }
    ASSERT_TRUE(full) << "the backlog never filled";
    kv_options o = plain_options("127.0.0.1", port);
    o.connect_timeout_ms = 300;
    kv_handle *h = nullptr;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kv_open(&o, &h), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    long long took = elapsed_ms(start);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(string(kv_handle_error(h)), cat("cannot connect to 127.0.0.1:", port, ": timed out after 300 ms"));
    kv_handle_close(h);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

// A reply later than the request timeout: the call gives up, and the late
// reply answers no later call, plain and over TLS.
TEST(ClientHandle, RequestTimeoutThenEveryCallIsRefused)
{
    ASSERT_FALSE(cert_dir().empty());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        fake_peer plain({fake_reply{{record_bytes(200, "k", "late")}, false, 400}, answer(200, "k", "second")});
        tls_peer_options t;
        t.cert = cert("server.pem");
        t.key = cert("server.key");
        t.reply_delay_ms = 400;
        fake_tls_peer secure(t);
        ASSERT_TRUE(secure.ok());
        tls ? secure.start() : plain.start();
        kv_options o = plain_options("127.0.0.1", tls ? secure.port() : plain.port());
        string ca = cert("ca.pem");
        o.tls = tls;
        o.tls_ca_file = ca.c_str();
        o.request_timeout_ms = 100;
        o.connect_timeout_ms = 5000;
        kv_handle *h = nullptr;
        ASSERT_EQ(kv_open(&o, &h), 0) << kv_handle_error(h);
        char got[KV_FIELD_SIZE] = "caller's";
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(kv_handle_get(h, "k", got), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_LT(elapsed_ms(start), 2000);
        string text = kv_handle_error(h);
        EXPECT_EQ(text, cat("reading the reply from 127.0.0.1:", o.port, ": timed out after 100 ms (0 of 513 bytes)"));
        usleep(600000); // the late reply is in by now
        errno = 0;
        EXPECT_EQ(kv_handle_get(h, "k", got), -1);
        EXPECT_EQ(errno, ENOTCONN);
        EXPECT_STREQ(got, "caller's");
        EXPECT_EQ(string(kv_handle_error(h)),
                  "connection unusable after an earlier failure (" + text + "); close it and open another");
        EXPECT_EQ(kv_handle_put(h, "k", "v"), -1);
        EXPECT_EQ(kv_handle_failed(h), 1);
        kv_handle_close(h);
    }
}

// Runs body against a peer that sends 300 bytes of its reply and hangs up,
// plain and then over TLS, with a handle open to it.
void against_a_peer_cutting_its_reply(const std::function<void(bool tls, kv_options &o, kv_handle *h)> &body)
{
    ASSERT_FALSE(cert_dir().empty());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        fake_peer plain({fake_reply{{record_bytes(200, "k", "v").substr(0, 300)}, true}});
        tls_peer_options t;
        t.cert = cert("server.pem");
        t.key = cert("server.key");
        t.cut_reply_at = 300;
        fake_tls_peer secure(t);
        tls ? secure.start() : plain.start();
        kv_options o = plain_options("127.0.0.1", tls ? secure.port() : plain.port());
        string ca = cert("ca.pem");
        o.tls = tls;
        o.tls_ca_file = ca.c_str();
        o.request_timeout_ms = 5000;
        kv_handle *h = nullptr;
        ASSERT_EQ(kv_open(&o, &h), 0) << kv_handle_error(h);
        body(tls, o, h);
    }
}

// The server hanging up halfway through a reply, plain and over TLS.
TEST(ClientHandle, PeerClosingMidReplyFailsTheCallAndTheHandle)
{
    against_a_peer_cutting_its_reply([](bool tls, kv_options &o, kv_handle *h) {
        char got[KV_FIELD_SIZE] = "caller's";
        errno = 0;
        EXPECT_EQ(kv_handle_get(h, "k", got), -1);
        EXPECT_EQ(errno, ECONNRESET);
        EXPECT_STREQ(got, "caller's");
        string text = kv_handle_error(h);
        string want = cat("reading the reply from 127.0.0.1:", o.port, ": the server closed the connection");
        EXPECT_EQ(text.substr(0, want.size()), want) << text;
        if (!tls) {
            EXPECT_EQ(text, want + " after 300 of 513 bytes");
        }
        // With SIGPIPE at its default here, a send to the closed peer that raised it would end the test program.
        EXPECT_EQ(kv_handle_put(h, "k", "v"), -1);
        EXPECT_EQ(errno, ENOTCONN);
        kv_handle_close(h);
    });
}

// Relays one connection to 127.0.0.1:target. Once the client has sent
// drip_after bytes, the target's bytes are passed on one at a time, drip_ms
// apart: a server that is never quiet for long, yet never done. Ends when
// either side hangs up or after 10 s.
struct dripping_relay {
    int listen_fd = -1, port = 0;
    std::thread thread;
    dripping_relay(int target, int drip_ms, size_t drip_after = 0)
    {
        listen_fd = listen_loopback(false, &port);
        thread = std::thread([this, target, drip_ms, drip_after] {
            pollfd l{listen_fd, POLLIN, 0};
            if (poll(&l, 1, 5000) != 1)
                return;
            int client = accept(listen_fd, nullptr, nullptr);
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)target);
            bool open = client >= 0 && connect(server, (sockaddr *)&a, sizeof a) == 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            size_t from_client = 0;
            while (open && std::chrono::steady_clock::now() < end) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (poll(p, 2, drip_ms) < 0)
                    break;
                char buf[4096];
                if (p[0].revents != 0) {
                    ssize_t n = recv(client, buf, sizeof buf, 0);
                    open = n > 0 && send(server, buf, (size_t)n, MSG_NOSIGNAL) == n;
                    from_client += n > 0 ? (size_t)n : 0;
                }
                if (open && p[1].revents != 0) {
                    bool drip = from_client >= drip_after;
                    ssize_t n = recv(server, buf, drip ? 1 : sizeof buf, 0);
                    open = n > 0 && send(client, buf, (size_t)n, MSG_NOSIGNAL) == n;
                    if (drip)
                        std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms));
                }
            }
            close(server);
            if (client >= 0)
                close(client);
        });
    }
    ~dripping_relay()
    {
        thread.join();
        close(listen_fd);
    }
};

// A reply trickling in a byte at a time, each byte well within the timeout:
// the request timeout bounds the whole exchange, not each read, plain and
// over TLS; the TLS handshake trickling so is bounded by the connect timeout.
TEST(ClientHandle, TimeoutsBoundTheWholeOfATricklingExchange)
{
    ASSERT_FALSE(cert_dir().empty());
    string ca = cert("ca.pem");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        fake_peer plain({answer(200, "k", "slow")});
        tls_peer_options t;
        t.cert = cert("server.pem");
        t.key = cert("server.key");
        fake_tls_peer secure(t);
        tls ? secure.start() : plain.start();
        // The reply drips 1 byte per 5 ms (2.5 s for a plain reply), over a
        // 300 ms request timeout. The TLS handshake goes at full speed: the
        // client's side of it (no certificate shown) is shorter than the
        // request that follows.
        dripping_relay relay(tls ? secure.port() : plain.port(), 5, tls ? KV_RECORD_SIZE : 0);
        kv_options o = plain_options("127.0.0.1", relay.port);
        o.tls = tls;
        o.tls_ca_file = ca.c_str();
        o.connect_timeout_ms = 60000;
        o.request_timeout_ms = 300;
        kv_handle *h = nullptr;
        int opened = kv_open(&o, &h);
        ASSERT_EQ(opened, 0) << kv_handle_error(h);
        char got[KV_FIELD_SIZE] = "caller's";
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(kv_handle_get(h, "k", got), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        long long took = elapsed_ms(start);
        EXPECT_GE(took, 250);
        EXPECT_LT(took, 1500);
        EXPECT_STREQ(got, "caller's");
        string want = cat("reading the reply from 127.0.0.1:", relay.port, ": timed out after 300 ms");
        EXPECT_EQ(string(kv_handle_error(h)).substr(0, want.size()), want);
        kv_handle_close(h);
    }
    tls_peer_options t;
    t.cert = cert("server.pem");
    t.key = cert("server.key");
    fake_tls_peer secure(t);
    secure.start();
    dripping_relay relay(secure.port(), 5);
    kv_options o = plain_options("127.0.0.1", relay.port);
    o.tls = 1;
    o.tls_ca_file = ca.c_str();
    o.connect_timeout_ms = 300;
    kv_handle *h = nullptr;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(kv_open(&o, &h), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(elapsed_ms(start), 1500);
    EXPECT_EQ(string(kv_handle_error(h)), cat("TLS handshake with 127.0.0.1:", relay.port, ": timed out after 300 ms"));
    kv_handle_close(h);
}

// A raw exchange that fails part way leaves the caller's reply record as it
// was: half a reply must not pass for one, plain and over TLS.
TEST(ClientHandle, FailedExchangeCopiesNothingIntoTheReply)
{
    against_a_peer_cutting_its_reply([](bool, kv_options &, kv_handle *h) {
        message request = make_request(1, "k"), reply;
        memset(&reply, 'X', sizeof reply);
        EXPECT_EQ(kv_handle_exchange(h, &request, &reply), -1);
        EXPECT_EQ(errno, ECONNRESET);
        EXPECT_EQ(string((const char *)&reply, sizeof reply), string(sizeof reply, 'X'));
        kv_handle_close(h);
    });
}

// One row per way a TLS connection must succeed or be refused.
TEST(ClientHandle, TlsChecksTheServerAndShowsTheClientCertificate)
{
    ASSERT_FALSE(cert_dir().empty());
    struct row {
        const char *name;
        string host;
        bool ipv6;
        string server_cert;   // the peer's, with server.key
        string client_cert;   // "" for none; its key is the same name with .key
        bool peer_asks;       // the peer requires a client certificate, checked against ca.pem
        int max_version;      // the peer's
        string server_name;   // tls_server_name, "" for the default
        bool opens;           // kv_open succeeds
        bool answers;         // and the first request is answered
        string text;          // the failure's text holds this
    } rows[] = {
        {"client certificate, TLS 1.3", "127.0.0.1", false, "server.pem", "client", true, 0, "", true, true, ""},
        {"client certificate, TLS 1.2", "127.0.0.1", false, "server.pem", "client", true, TLS1_2_VERSION, "", true,
         true, ""},
        {"by host name, with SNI", "localhost", false, "server.pem", "client", true, 0, "", true, true, ""},
        {"IPv6 address", "::1", true, "server.pem", "", false, 0, "", true, true, ""},
        {"no client certificate asked, none shown", "127.0.0.1", false, "server.pem", "", false, 0, "", true, true,
         ""},
        {"name given for an address", "127.0.0.1", false, "server.pem", "", false, 0, "localhost", true, true, ""},
        {"server signed by another CA", "127.0.0.1", false, "foreign.pem", "client", true, 0, "", false, false,
         "certificate verify failed (unable to get local issuer certificate)"},
        {"wrong server name", "127.0.0.1", false, "server.pem", "client", true, 0, "db.example.org", false, false,
         "certificate verify failed (hostname mismatch)"},
        // A subject's common name is no DNS name: the server is not named.
        {"host only in the subject's CN", "localhost", false, "cnonly.pem", "", false, 0, "", false, false,
         "certificate verify failed (hostname mismatch)"},
        {"address not in the certificate", "127.0.0.1", false, "noip.pem", "", false, 0, "", false, false,
         "certificate verify failed (IP address mismatch)"},
        {"expired server certificate", "127.0.0.1", false, "expired.pem", "client", true, 0, "", false, false,
         "certificate verify failed (certificate has expired)"},
        {"no client certificate, TLS 1.2 peer requires one", "127.0.0.1", false, "server.pem", "", true,
         TLS1_2_VERSION, "", false, false, "alert handshake failure"},
        // TLS 1.3: the server refuses after the client's side of the handshake.
        {"no client certificate, TLS 1.3 peer requires one", "127.0.0.1", false, "server.pem", "", true, 0, "", true,
         false, "tlsv13 alert certificate required"},
        {"client certificate from another CA", "127.0.0.1", false, "server.pem", "stranger", true, 0, "", true, false,
         "alert unknown ca"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tls_peer_options t;
        t.cert = cert(r.server_cert);
        t.key = cert("server.key");
        t.client_ca = r.peer_asks ? cert("ca.pem") : "";
        t.max_version = r.max_version;
        t.ipv6 = r.ipv6;
        fake_tls_peer peer(t);
        ASSERT_TRUE(peer.ok());
        peer.start();
        kv_options o = plain_options(r.host.c_str(), peer.port());
        string ca = cert("ca.pem"), c = cert(r.client_cert + ".pem"), k = cert(r.client_cert + ".key");
        o.tls = 1;
        o.tls_ca_file = ca.c_str();
        o.tls_cert_file = r.client_cert.empty() ? nullptr : c.c_str();
        o.tls_key_file = r.client_cert.empty() ? nullptr : k.c_str();
        o.tls_server_name = r.server_name.empty() ? nullptr : r.server_name.c_str();
        o.connect_timeout_ms = 5000;
        o.request_timeout_ms = 5000;
        kv_handle *h = nullptr;
        errno = 0;
        int opened = kv_open(&o, &h);
        EXPECT_EQ(opened == 0, r.opens) << kv_handle_error(h);
        char got[KV_FIELD_SIZE] = "caller's";
        int status = opened == 0 ? kv_handle_put(h, "k", "v") : -1;
        if (r.answers) {
            EXPECT_EQ(status, 200) << kv_handle_error(h);
            EXPECT_EQ(kv_handle_get(h, "k", got), 200);
            EXPECT_STREQ(got, "");
            EXPECT_STREQ(kv_handle_error(h), "");
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(errno, EPROTO) << strerror(errno);
            string text = kv_handle_error(h);
            EXPECT_NE(text.find(r.text), string::npos) << text;
            string peer_name = r.ipv6 ? cat("[::1]:", peer.port()) : cat(r.host, ":", peer.port());
            EXPECT_NE(text.find(peer_name), string::npos) << text;
            EXPECT_EQ(kv_handle_failed(h), 1);
        }
        kv_handle_close(h);
        peer.join();
        if (r.answers) {
            EXPECT_EQ(peer.requests().size(), 2u);
            EXPECT_EQ(peer.client_certs(), r.client_cert.empty() ? 0 : 1);
            // SNI goes with a host name only.
            string name = r.server_name.empty() ? r.host : r.server_name;
            EXPECT_EQ(peer.server_name(), name == "localhost" ? "localhost" : "");
        } else if (!r.opens) {
            EXPECT_EQ(peer.requests().size(), 0u);
        }
    }
}

// A listener whose queue takes the connection but that never speaks TLS:
// the connect timeout bounds the handshake too.
TEST(ClientHandle, ConnectTimeoutBoundsTheTlsHandshake)
{
    int port = 0;
    int listener = listen_loopback(false, &port);
    ASSERT_NE(port, 0);
    kv_options o = plain_options("127.0.0.1", port);
    o.tls = 1;
    o.connect_timeout_ms = 300;
    kv_handle *h = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kv_open(&o, &h), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(elapsed_ms(start), 3000);
    EXPECT_EQ(string(kv_handle_error(h)), cat("TLS handshake with 127.0.0.1:", port, ": timed out after 300 ms"));
    kv_handle_close(h);
    close(listener);
}

// Handles on many threads at once, each with its own replies in order: in
// TLS against the TLS peer, in plain TCP against the real server.
TEST(ClientHandle, HandlesOnManyThreadsAtOnce)
{
    ASSERT_FALSE(cert_dir().empty());
    const int threads = 8, requests = 200;
    string dir = make_temp_dir();
    int server_port = free_port();
    write_settings(dir, server_port, 64, 4);
    server_proc s = start_server(dir, server_port);
    ASSERT_GT(s.pid, 0);
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS peer" : "plain server");
        tls_peer_options t;
        t.cert = cert("server.pem");
        t.key = cert("server.key");
        t.client_ca = cert("ca.pem");
        t.store = true;
        fake_tls_peer peer(t);
        ASSERT_TRUE(peer.ok());
        if (tls)
            peer.start(threads);
        string ca = cert("ca.pem"), c = cert("client.pem"), k = cert("client.key");
        std::atomic<int> wrong{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < threads; i++)
            clients.emplace_back([&, i] {
                kv_options o = plain_options("127.0.0.1", tls ? peer.port() : server_port);
                o.tls = tls;
                o.tls_ca_file = ca.c_str();
                o.tls_cert_file = c.c_str();
                o.tls_key_file = k.c_str();
                o.request_timeout_ms = 10000;
                kv_handle *h = nullptr;
                if (kv_open(&o, &h) != 0) {
                    wrong += requests;
                    kv_handle_close(h);
                    return;
                }
                for (int n = 0; n < requests; n++) {
                    string key = cat("t", i, "-", n), value = cat("v", n);
                    char got[KV_FIELD_SIZE] = "";
                    if (kv_handle_put(h, key.c_str(), value.c_str()) != KV_OK ||
                        kv_handle_get(h, key.c_str(), got) != KV_OK || value != got ||
                        kv_handle_del(h, key.c_str()) != KV_OK)
                        wrong++;
                }
                kv_handle_close(h);
            });
        for (std::thread &th : clients)
            th.join();
        peer.join();
        EXPECT_EQ(wrong.load(), 0);
        if (tls) {
            EXPECT_EQ(peer.requests().size(), (size_t)(threads * requests * 3));
            EXPECT_EQ(peer.handshakes(), threads);
            EXPECT_EQ(peer.client_certs(), threads);
        }
    }
    stop_server(s);
    remove_tree(dir);
}


} // namespace
