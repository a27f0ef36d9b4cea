// The TLS port: certificates made here with the openssl command (ECDSA
// P-256, in the test's folder), a client no one here wrote (openssl
// s_client), refused clients counted by reason, the wrong protocol on either
// port, stalled handshakes, reloads under load, many connections, and the
// stop with pipelined clients beyond the socket buffers.
#include "Connection.h"
#include "KVMetrics.h"
#include "kvstore.h"
#include "KVSettings.h"
#include "LRU.h"
#include "StorageHandler.h"
#include "TlsContext.h"
#include "TlsTransport.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A write to a connection the server closed fails its test, not the process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

int sh(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In dir: ca (the CA the server lets in), other_ca (one it does not know),
// server, server2 (a second server certificate, for the reload), client,
// stranger (signed by other_ca), expired (signed by ca, valid in 2020 only):
// NAME.pem and NAME.key each.
void make_certificates(const std::string &dir)
{
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string in = "cd " + dir + " && ";
    auto ca = [&](const std::string &name) {
        ASSERT_EQ(sh(in + "openssl req -x509" + ec + " -keyout " + name + ".key -out " + name +
                     ".pem -days 30 -subj /CN=" + name + " 2>/dev/null"),
                  0);
    };
    // The server certificates carry the names a client checks (DNS name
    // "server", address 127.0.0.1) as subject alternative names.
    write_file(dir + "/san.cnf", "subjectAltName=DNS:server,IP:127.0.0.1\n");
    auto signed_by = [&](const std::string &name, const std::string &issuer) {
        std::string ext = name.rfind("server", 0) == 0 ? " -extfile san.cnf" : "";
        ASSERT_EQ(sh(in + "openssl req" + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                     " 2>/dev/null && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " +
                     issuer + ".key -CAcreateserial -out " + name + ".pem -days 30" + ext + " 2>/dev/null"),
                  0);
    };
    ca("ca");
    ca("other_ca");
    signed_by("server", "ca");
    signed_by("server2", "ca");
    signed_by("client", "ca");
    signed_by("stranger", "other_ca");
    // openssl x509 takes no start date: openssl ca does.
    write_file(dir + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                                "default_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
    write_file(dir + "/index.txt", "");
    write_file(dir + "/serial", "1000\n");
    ASSERT_EQ(sh(in + "openssl req" + ec + " -keyout expired.key -out expired.csr -subj /CN=expired 2>/dev/null && "
                      "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr "
                      "-out expired.pem -startdate 20200101000000Z -enddate 20200201000000Z 2>/dev/null"),
              0);
}

double metric(int port, const std::string &name);

struct tls_server {
    std::string dir;
    int port = 0, tls_port = 0, stats_port = 0;
    server_proc proc;
};

// Settings for a server with the TLS port on dir's server certificate.
std::string tls_settings(const std::string &dir, int port, int tls_port, int stats_port, int threads)
{
    return cat("listening_port=", port, "\ncache_size=64\nthread_pool_size=", threads, "\nbind_loopback=1\n",
               "stats_port=", stats_port, "\ntls_port=", tls_port, "\ntls_cert_file=", dir, "/server.pem\n",
               "tls_key_file=", dir, "/server.key\ntls_ca_file=", dir, "/ca.pem\n");
}

// A server on fresh certificates; extra is appended to its settings.
void start_tls_server(tls_server &t, const std::string &extra = "", int threads = 2, const std::string &dir = "",
                      const std::vector<std::string> &env = {})
{
    t.dir = dir.empty() ? make_temp_dir() : dir;
    if (dir.empty()) {
        ASSERT_NO_FATAL_FAILURE(make_certificates(t.dir));
    }
    t.port = free_port();
    t.tls_port = free_port();
    t.stats_port = metrics_available() ? free_port() : 0; // the counts are looked at only when there are metrics
    write_file(t.dir + "/settings.conf", tls_settings(t.dir, t.port, t.tls_port, t.stats_port, threads) + extra);
    server_limits limits;
    limits.env = env;
    t.proc = env.empty() ? start_server(t.dir, t.port) : start_server(t.dir, t.port, false, limits);
    ASSERT_GT(t.proc.pid, 0);
    // The metrics listener starts just after the main port listens.
    if (metrics_available()) {
        ASSERT_TRUE(wait_until([&] { return metric(t.stats_port, "kvstore_tls_connections_accepted_total") >= 0; }));
    }
}

// ---- a small TLS client ----

struct tls_client {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
};

void tls_close(tls_client &c)
{
    if (c.ssl != nullptr)
        SSL_free(c.ssl);
    if (c.ctx != nullptr)
        SSL_CTX_free(c.ctx);
    if (c.fd >= 0)
        close(c.fd);
    c = tls_client{};
}

// A key that holds the private scalar of key_path and the public point of
// cert_path: the client library takes it for the certificate's key, and
// the signature it makes does not verify.
EVP_PKEY *mismatched_key(const std::string &key_path, const std::string &cert_path)
{
    FILE *kf = fopen(key_path.c_str(), "r");
    FILE *cf = fopen(cert_path.c_str(), "r");
    EVP_PKEY *key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    X509 *cert = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
    if (kf != nullptr)
        fclose(kf);
    if (cf != nullptr)
        fclose(cf);
    EVP_PKEY *made = nullptr;
    BIGNUM *priv = nullptr;
    unsigned char pub[256];
    size_t pub_len = 0;
    if (key != nullptr && cert != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 &&
        EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub,
                                        &pub_len) == 1) {
        OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, priv);
        OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
        EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        if (EVP_PKEY_fromdata_init(pc) == 1)
            EVP_PKEY_fromdata(pc, &made, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(pc);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(b);
    }
    BN_free(priv);
    EVP_PKEY_free(key);
    X509_free(cert);
    return made;
}

struct client_identity {
    std::string cert, key; // empty: no certificate
    bool key_mismatched = false; // the key's private part is another's
    std::string key_owner;       // that other key's file
};

// The client certificate the server lets in.
client_identity good_id(const std::string &dir)
{
    return client_identity{dir + "/client.pem", dir + "/client.key", false, ""};
}

// Connects to port with TLS, as the client identity says, and runs the
// handshake (blocking, each read and write at most timeout_s). The client's side of a TLS 1.3
// handshake ends before the server has checked its certificate: a refusal
// shows at the first read. False when the handshake failed.
bool tls_connect(tls_client &c, int port, const std::string &ca, const client_identity &id = {}, int timeout_s = 5)
{
    c.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_mode(c.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_load_verify_locations(c.ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
    if (!id.cert.empty()) {
        SSL_CTX_use_certificate_chain_file(c.ctx, id.cert.c_str());
        if (id.key_mismatched) {
            EVP_PKEY *k = mismatched_key(id.key_owner, id.cert);
            if (k == nullptr || SSL_CTX_use_PrivateKey(c.ctx, k) != 1)
                ADD_FAILURE() << "the mismatched key could not be made";
            EVP_PKEY_free(k);
        } else {
            SSL_CTX_use_PrivateKey_file(c.ctx, id.key.c_str(), SSL_FILETYPE_PEM);
        }
    }
    c.fd = connect_port(port);
    if (c.fd < 0)
        return false;
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{timeout_s, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    c.ssl = SSL_new(c.ctx);
    SSL_set_fd(c.ssl, c.fd);
    bool ok = SSL_connect(c.ssl) == 1;
    ERR_clear_error();
    return ok;
}

bool tls_send_all(tls_client &c, const void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        int n = SSL_write(c.ssl, (const char *)buf + done, (int)(len - done));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool tls_recv_all(tls_client &c, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        int n = SSL_read(c.ssl, (char *)buf + done, (int)(len - done));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// One exchange over TLS; status 0 when it failed.
message tls_exchange(tls_client &c, const message &request)
{
    message reply{};
    if (!tls_send_all(c, &request, sizeof request) || !tls_recv_all(c, &reply, sizeof reply))
        return message{};
    return reply;
}

// The common name of the certificate the server showed.
std::string peer_name(tls_client &c)
{
    X509 *cert = SSL_get1_peer_certificate(c.ssl);
    char name[256] = "";
    if (cert != nullptr) {
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        X509_free(cert);
    }
    return name;
}

// A sample of the metrics on port: the value on the line that starts with
// "name " (labels included in name), or -1.
double metric(int port, const std::string &name)
{
    int fd = connect_port(port);
    if (fd < 0)
        return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    send_all(fd, req.data(), req.size());
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    close(fd);
    size_t at = got.find("\n" + name + " ");
    if (at == std::string::npos)
        return -1;
    return atof(got.c_str() + at + 1 + name.size() + 1);
}

double failures(int stats_port, const char *reason)
{
    return metric(stats_port, cat("kvstore_tls_handshake_failures_total{reason=\"", reason, "\"}"));
}

// GET of key on the plain port: the reply's status.
int plain_get(int port, const std::string &key)
{
    int fd = connect_port(port);
    if (fd < 0)
        return -1;
    int status = exchange(fd, make_request(OP_GET, key)).status;
    close(fd);
    return status;
}

// ---- tests ----

// openssl s_client, a client no one here wrote: a 513-byte PUT from a file,
// then a GET, and the reply bytes as the wire format says.
TEST(Tls, OpensslClientPutsAndGets)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t));
    message put = make_request(OP_PUT, "color", "blue"), get = make_request(OP_GET, "color");
    write_file(t.dir + "/requests", std::string((const char *)&put, sizeof put) + std::string((const char *)&get, sizeof get));
    // -quiet would wait for the server to close: -no_ign_eof ends at the end
    // of the input, which the pause holds back until the replies are in.
    std::string cmd = "cd " + t.dir + " && (cat requests; sleep 2) | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
                      std::to_string(t.tls_port) +
                      " -no_ign_eof -cert client.pem -key client.key -CAfile ca.pem -verify_return_error > replies 2> s_client.err";
    sh(cmd);
    std::string replies = read_file(t.dir + "/replies");
    ASSERT_EQ(replies.size(), 2 * sizeof(message)) << read_file(t.dir + "/s_client.err");
    message want_put = make_request(200, "color", "blue"), want_get = make_request(200, "color", "blue");
    EXPECT_EQ(replies.substr(0, sizeof(message)), std::string((const char *)&want_put, sizeof want_put));
    EXPECT_EQ(replies.substr(sizeof(message)), std::string((const char *)&want_get, sizeof want_get));
    // Logged as on the plain port.
    std::string out;
    EXPECT_TRUE(wait_output(t.proc, out, "[GET][Socket:"));
    EXPECT_NE(out.find("Key:color Value:blue"), std::string::npos) << out;
    if (metrics_available()) {
        EXPECT_EQ(metric(t.stats_port, "kvstore_tls_connections_accepted_total"), 1);
    }
    stop_server(t.proc);
    remove_tree(t.dir);
}

struct refusal_case {
    const char *name;
    client_identity id; // paths relative to the folder
    const char *reason;
};

// Clients the server must not let in: refused in the handshake, nothing
// served, each counted under its reason. The one server serves a
// client with a good certificate after them all.
TEST(Tls, RefusedClientsAreCountedByReason)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t));
    const refusal_case cases[] = {
        {"no_certificate", {}, "no_certificate"},
        {"another_ca", {"stranger.pem", "stranger.key", false, ""}, "unknown_ca"},
        {"expired", {"expired.pem", "expired.key", false, ""}, "expired"},
        {"mismatched_key", {"client.pem", "", true, "stranger.key"}, "other"},
    };
    const char *reasons[] = {"no_certificate", "unknown_ca", "expired", "protocol", "other"};
    for (const refusal_case &c : cases) {
        std::vector<double> before;
        for (const char *r : reasons)
            before.push_back(failures(t.stats_port, r));
        client_identity id = c.id;
        if (!id.cert.empty()) {
            id.cert = t.dir + "/" + id.cert;
            id.key = id.key.empty() ? "" : t.dir + "/" + id.key;
            id.key_owner = id.key_owner.empty() ? "" : t.dir + "/" + id.key_owner;
        }
        tls_client cl;
        tls_connect(cl, t.tls_port, t.dir + "/ca.pem", id);
        std::string key = cat("refused-", c.name);
        EXPECT_EQ(tls_exchange(cl, make_request(OP_PUT, key, "1")).status, 0) << c.name;
        tls_close(cl);
        EXPECT_EQ(plain_get(t.port, key), 240) << c.name << ": served";
        for (size_t r = 0; r < 5 && metrics_available(); r++)
            EXPECT_EQ(failures(t.stats_port, reasons[r]) - before[r], strcmp(reasons[r], c.reason) == 0 ? 1 : 0)
                << c.name << ", reason " << reasons[r];
    }
    tls_client good;
    ASSERT_TRUE(tls_connect(good, t.tls_port, t.dir + "/ca.pem", good_id(t.dir)));
    EXPECT_EQ(tls_exchange(good, make_request(OP_PUT, "good", "1")).status, 200);
    tls_close(good);
    if (metrics_available()) {
        EXPECT_TRUE(wait_until([&] { return metric(t.stats_port, "kvstore_tls_connections_open") == 0; }));
    }
    stop_server(t.proc);
    remove_tree(t.dir);
}

