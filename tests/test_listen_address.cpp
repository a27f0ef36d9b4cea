// Where the server listens: every interface with bind_loopback=0, only
// 127.0.0.1 with bind_loopback=1. The non-loopback part needs an IPv4 address
// of this machine outside 127.0.0.0/8 and is skipped when there is none.
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The first IPv4 address of an interface that is up and not loopback, or "".
std::string outside_address()
{
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return "";
    std::string found;
    for (ifaddrs *i = all; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        in_addr a = ((sockaddr_in *)i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr)
            found = text;
    }
    freeifaddrs(all);
    return found;
}

// Whether a TCP connection to address:port is accepted (the answer comes from
// this machine's own stack, so it is immediate either way).
bool accepts(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(ListenAddress, BindLoopbackDecidesWhichAddressesAreServed)
{
    std::string outside = outside_address();
    for (int bind : {0, 1}) {
        SCOPED_TRACE(cat("bind_loopback=", bind));
        std::string dir = make_temp_dir();
        int port = free_port();
        write_file(dir + "/settings.conf",
                   cat("listening_port=", port, "\ncache_size=4\nthread_pool_size=1\nbind_loopback=", bind, "\n"));
        server_proc srv = start_server(dir, port); // waits for 127.0.0.1 to accept
        ASSERT_GT(srv.pid, 0);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(exchange(fd, make_request(OP_PUT, "k", "v")).status, 200);
        close(fd);
        if (!outside.empty()) {
            EXPECT_EQ(accepts(outside, port), bind == 0) << outside;
        }
        stop_server(srv);
        remove_tree(dir);
    }
    if (outside.empty())
        GTEST_SKIP() << "no non-loopback IPv4 address: only 127.0.0.1 was checked";
}

} // namespace
