// A TLS stand-in for the server on loopback, for the client's tests: it
// accepts TLS connections with a certificate the test made, asks for (and
// checks) a client certificate or not, and answers each 513-byte request with
// the request itself, its byte 0 replaced by a fixed status; every wait is
// bounded. Also the certificates: ECDSA P-256, made with the openssl command.
#pragma once

#include <atomic>
#include <csignal>
#include <map>
#include <cstdlib>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_peer.h"
#include "test_util.h"

// Certificates in dir: ca.pem (the CA the client trusts) and other-ca.pem (one
// it does not), each with its key; server.pem (names localhost, 127.0.0.1 and
// ::1, signed by ca), foreign.pem (the same names, signed by other-ca),
// expired.pem (signed by ca, its validity over yesterday), noip.pem (signed
// by ca, names only localhost), cnonly.pem (signed by ca, no names but its
// subject's CN=localhost), each with the key server.key; client.pem and
// client.key (signed by ca), stranger.pem and stranger.key (signed by
// other-ca). True when every openssl command succeeded.
inline bool make_test_certificates(const std::string &dir)
{
    std::string script = cat(
        "set -e; cd '", dir, "'\n",
        "newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n",
        "for ca in ca other-ca; do newkey $ca.key;",
        "  openssl req -x509 -new -key $ca.key -out $ca.pem -days 30 -subj /CN=$ca-test 2>/dev/null; done\n",
        "newkey server.key; openssl req -new -key server.key -out server.csr -subj /CN=kvstore-test 2>/dev/null\n",
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' >names.ext\n",
        "printf 'subjectAltName=DNS:localhost\\n' >noip.ext\n",
        "sign() { openssl x509 -req -in \"$1\" -CA $2.pem -CAkey $2.key -CAcreateserial -days $3 -out \"$4\" -extfile $5 "
        "2>/dev/null; }\n",
        "sign server.csr ca 30 server.pem names.ext\n",
        "sign server.csr other-ca 30 foreign.pem names.ext\n",
        "sign server.csr ca -1 expired.pem names.ext\n",
        "sign server.csr ca 30 noip.pem noip.ext\n",
        "openssl req -new -key server.key -out cn.csr -subj /CN=localhost 2>/dev/null\n",
        "printf 'basicConstraints=CA:FALSE\\n' >cn.ext\n",
        "sign cn.csr ca 30 cnonly.pem cn.ext\n",
        "printf 'extendedKeyUsage=clientAuth\\n' >client.ext\n",
        "for c in client:ca stranger:other-ca; do name=${c%%:*}; newkey $name.key;",
        "  openssl req -new -key $name.key -out $name.csr -subj /CN=$name 2>/dev/null;",
        "  sign $name.csr ${c#*:} 30 $name.pem client.ext; done\n");
    return system(script.c_str()) == 0;
}

struct tls_peer_options {
    std::string cert, key;        // the server's certificate and key
    std::string client_ca;        // "": no client certificate asked for; else the CAs that check it
    bool require_client_cert = true; // with client_ca: refuse a client that shows none
    int max_version = 0;          // 0: any; TLS1_2_VERSION caps the version
    bool ipv6 = false;            // listen on ::1, not 127.0.0.1
    int status = 200;             // byte 0 of every reply
    int reply_delay_ms = 0;       // wait before each reply
    size_t cut_reply_at = 0;      // > 0: send this many bytes of the first reply, then hang up
    bool never_answer = false;    // read requests, answer none
    bool store = false;           // answer as the server does, from a map of its own (status unused)
};

class fake_tls_peer {
  public:
    // Listens at once; start() serves connections connections, each on a
    // thread of its own, until each client hangs up.
    explicit fake_tls_peer(tls_peer_options o) : o_(std::move(o))
    {
        listen_fd_ = listen_loopback(o_.ipv6, &port_, 64);
        SSL_CTX *ctx = make_context();
        ok_ = ctx != nullptr;
        SSL_CTX_free(ctx);
    }
    ~fake_tls_peer()
    {
        join();
        close(listen_fd_);
    }
    bool ok() const { return ok_ && port_ != 0; }
    int port() const { return port_; }
    void start(int connections = 1)
    {
        acceptor_ = std::thread([this, connections] {
            quiet_sigpipe();
            std::vector<std::thread> served;
            for (int i = 0; i < connections; i++) {
                pollfd p{listen_fd_, POLLIN, 0};
                if (poll(&p, 1, 10000) != 1)
                    break;
                int fd = accept(listen_fd_, nullptr, nullptr);
                if (fd < 0)
                    break;
                served.emplace_back([this, fd] { serve(fd); });
            }
            for (std::thread &t : served)
                t.join();
        });
    }
    void join()
    {
        if (acceptor_.joinable())
            acceptor_.join();
    }
    std::vector<message> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    int handshakes() const { return handshakes_.load(); }
    int client_certs() const { return client_certs_.load(); } // handshakes where the client showed one
    std::string server_name()
    {
        std::lock_guard<std::mutex> g(mu_);
        return sni_;
    }