// tls_auth_clients=0: a client without a certificate is let in; the
// server still shows its own, which the client checks.
TEST(Tls, AuthClientsZeroLetsAnyClientIn)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, "tls_auth_clients=0\n"));
    tls_client c;
    ASSERT_TRUE(tls_connect(c, t.tls_port, t.dir + "/ca.pem"));
    EXPECT_EQ(peer_name(c), "server");
    EXPECT_EQ(SSL_get_verify_result(c.ssl), X509_V_OK);
    EXPECT_EQ(tls_exchange(c, make_request(OP_PUT, "open", "door")).status, 200);
    message got = tls_exchange(c, make_request(OP_GET, "open"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(value_of(got), "door");
    tls_close(c);
    stop_server(t.proc);
    remove_tree(t.dir);
}

// Plain records on the TLS port and a TLS handshake on the plain port: no
// crash, nothing served, the server serves the others meanwhile.
TEST(Tls, TheWrongProtocolOnEitherPortIsServedNothing)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t));
    int raw = connect_port(t.tls_port);
    ASSERT_GE(raw, 0);
    message put = make_request(OP_PUT, "plain-on-tls", "1");
    ASSERT_TRUE(send_all(raw, &put, sizeof put));
    EXPECT_TRUE(wait_peer_closed(raw, 5000));
    close(raw);
    if (metrics_available()) {
        EXPECT_EQ(failures(t.stats_port, "protocol"), 1);
    }

    tls_client wrong;
    // The server waits for the rest of a 513-byte record: the client gives up.
    EXPECT_FALSE(tls_connect(wrong, t.port, t.dir + "/ca.pem", good_id(t.dir), 1));
    tls_close(wrong);

    tls_client good;
    ASSERT_TRUE(tls_connect(good, t.tls_port, t.dir + "/ca.pem", good_id(t.dir)));
    EXPECT_EQ(tls_exchange(good, make_request(OP_GET, "plain-on-tls")).status, 240);
    tls_close(good);
    EXPECT_EQ(plain_get(t.port, "plain-on-tls"), 240);
    EXPECT_EQ(waitpid(t.proc.pid, nullptr, WNOHANG), 0);
    stop_server(t.proc);
    remove_tree(t.dir);
}

