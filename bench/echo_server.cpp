// echo_server: the ceiling for the store's wire protocol. The same thread shape
// as the server (one acceptor handing sockets through a pipe to N epoll
// workers in rotation), and each whole 513-byte record read is written back
// unchanged; no dispatch, no log, no storage.
//
// Usage: echo_server PORT [THREADS]   (listens on 127.0.0.1; THREADS defaults to 4)

#include "KVMessageFormat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Accepts loopback TCP connections on the main thread and passes each descriptor, as four bytes,
// down a worker's pipe; from then on that worker owns the connection until it drops it. A worker
// waits in one epoll instance on both its pipe and its sockets, gathers bytes per connection and
// sends back the whole records among them. Workers share no connection state, so nothing is
// locked. Pipes and threads are set up before the listening socket, so each handoff has a reader.
enum { MAX_THREADS = 50, MAX_EVENTS = 10, IN_CAP = 16 * MESSAGE_SIZE };

// Allocated when a worker takes a descriptor from its pipe and freed in drop; len counts the bytes
// at the start of in that are not yet echoed.
struct echo_conn {
    int fd;
    size_t len;
    char in[IN_CAP];
};

static bool send_whole(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue; // a few records never fill a socket buffer for long
        } else {
            return false;
        }
    }
    return true;
}

static void drop(int epfd, echo_conn *c)
{
    // The descriptor leaves epoll before it is closed, and c is freed last because both calls read
    // c->fd.
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    free(c);
}

static void *echo_worker(void *args)
{
    int read_pipe = *(int *)args;
    int epfd = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the pipe's events; connections carry their echo_conn instead, which is
    // how the loop below tells them apart.
    ev.data.ptr = nullptr;
    if (epfd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, read_pipe, &ev) != 0) {
        perror("echo_server: epoll");
        exit(1);
    }
    epoll_event events[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(epfd, events, MAX_EVENTS, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("echo_server: epoll_wait");
            exit(1);
        }
        for (int i = 0; i < n; i++) {
            echo_conn *c = (echo_conn *)events[i].data.ptr;
            if (c == nullptr) {
                int32_t fd;
                // One descriptor is taken per event. Epoll is level-triggered here, so further
                // descriptors waiting in the pipe are reported again by the next wait.
                if (read(read_pipe, &fd, sizeof fd) != (ssize_t)sizeof fd)
                    continue;
                c = (echo_conn *)malloc(sizeof(echo_conn));
                c->fd = fd;
                c->len = 0;
                epoll_event cev{};
                cev.events = EPOLLIN | EPOLLRDHUP;
                cev.data.ptr = c;
                epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &cev);
                continue;
            }
            // There is room for at least one byte, since less than one record is left over after
            // each pass.
            ssize_t got = read(c->fd, c->in + c->len, IN_CAP - c->len);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (got <= 0) {
                drop(epfd, c);
                continue;
            }
            c->len += (size_t)got;
            // Rounds down to whole records: with 1300 bytes buffered, 1300 / 513 is 2, so 1026
            // bytes go back and 274 stay for the next read.
            size_t whole = c->len / MESSAGE_SIZE * MESSAGE_SIZE;
            if (whole > 0) {
                if (!send_whole(c->fd, c->in, whole)) {
                    drop(epfd, c);
                    continue;
                }
                memmove(c->in, c->in + whole, c->len - whole);
                c->len -= whole;
            }
        }
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: echo_server PORT [THREADS]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int threads = argc == 3 ? atoi(argv[2]) : 4;
    if (threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "echo_server: THREADS must be 1 to %d\n", MAX_THREADS);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Static because workers read their descriptor through a pointer into this array after
    // pthread_create has returned.
    static int pipes[MAX_THREADS][2];
    for (int i = 0; i < threads; i++) {
        pthread_t th;
        if (pipe2(pipes[i], O_CLOEXEC) != 0 || pthread_create(&th, nullptr, echo_worker, &pipes[i][0]) != 0) {
            perror("echo_server: worker");
            return 1;
        }
    }
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    if (lfd < 0 || bind(lfd, (sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, SOMAXCONN) != 0) {
        perror("echo_server: listen");
        return 1;
    }
    for (int next = 0;;) {
        // The socket is non-blocking from the start, so a read or send that cannot proceed gives
        // EAGAIN instead of stalling the worker's other connections.
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR)
                perror("echo_server: accept");
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int32_t handoff = fd;
        // A failed handoff leaves the descriptor with this thread, which therefore closes it.
        if (write(pipes[next][1], &handoff, sizeof handoff) != (ssize_t)sizeof handoff)
            close(fd);
        next = (next + 1) % threads;
    }
}