  private:
    // A context of its own for each connection: the connections' threads
    // then share no OpenSSL object. NULL when a file does not load.
    SSL_CTX *make_context()
    {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        bool ok = ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx, o_.cert.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, o_.key.c_str(), SSL_FILETYPE_PEM) == 1;
        if (ok && o_.max_version != 0)
            SSL_CTX_set_max_proto_version(ctx, o_.max_version);
        if (ok && !o_.client_ca.empty()) {
            ok = SSL_CTX_load_verify_locations(ctx, o_.client_ca.c_str(), nullptr) == 1;
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (o_.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                               nullptr);
        }
        if (ok) {
            SSL_CTX_set_tlsext_servername_callback(ctx, on_server_name);
            SSL_CTX_set_tlsext_servername_arg(ctx, this);
        } else {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
        ERR_clear_error();
        return ctx;
    }
    // SSL_write on a socket the client closed would raise SIGPIPE in this
    // thread; blocked here, it never reaches the test's own threads, whose
    // SIGPIPE stays at its default so that a client call raising it fails the run.
    static void quiet_sigpipe()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
    static int on_server_name(SSL *ssl, int *, void *arg)
    {
        fake_tls_peer *self = (fake_tls_peer *)arg;
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> g(self->mu_);
        self->sni_ = name != nullptr ? name : "";
        return SSL_TLSEXT_ERR_OK;
    }
    static bool io_whole(SSL *ssl, void *buf, size_t len, bool writing)
    {
        char *p = (char *)buf;
        while (len > 0) {
            size_t n = 0;
            int ok = writing ? SSL_write_ex(ssl, p, len, &n) : SSL_read_ex(ssl, p, len, &n);
            if (!ok)
                return false;
            p += n;
            len -= n;
        }
        return true;
    }
    // The server's answer to m from the peer's map; GET's value goes into m.
    unsigned char stored(message &m)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string key = key_of(m);
        auto it = store_.find(key);
        switch (m.status) {
        case OP_PUT:
            store_[key] = value_of(m);
            return STATUS_OK;
        case OP_GET:
            if (it == store_.end())
                return STATUS_NOT_FOUND;
            set_field(m.value, it->second);
            return STATUS_OK;
        case OP_DEL:
            if (it == store_.end())
                return STATUS_NOT_FOUND;
            store_.erase(it);
            return STATUS_OK;
        }
        return m.status;
    }
    void serve(int fd)
    {
        quiet_sigpipe();
        timeval tv{5, 0}; // a client that goes quiet ends the connection, not the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL_CTX *ctx = make_context();
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            handshakes_++;
            X509 *cert = SSL_get1_peer_certificate(ssl);
            if (cert != nullptr)
                client_certs_++;
            X509_free(cert);
            bool first = true;
            message m;
            while (io_whole(ssl, &m, sizeof m, false)) {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(m);
                }
                if (o_.never_answer)
                    continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(o_.reply_delay_ms));
                m.status = o_.store ? stored(m) : (unsigned char)o_.status;
                if (first && o_.cut_reply_at > 0) {
                    io_whole(ssl, &m, o_.cut_reply_at, true);
                    break;
                }
                first = false;
                if (!io_whole(ssl, &m, sizeof m, true))
                    break;
            }
        } else {
            // The alert is on its way; reading what the client still sends
            // lets it arrive before the connection ends.
            char buf[1024];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 500) == 1 && recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
        ERR_clear_error();
    }

    tls_peer_options o_;
    int listen_fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::thread acceptor_;
    std::atomic<int> handshakes_{0}, client_certs_{0};
    std::mutex mu_;
    std::vector<message> requests_; // guarded by mu_
    std::string sni_;               // guarded by mu_
    std::map<std::string, std::string> store_; // guarded by mu_
};