// A client that stops halfway through its handshake holds no worker (the
// one worker serves others meanwhile) and is dropped at the bound.
TEST(Tls, AStalledHandshakeIsDroppedAtItsBound)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, "tls_handshake_timeout=1000\n", 1));
    int silent = connect_port(t.tls_port); // sends nothing
    ASSERT_GE(silent, 0);
    int half = connect_port(t.tls_port); // half a ClientHello: a record header promising more
    ASSERT_GE(half, 0);
    const unsigned char header[] = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};
    ASSERT_TRUE(send_all(half, header, sizeof header));
    auto started = std::chrono::steady_clock::now();
    tls_client good;
    ASSERT_TRUE(tls_connect(good, t.tls_port, t.dir + "/ca.pem", good_id(t.dir)));
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(tls_exchange(good, make_request(OP_PUT, cat("k", i), "v")).status, 200);
    EXPECT_TRUE(wait_peer_closed(silent, 8000));
    EXPECT_TRUE(wait_peer_closed(half, 8000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 0.9) << "dropped before the bound";
    if (metrics_available()) {
        EXPECT_EQ(failures(t.stats_port, "other"), 2);
    }
    EXPECT_EQ(tls_exchange(good, make_request(OP_GET, "k3")).status, 200);
    tls_close(good);
    close(silent);
    close(half);
    stop_server(t.proc);
    remove_tree(t.dir);
}

// Clients keep pipelining over TLS while SIGHUPs reload the certificates: a
// new certificate is shown to new connections, open ones go on, and a
// reload that fails keeps the last good one, saying why.
TEST(Tls, CertificatesReloadUnderLoad)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, "log_requests=0\n", 4));
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, batches{0};
    std::vector<std::thread> load;
    for (int n = 0; n < 4; n++) {
        load.emplace_back([&, n] {
            tls_client c;
            if (!tls_connect(c, t.tls_port, t.dir + "/ca.pem", good_id(t.dir))) {
                wrong++;
                return;
            }
            for (int b = 0; !stop; b++) {
                std::string out;
                for (int i = 0; i < 64; i++) {
                    message m = make_request(i % 2 ? OP_GET : OP_PUT, cat("c", n, "k", i / 2), cat("v", b));
                    out.append((const char *)&m, sizeof m);
                }
                if (!tls_send_all(c, out.data(), out.size())) {
                    wrong++;
                    break;
                }
                for (int i = 0; i < 64; i++) {
                    message rep{};
                    if (!tls_recv_all(c, &rep, sizeof rep) || rep.status != 200 || value_of(rep) != cat("v", b)) {
                        wrong++;
                        break;
                    }
                }
                batches++;
            }
            tls_close(c);
        });
    }
    auto shown = [&] {
        tls_client c;
        std::string name;
        if (tls_connect(c, t.tls_port, t.dir + "/ca.pem", good_id(t.dir)) &&
            tls_exchange(c, make_request(OP_GET, "x")).status == 240)
            name = peer_name(c);
        tls_close(c);
        return name;
    };
    EXPECT_EQ(shown(), "server");
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(kill(t.proc.pid, SIGHUP), 0);
        usleep(50000);
    }
    std::string out;
    EXPECT_TRUE(wait_output(t.proc, out, "TLS certificates reloaded"));
    // The new certificate, copied over the old files.
    write_file(t.dir + "/server.pem", read_file(t.dir + "/server2.pem"));
    write_file(t.dir + "/server.key", read_file(t.dir + "/server2.key"));
    ASSERT_EQ(kill(t.proc.pid, SIGHUP), 0);
    EXPECT_TRUE(wait_until([&] { return shown() == "server2"; }));
    // A key that does not match: the reload fails, server2 stays.
    write_file(t.dir + "/server.key", read_file(t.dir + "/client.key"));
    ASSERT_EQ(kill(t.proc.pid, SIGHUP), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(t.proc.err_path).find("key values mismatch") != std::string::npos; }));
    EXPECT_NE(read_file(t.proc.err_path).find("TLS reload failed, the certificates in use stay: tls_key_file \"" +
                                              t.dir + "/server.key\": key values mismatch\n"),
              std::string::npos)
        << read_file(t.proc.err_path);
    EXPECT_EQ(shown(), "server2");
    long before = batches;
    EXPECT_TRUE(wait_until([&] { return batches > before + 8; }));
    stop = true;
    for (std::thread &th : load)
        th.join();
    EXPECT_EQ(wrong, 0);
    ASSERT_EQ(kill(t.proc.pid, SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(t.proc, 10000));
    remove_tree(t.dir);
}

