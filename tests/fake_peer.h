// A scripted stand-in for the server on loopback, for the client's tests: one
// connection, one scripted reply per request, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_util.h"

struct fake_reply {
    std::vector<std::string> pieces; // sent in order, pause_ms apart
    bool close_after = false;        // hang up after the pieces
    int delay_ms = 0;                // wait before the first piece
};

// The 513 bytes of a record.
inline std::string record_bytes(int status, const std::string &key, const std::string &value)
{
    message m = make_request(status, key, value);
    return std::string((const char *)&m, sizeof m);
}

inline fake_reply answer(int status, const std::string &key = "", const std::string &value = "")
{
    return fake_reply{{record_bytes(status, key, value)}};
}

// A listening socket on 127.0.0.1 (or ::1) at a port the kernel picks,
// stored in *port (0 when it could not listen).
inline int listen_loopback(bool ipv6, int *port, int backlog = 4)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        sockaddr_in6 *a = (sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        sockaddr_in *a = (sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    *port = 0;
    if (bind(fd, (sockaddr *)&ss, len) == 0 && listen(fd, backlog) == 0 && getsockname(fd, (sockaddr *)&ss, &len) == 0)
        *port = ntohs(ipv6 ? ((sockaddr_in6 *)&ss)->sin6_port : ((sockaddr_in *)&ss)->sin_port);
    return fd;
}

class fake_peer {
  public:
    // Listens at once, so a client may connect before start() (even from a
    // forked child). echo_status >= 0: after the script, every further request
    // is answered as the server would, its byte 0 replaced by echo_status.
    // ipv6: listens on ::1 instead of 127.0.0.1.
    explicit fake_peer(std::vector<fake_reply> script, int echo_status = -1, bool ipv6 = false)
        : script_(std::move(script)), echo_status_(echo_status)
    {
        listen_fd_ = listen_loopback(ipv6, &port_);
    }
    ~fake_peer()
    {
        join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }
    // Waits for the peer to finish its script (bounded by its own timeouts).
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // The whole requests received, in order.
    std::vector<message> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    int pause_ms = 50;

  private:
    bool next_request(int fd)
    {
        message m;
        if (!recv_all(fd, &m, sizeof m, 5000))
            return false;
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(m);
        return true;
    }
    void serve()
    {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            return;
        bool open = true;
        for (const fake_reply &r : script_) {
            if (!next_request(fd)) {
                open = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
            for (size_t i = 0; i < r.pieces.size(); i++) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                send_all(fd, r.pieces[i].data(), r.pieces[i].size());
            }
            if (r.close_after) {
                open = false;
                break;
            }
        }
        while (open && echo_status_ >= 0 && next_request(fd)) {
            message m = requests().back();
            m.status = (unsigned char)echo_status_;
            send_all(fd, &m, sizeof m);
        }
        close(fd);
    }

    std::vector<fake_reply> script_;
    int echo_status_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<message> requests_; // guarded by mu_
};
