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

class fake_peer {
  public:
    // Listens at once, so a client may connect before start() (even from a
    // forked child). echo_status >= 0: after the script, every further request
    // is answered as the server would, its byte 0 replaced by echo_status.
    explicit fake_peer(std::vector<fake_reply> script, int echo_status = -1)
        : script_(std::move(script)), echo_status_(echo_status)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, (sockaddr *)&a, sizeof a) == 0 && listen(listen_fd_, 4) == 0 &&
            getsockname(listen_fd_, (sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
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