// A thousand TLS connections open at once, each doing its requests.
TEST(Tls, AThousandConcurrentConnections)
{
    const int kThreads = 8, kPerThread = 125;
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, "log_requests=0\n", 4));
    std::atomic<long> wrong{0}, open{0};
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; n++) {
        threads.emplace_back([&, n] {
            std::vector<tls_client> cs(kPerThread);
            for (int i = 0; i < kPerThread; i++) {
                if (!tls_connect(cs[i], t.tls_port, t.dir + "/ca.pem", good_id(t.dir)))
                    wrong++;
                else
                    open++;
            }
            for (int i = 0; i < kPerThread; i++) {
                std::string key = cat("t", n, "c", i);
                if (tls_exchange(cs[i], make_request(OP_PUT, key, key)).status != 200 ||
                    value_of(tls_exchange(cs[i], make_request(OP_GET, key))) != key)
                    wrong++;
            }
            done++;
            while (!release) // every connection stays open until all have been served
                usleep(1000);
            for (tls_client &c : cs)
                tls_close(c);
        });
    }
    EXPECT_TRUE(wait_until([&] { return done == kThreads; }, 120000));
    double peak = metric(t.stats_port, "kvstore_tls_connections_open");
    release = true;
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(open, kThreads * kPerThread);
    if (metrics_available()) {
        EXPECT_EQ(peak, kThreads * kPerThread);
    }
    stop_server(t.proc);
    remove_tree(t.dir);
}

struct stop_case {
    const char *name;
    int sync_writes;
    bool late;
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class TlsStopBatch : public ::testing::TestWithParam<stop_case> {};

// Pipelined over TLS far beyond the socket buffers, the client reading
// nothing until after SIGTERM: every request served gets its reply, in
// order, then close_notify and the end of the stream; exit 0; the set files
// hold exactly the answered PUTs. With late, the rest of the batch is sent
// after the signal and none of it is served; a record cut by the signal
// is never served either.
TEST_P(TlsStopBatch, DeliversEveryReplyBeyondTheSocketBuffers)
{
    const stop_case &c = GetParam();
    const int kRequests = 4000;
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, cat("log_requests=0\nsync_writes=", c.sync_writes, "\n")));
    tls_client cl;
    ASSERT_TRUE(tls_connect(cl, t.tls_port, t.dir + "/ca.pem", good_id(t.dir)));
    ASSERT_EQ(tls_exchange(cl, make_request(OP_PUT, "before", "1")).status, 200);
    std::string batch;
    for (int i = 0; i < kRequests; i++) {
        message m = make_request(OP_PUT, cat("k", i), cat("v", i));
        batch.append((const char *)&m, sizeof m);
    }
    fcntl(cl.fd, F_SETFL, fcntl(cl.fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    auto send_some = [&](int idle_rounds) {
        for (int idle = 0; sent < batch.size() && idle < idle_rounds;) {
            int n = SSL_write(cl.ssl, batch.data() + sent, (int)(batch.size() - sent));
            if (n > 0) {
                sent += (size_t)n;
                idle = 0;
            } else {
                ERR_clear_error();
                pollfd p{cl.fd, POLLOUT, 0};
                poll(&p, 1, 10);
                idle++;
            }
        }
    };
    send_some(20);
    ASSERT_GT(sent, (size_t)1 << 20);
    usleep(200000);
    ASSERT_EQ(kill(t.proc.pid, SIGTERM), 0);
    usleep(200000);
    if (c.late)
        send_some(5);
    fcntl(cl.fd, F_SETFL, fcntl(cl.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{8, 0};
    setsockopt(cl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int replies = 0;
    for (message rep{}; replies < kRequests && tls_recv_all(cl, &rep, sizeof rep); replies++) {
        ASSERT_EQ(rep.status, 200) << "reply " << replies;
        ASSERT_EQ(key_of(rep), cat("k", replies)) << "reply " << replies;
    }
    char byte;
    EXPECT_EQ(SSL_read(cl.ssl, &byte, 1), 0);
    EXPECT_EQ(SSL_get_error(cl.ssl, 0), SSL_ERROR_ZERO_RETURN) << "no close_notify";
    EXPECT_TRUE(SSL_get_shutdown(cl.ssl) & SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    tls_close(cl);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(t.proc, 10000));
    stop_server(t.proc);

    storage_init_in(t.dir.c_str());
    char value[FIELD_SIZE];
    EXPECT_GT(replies, 0);
    for (int i = 0; i < kRequests; i++)
        ASSERT_EQ(file_get(make_field(cat("k", i)).data(), value), i < replies ? 1 : 0)
            << "key " << i << " of " << replies << " replies";
    remove_tree(t.dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsStopBatch,
                         ::testing::Values(stop_case{"plain", 0, false}, stop_case{"late_requests", 0, true},
                                           stop_case{"sync_writes", 1, false},
                                           stop_case{"sync_writes_late_requests", 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// With sync_writes=1, pipelining TLS clients and a journal sync that fails
// mid-load (once, for good): no client hangs, every reply after the failure
// is 249, the failure is said in one line, and after a restart every PUT
// answered 200 is there.
TEST(Tls, AFailedSyncUnderPipelinedLoadLosesNoAnsweredWrite)
{
    tls_server t;
    std::string fail = make_temp_dir() + "/fail";
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, "log_requests=0\nsync_writes=1\njournal_kib=64\n", 4, "",
                                             shim_env({"KV_SHIM_FAIL_FILE=" + fail, "KV_SHIM_FAIL_NAME=kv.journal"})));
    const int kClients = 4, kWindow = 64;
    std::vector<std::vector<std::string>> acked(kClients);
    std::atomic<int> hung{0}, wrong{0}, answered{0};
    std::vector<std::thread> load;
    for (int id = 0; id < kClients; id++) {
        load.emplace_back([&, id] {
            tls_client c;
            if (!tls_connect(c, t.tls_port, t.dir + "/ca.pem", good_id(t.dir))) {
                hung++;
                return;
            }
            timeval tv{10, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            bool failed = false;
            for (int round = 0; round < 2000 && !failed; round++) {
                std::string batch;
                for (int k = 0; k < kWindow; k++) {
                    message m = make_request(OP_PUT, cat("c", id, "-", round * kWindow + k), "v");
                    batch.append((const char *)&m, sizeof m);
                }
                if (!tls_send_all(c, batch.data(), batch.size())) {
                    hung++;
                    break;
                }
                for (int k = 0; k < kWindow; k++) {
                    message rep{};
                    if (!tls_recv_all(c, &rep, sizeof rep)) {
                        hung++;
                        failed = true;
                        break;
                    }
                    if (rep.status == 200 && !failed)
                        acked[(size_t)id].push_back(key_of(rep));
                    else if (rep.status == 249)
                        failed = true; // every later reply must be 249 too
                    else
                        wrong++;
                    answered++;
                }
            }
            tls_close(c);
        });
    }
    bool loaded = wait_until([&] { return answered > 2000; });
    write_file(fail, "");
    for (std::thread &th : load)
        th.join();
    ASSERT_TRUE(loaded) << answered << " replies, " << hung << " hung";
    EXPECT_EQ(hung, 0) << "a client got no reply within 10 s";
    EXPECT_EQ(wrong, 0) << "a 200 after a 249, or another status";
    std::string err = read_file(t.proc.err_path);
    EXPECT_NE(err.find("storage: kv.journal could not be synced"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not be synced"), err.rfind("could not be synced")) << "one line";
    stop_server(t.proc);
    unlink(fail.c_str());

    tls_server again;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(again, "log_requests=0\nsync_writes=1\n", 2, t.dir));
    size_t total = 0;
    for (const std::vector<std::string> &keys : acked)
        for (const std::string &key : keys) {
            total++;
            ASSERT_EQ(plain_get(again.port, key), 200) << key << " was answered 200 and is lost";
        }
    EXPECT_GT(total, 0u);
    stop_server(again.proc);
    remove_tree(t.dir);
}

// A client that pipelines more requests than the socket buffers hold, ends
// its side (a close_notify, a FIN or both) and only then reads the replies:
// every one comes, then the server's close_notify, so the client can tell
// the end of the stream from a cut.
TEST(Tls, AClientThatEndsItsSideGetsEveryReplyThenTheServersCloseNotify)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t, "log_requests=0\n"));
    // The client's OpenSSL may answer the server's close_notify with its
    // own, on a side it has shut.
    signal(SIGPIPE, SIG_IGN);
    const struct {
        const char *name;
        bool close_notify, fin;
    } cases[] = {{"close_notify", true, false}, {"fin", false, true}, {"close_notify_and_fin", true, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        tls_client c;
        ASSERT_TRUE(tls_connect(c, t.tls_port, t.dir + "/ca.pem", good_id(t.dir)));
        const int n = 8000; // 4 MB each way
        std::string out;
        for (int i = 0; i < n; i++) {
            message m = make_request(OP_PUT, cat("h", i % 100), k.name);
            out.append((const char *)&m, sizeof m);
        }
        // Replies are read only when the requests cannot go on: the server's
        // side stays full of them.
        fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        std::string in;
        char buf[65536];
        size_t sent = 0;
        for (int idle = 0; sent < out.size() && idle < 50;) {
            int w = SSL_write(c.ssl, out.data() + sent, (int)(out.size() - sent));
            if (w > 0) {
                sent += (size_t)w;
                idle = 0;
                continue;
            }
            ERR_clear_error();
            int r = SSL_read(c.ssl, buf, sizeof buf);
            if (r > 0) {
                in.append(buf, (size_t)r);
                continue;
            }
            ERR_clear_error();
            pollfd p{c.fd, POLLIN | POLLOUT, 0};
            idle += poll(&p, 1, 100) == 0;
        }
        ASSERT_EQ(sent, out.size());
        if (k.close_notify) {
            ASSERT_EQ(SSL_shutdown(c.ssl), 0); // sent; the server's is still to come
        }
        if (k.fin) {
            ASSERT_EQ(shutdown(c.fd, SHUT_WR), 0);
        }
        usleep(200000); // the server meets the end with its replies still queued
        fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
        int r;
        while ((r = SSL_read(c.ssl, buf, sizeof buf)) > 0)
            in.append(buf, (size_t)r);
        EXPECT_EQ(SSL_get_error(c.ssl, r), SSL_ERROR_ZERO_RETURN) << "the stream ended without a close_notify";
        ERR_clear_error();
        ASSERT_EQ(in.size(), out.size()) << (out.size() - in.size()) / MESSAGE_SIZE << " replies lost";
        for (size_t at = 0; at < in.size(); at += MESSAGE_SIZE)
            ASSERT_EQ(in[at], (char)200) << "reply " << at / MESSAGE_SIZE;
        tls_close(c);
    }
    stop_server(t.proc);
    remove_tree(t.dir);
}

struct refused_start {
    const char *name;
    std::string lines; // settings after the working TLS ones; DIR is the folder
    std::string said;  // the one line on stdout, DIR and PORT replaced
};

std::string fill(std::string text, const std::string &dir, int port)
{
    for (size_t at; (at = text.find("DIR")) != std::string::npos;)
        text.replace(at, 3, dir);
    for (size_t at; (at = text.find("PORT")) != std::string::npos;)
        text.replace(at, 4, std::to_string(port));
    return text;
}

// Settings that refuse the start: one line naming the setting (and its
// file, with OpenSSL's reason), status 255, nothing listening.
TEST(Tls, BadSettingsRefuseTheStart)
{
    std::string dir = make_temp_dir();
    ASSERT_NO_FATAL_FAILURE(make_certificates(dir));
    write_file(dir + "/garbage.pem", "not a certificate\n");
    const refused_start cases[] = {
        {"port_out_of_range", "tls_port=70000\n", "Invalid tls_port 70000: allowed range is 0 (off) to 65535"},
        {"port_not_a_number", "tls_port=yes\n", "Invalid tls_port \"yes\": allowed range is 0 (off) to 65535"},
        {"port_is_listening_port", "tls_port=PORT\n", "Invalid tls_port PORT: it is the listening_port"},
        {"port_is_stats_port", "stats_port=1234\ntls_port=1234\n", "Invalid tls_port 1234: it is the stats_port"},
        {"auth_clients", "tls_auth_clients=yes\n", "Invalid tls_auth_clients \"yes\": allowed values are 0 and 1"},
        {"ktls", "tls_ktls=2\n", "Invalid tls_ktls 2: allowed values are 0 and 1"},
        {"handshake_timeout_low", "tls_handshake_timeout=99\n",
         "Invalid tls_handshake_timeout 99: allowed range is 100 to 600000 (ms); 0: the default, 10000"},
        {"handshake_timeout_text", "tls_handshake_timeout=10s\n",
         "Invalid tls_handshake_timeout \"10s\": allowed range is 100 to 600000 (ms); 0: the default, 10000"},
        {"no_cert", "tls_cert_file=\n", "Invalid tls_port 1: it needs tls_cert_file, which is not set"},
        {"no_key", "tls_key_file=\n", "Invalid tls_port 1: it needs tls_key_file, which is not set"},
        {"no_ca", "tls_ca_file=\n",
         "Invalid tls_port 1: with tls_auth_clients=1 it needs tls_ca_file, which is not set"},
        {"path_with_equals", "tls_ca_file=DIR/a=b.pem\n", "Invalid tls_ca_file \"DIR/a\": a path cannot hold '='"},
        {"missing_cert", "tls_cert_file=DIR/none.pem\n",
         "Invalid tls_cert_file \"DIR/none.pem\": No such file or directory"},
        {"cert_is_a_folder", "tls_cert_file=DIR\n", "Invalid tls_cert_file \"DIR\": Is a directory"},
        {"garbage_cert", "tls_cert_file=DIR/garbage.pem\n", "Invalid tls_cert_file \"DIR/garbage.pem\": no start line"},
        {"missing_key", "tls_key_file=DIR/none.key \r\n",
         "Invalid tls_key_file \"DIR/none.key\": No such file or directory"},
        {"mismatched_key", "tls_key_file=DIR/client.key\n",
         "Invalid tls_key_file \"DIR/client.key\": key values mismatch"},
        {"garbage_ca", "tls_ca_file=DIR/garbage.pem\n",
         "Invalid tls_ca_file \"DIR/garbage.pem\": no certificate or crl found"},
    };
    for (const refused_start &c : cases) {
        if (!metrics_available() && c.lines.find("stats_port") != std::string::npos)
            continue; // refused for the stats_port itself
        int port = free_port();
        std::string base = cat("listening_port=", port, "\ncache_size=4\nthread_pool_size=1\ntls_port=1\n",
                               "tls_cert_file=", dir, "/server.pem\ntls_key_file=", dir, "/server.key\n",
                               "tls_ca_file=", dir, "/ca.pem\n");
        write_file(dir + "/settings.conf", base + fill(c.lines, dir, port));
        server_proc s = spawn_server(dir, false);
        int status = wait_server(s, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << c.name << ": wait status " << status;
        EXPECT_EQ(read_file(s.out_path), fill(c.said, dir, port) + "\n") << c.name;
        EXPECT_EQ(read_file(s.err_path), "") << c.name;
        if (s.pid > 0)
            stop_server(s);
    }
    remove_tree(dir);
}

// The address a socket listening on port is bound to, from /proc/net/tcp
// ("0100007F" is 127.0.0.1, "00000000" every interface), or "".
std::string listening_address(int port)
{
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    std::string table = read_file("/proc/net/tcp");
    size_t line = 0;
    while ((line = table.find('\n', line)) != std::string::npos) {
        line++;
        char local[64], remote[64], state[8];
        if (sscanf(table.c_str() + line, "%*s %63s %63s %7s", local, remote, state) == 3 &&
            std::string(local).ends_with(want) && std::string(state) == "0A")
            return std::string(local, strlen(local) - 5);
    }
    return "";
}

// bind_loopback=1 keeps the plain port and the stats port on 127.0.0.1; the
// TLS port listens on every interface.
TEST(Tls, TheTlsPortListensOnEveryInterfaceWithBindLoopback)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t));
    EXPECT_EQ(listening_address(t.port), "0100007F");
    EXPECT_EQ(listening_address(t.tls_port), "00000000");
    if (metrics_available()) {
        EXPECT_EQ(listening_address(t.stats_port), "0100007F");
    }
    stop_server(t.proc);
    remove_tree(t.dir);
}

// The client's own settings, in a settings.conf the server shares, are no
// setting the server warns about; tls_port=0 serves as before.
TEST(Tls, TheClientsSettingsAreNotWarnedAbout)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 1);
    write_file(dir + "/settings.conf", read_file(dir + "/settings.conf") +
                                           "client_tls=1\nclient_cert_file=/x/c.pem\nclient_key_file=/x/c.key\n"
                                           "tls_server_name=kv.example\ntls_ca_file=/x/ca.pem\ntls_port=0\n");
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(plain_get(port, "x"), 240);
    EXPECT_EQ(read_file(s.err_path), "");
    stop_server(s);
    remove_tree(dir);
}

// ---- one TLS connection driven wake-up by wake-up, in this process ----

int queued(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// A worker's TLS connection over a socket pair (the server's end taking
// server_sndbuf bytes at most) and an OpenSSL client on the other end, both
// non-blocking, the handshake done.
struct driven {
    std::string dir;
    int epfd = -1, server_end = -1, peer = -1;
    connection *c = nullptr; // null once the worker closed it
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    size_t partial = 0; // bytes of a reply the client has read only part of
};

// The worker's wake-up of d with the events epoll would give; false once
// the worker closed the connection.
bool wake(driven &d, uint32_t events)
{
    if (d.c != nullptr && handle_connection(d.epfd, d.c, events) < 0)
        d.c = nullptr;
    return d.c != nullptr;
}

// Wake-ups as epoll reports them, at most max: their count.
int wake_while_ready(driven &d, int max)
{
    int n = 0;
    for (; n < max && d.c != nullptr; n++) {
        epoll_event ev[4];
        if (epoll_wait(d.epfd, ev, 4, 0) <= 0)
            break;
        wake(d, ev[0].events);
    }
    return n;
}

void drive_open(driven &d, int server_sndbuf, int max_version = TLS1_3_VERSION)
{
    static std::string certs; // the one context of this process is built once
    if (certs.empty()) {
        certs = make_temp_dir();
        ASSERT_NO_FATAL_FAILURE(make_certificates(certs));
        write_file(certs + "/settings.conf", tls_settings(certs, 1, 2, 0, 1));
        config s;
        ASSERT_EQ(read_config_path((certs + "/settings.conf").c_str(), &s), 0);
        char why[TLS_WHY_SIZE];
        ASSERT_EQ(tls_context_load(&s, why), 0) << why;
        tls_transport_init(TLS_HANDSHAKE_DEFAULT_MS);
    }
    signal(SIGPIPE, SIG_IGN); // as in the server: a write to a peer gone fails instead
    d.dir = make_temp_dir();
    storage_init_in(d.dir.c_str());
    init_cache(4);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    d.server_end = sv[0];
    d.peer = sv[1];
    if (server_sndbuf > 0)
        setsockopt(d.server_end, SOL_SOCKET, SO_SNDBUF, &server_sndbuf, sizeof server_sndbuf);
    d.epfd = epoll_create1(EPOLL_CLOEXEC);
    d.c = add_tls_connection(d.epfd, d.server_end);
    ASSERT_NE(d.c, nullptr);
    d.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(d.ctx, max_version);
    SSL_CTX_set_mode(d.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_load_verify_locations(d.ctx, (certs + "/ca.pem").c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(d.ctx, (certs + "/client.pem").c_str());
    SSL_CTX_use_PrivateKey_file(d.ctx, (certs + "/client.key").c_str(), SSL_FILETYPE_PEM);
    d.ssl = SSL_new(d.ctx);
    SSL_set_fd(d.ssl, d.peer);
    int r = 0;
    for (int i = 0; i < 100 && r != 1; i++) {
        r = SSL_connect(d.ssl);
        ASSERT_TRUE(wake(d, EPOLLIN | EPOLLOUT));
    }
    ASSERT_EQ(r, 1);
    ERR_clear_error();
    // The server's side ends with the client's Finished.
    ASSERT_TRUE(wake(d, EPOLLIN));
}

// The client's record of one request; false when the socket took none of it.
bool drive_send(driven &d, const message &m)
{
    for (int i = 0; i < 100; i++) {
        int n = SSL_write(d.ssl, &m, sizeof m);
        if (n == (int)sizeof m)
            return true;
        if (SSL_get_error(d.ssl, n) != SSL_ERROR_WANT_WRITE)
            break;
        wake(d, EPOLLIN);
    }
    ERR_clear_error();
    return false;
}

// Every whole reply the client can read now: their count.
int drive_receive(driven &d)
{
    static char buf[MESSAGE_SIZE * 64];
    long got = 0;
    for (;;) {
        int n = SSL_read(d.ssl, buf, sizeof buf);
        if (n <= 0)
            break;
        got += n;
    }
    ERR_clear_error();
    got += (long)d.partial;
    d.partial = (size_t)got % MESSAGE_SIZE;
    return (int)(got / MESSAGE_SIZE);
}

void drive_close(driven &d)
{
    if (d.c != nullptr) {
        shutdown(d.peer, SHUT_RDWR);
        for (int i = 0; i < 100 && wake(d, EPOLLIN | EPOLLRDHUP | EPOLLHUP); i++) {
        }
    }
    SSL_free(d.ssl);
    SSL_CTX_free(d.ctx);
    close(d.peer);
    close(d.epfd);
    remove_tree(d.dir);
}

// Requests one per wake-up, their replies never read, until the server's
// socket takes no more of them (its reader's side stops growing): their count.
int fill_server_socket(driven &d)
{
    const message get = make_request(OP_GET, "k");
    int sent = 0, last = -1, same = 0;
    for (int i = 0; i < 5000 && same < 8; i++, sent++) {
        if (!drive_send(d, get) || !wake(d, EPOLLIN | EPOLLOUT))
            break;
        int q = queued(d.peer);
        same = q == last ? same + 1 : 0;
        last = q;
    }
    return sent;
}

// A TLS 1.3 client asks for a key update while the server's socket is full
// of replies it has not read: the server's answer to it waits for room. The
// client's next request must not make the worker spin on a read that
// cannot go on: epoll reports the connection once, not over and over.
TEST(TlsWakeups, AKeyUpdateTheSocketCannotTakeYetDoesNotSpinTheWorker)
{
    driven d;
    ASSERT_NO_FATAL_FAILURE(drive_open(d, 4096));
    int sent = fill_server_socket(d);
    ASSERT_GT(sent, 8);
    ASSERT_EQ(queued(d.server_end), 0) << "the worker stopped reading: its replies are at their bound";
    ASSERT_EQ(SSL_key_update(d.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_TRUE(drive_send(d, make_request(OP_GET, "k")));
    sent++;
    int wakeups = wake_while_ready(d, 1000);
    EXPECT_LT(wakeups, 1000) << "the worker spins";
    EXPECT_NE(d.c, nullptr) << "closed";
    // Once the client reads, everything is answered.
    int got = 0;
    for (int i = 0; i < 1000 && got < sent && d.c != nullptr; i++) {
        got += drive_receive(d);
        wake(d, EPOLLIN | EPOLLOUT);
    }
    EXPECT_EQ(got, sent);
    drive_close(d);
}

// A client ends its stream with a bare FIN while replies it asked for wait
// for room on the server's socket: that is the end of its requests, not a
// failure; every reply still goes out, then the server closes.
TEST(TlsWakeups, AFinWithRepliesStillQueuedIsTheEndNotAFailure)
{
    driven d;
    ASSERT_NO_FATAL_FAILURE(drive_open(d, 4096));
    int sent = fill_server_socket(d);
    ASSERT_GT(sent, 8);
    ASSERT_EQ(shutdown(d.peer, SHUT_WR), 0);
    wake(d, EPOLLIN | EPOLLRDHUP);
    EXPECT_NE(d.c, nullptr) << "closed with replies queued";
    int got = 0;
    for (int i = 0; i < 1000 && got < sent; i++) {
        got += drive_receive(d);
        if (!wake(d, EPOLLIN | EPOLLOUT | EPOLLRDHUP))
            got += drive_receive(d);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(d.c, nullptr) << "not closed once every reply went";
    drive_close(d);
}

// A client streams records that hold no request (TLS 1.3 key updates),
// then one request. One wake-up must not take them all: the worker would
// stay in it for as long as the client keeps the socket fed, its other
// connections waiting. The wake-ups epoll gives read the rest, and the
// request behind them is answered.
TEST(TlsWakeups, RecordsWithoutRequestsAreReadAFewAtATime)
{
    driven d;
    ASSERT_NO_FATAL_FAILURE(drive_open(d, 0));
    // Made in memory, sent in one go: they arrive faster than they are read.
    BIO *sock = SSL_get_wbio(d.ssl);
    BIO_up_ref(sock);
    BIO *made = BIO_new(BIO_s_mem());
    SSL_set0_wbio(d.ssl, made);
    int updates = 0;
    while (updates < 4000 && SSL_key_update(d.ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(d.ssl) == 1)
        updates++;
    ERR_clear_error();
    char *bytes = nullptr;
    long made_len = BIO_get_mem_data(made, &bytes);
    std::string flood(bytes, (size_t)made_len);
    SSL_set0_wbio(d.ssl, sock);
    ASSERT_EQ(updates, 4000);
    ASSERT_TRUE(send_all(d.peer, flood.data(), flood.size()));
    ASSERT_TRUE(drive_send(d, make_request(OP_GET, "k")));
    int before = queued(d.server_end);
    ASSERT_TRUE(wake(d, EPOLLIN));
    EXPECT_GT(queued(d.server_end), before / 2) << "one wake-up read " << before - queued(d.server_end) << " of "
                                                << before << " bytes";
    int got = 0;
    for (int i = 0; i < 1000 && got == 0 && d.c != nullptr; i++) {
        wake_while_ready(d, 1);
        got += drive_receive(d);
    }
    EXPECT_EQ(got, 1);
    drive_close(d);
}

} // namespace

// The client library's handle and the shell against the real TLS port: a
// client with its certificate is served, one without is refused at the first
// request with the server's reason, and the shell with client_tls=1 speaks
// through the same port with its lines as on the plain port.
TEST(Tls, TheClientLibraryAndTheShellAreServed)
{
    tls_server t;
    ASSERT_NO_FATAL_FAILURE(start_tls_server(t));
    std::string ca = t.dir + "/ca.pem", cert = t.dir + "/client.pem", key = t.dir + "/client.key";
    auto open = [&](bool with_cert) {
        kv_options o;
        kv_options_init(&o, sizeof o);
        o.port = t.tls_port;
        o.tls = 1;
        o.tls_ca_file = ca.c_str();
        o.tls_server_name = "server"; // a DNS name of the test certificate
        o.connect_timeout_ms = 5000;
        o.request_timeout_ms = 5000;
        if (with_cert) {
            o.tls_cert_file = cert.c_str();
            o.tls_key_file = key.c_str();
        }
        kv_handle *h = nullptr;
        kv_open(&o, &h);
        return h;
    };
    kv_handle *h = open(true);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(kv_handle_failed(h), 0) << kv_handle_error(h);
    char value[256];
    EXPECT_EQ(kv_handle_put(h, "shape", "round"), 200) << kv_handle_error(h);
    EXPECT_EQ(kv_handle_get(h, "shape", value), 200) << kv_handle_error(h);
    EXPECT_STREQ(value, "round");
    EXPECT_EQ(kv_handle_del(h, "shape"), 200);
    EXPECT_EQ(kv_handle_get(h, "shape", value), 240);
    kv_handle_close(h);

    kv_handle *anon = open(false);
    ASSERT_NE(anon, nullptr);
    if (kv_handle_failed(anon) == 0) {
        EXPECT_EQ(kv_handle_put(anon, "anon", "1"), -1);
    }
    // The server's alert, or the reset of its close when that overtakes the
    // request: either way the handle says why it failed.
    std::string why = kv_handle_error(anon);
    EXPECT_TRUE(why.find("certificate required") != std::string::npos || why.find("reset") != std::string::npos)
        << why;
    EXPECT_EQ(kv_handle_failed(anon), 1);
    kv_handle_close(anon);
    EXPECT_EQ(plain_get(t.port, "anon"), 240);

    // The shell reads the client's names from the settings file the server
    // reads too.
    write_file(t.dir + "/client.conf", cat("client_tls=1\ntls_port=", t.tls_port, "\ntls_ca_file=", ca,
                                           "\nclient_cert_file=", cert, "\nclient_key_file=", key,
                                           "\ntls_server_name=server\n"));
    write_file(t.dir + "/shell.in", "put color blue\nget color\n");
    int rc = sh(std::string("cd ") + t.dir + " && timeout 20 " + KV_CLIENT_BIN +
                " --settings client.conf < shell.in > shell.out 2> shell.err");
    EXPECT_EQ(rc, 0) << read_file(t.dir + "/shell.err");
    std::string out = read_file(t.dir + "/shell.out");
    EXPECT_NE(out.find("[200]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[200] Value recieved: blue"), std::string::npos) << out;
    EXPECT_EQ(plain_get(t.port, "color"), 200);
    stop_server(t.proc);
    remove_tree(t.dir);
}
