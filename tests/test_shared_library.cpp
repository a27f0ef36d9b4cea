// A program built against libkvstore_client.so.2: the dynamic loader must
// find the library under its soname, and the program must talk to the real
// server through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "fake_tls_peer.h"
#include "test_util.h"

namespace {

// Runs a shell command line; its standard output and wait status.
std::string run_command(const std::string &line, int *status)
{
    std::string out;
    FILE *p = popen(line.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST(SharedLibrary, ConsumerLoadsItBySonameAndTalksToTheServer)
{
    int status;
    // What ldd shows: the loader's list of the objects it would map.
    std::string objects = run_command(std::string("LD_TRACE_LOADED_OBJECTS=1 '") + KV_SHARED_CONSUMER + "'", &status);
    std::string library = KV_SHARED_LIBRARY; // the unversioned name's directory
    std::string dir = library.substr(0, library.rfind('/'));
    EXPECT_NE(objects.find("libkvstore_client.so.2 => " + dir + "/libkvstore_client.so.2 "), std::string::npos)
        << objects;

    std::string folder = make_temp_dir();
    int port = free_port();
    write_settings(folder, port, 16, 2);
    server_proc s = start_server(folder, port);
    ASSERT_GT(s.pid, 0);
    std::string out = run_command(cat("'", KV_SHARED_CONSUMER, "' 127.0.0.1 ", port), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(out, "put greeting.c -> 200\nget greeting.c -> 200 hello from C\ndel greeting.c -> 200\n"
                   "get greeting.c -> 240\n");
    stop_server(s);
    remove_tree(folder);
}

// The example's TLS options from the environment: through the shared
// library to a TLS peer that answers as the server does, and a refusal said
// in one line.
TEST(SharedLibrary, ConsumerOverTls)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(make_test_certificates(dir));
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "another CA");
        tls_peer_options t;
        t.cert = dir + "/server.pem";
        t.key = dir + "/server.key";
        t.client_ca = dir + "/ca.pem";
        t.store = true;
        fake_tls_peer peer(t);
        ASSERT_TRUE(peer.ok());
        peer.start();
        int status;
        std::string env = cat("KV_TLS=1 KV_TLS_CA_FILE=", dir, trusted ? "/ca.pem" : "/other-ca.pem",
                              " KV_TLS_CERT_FILE=", dir, "/client.pem KV_TLS_KEY_FILE=", dir,
                              "/client.key KV_CONNECT_TIMEOUT_MS=5000 KV_REQUEST_TIMEOUT_MS=5000 ");
        std::string out = run_command(cat(env, "'", KV_SHARED_CONSUMER, "' localhost ", peer.port(), " 2>&1"), &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (trusted ? 0 : 1)) << "wait status " << status;
        if (trusted)
            EXPECT_EQ(out, "put greeting.c -> 200\nget greeting.c -> 200 hello from C\ndel greeting.c -> 200\n"
                           "get greeting.c -> 240\n");
        else
            // The peer sends its CA too (it holds it to check the client): a root the client does not trust.
            EXPECT_EQ(out, cat("kv_example_c: TLS handshake with localhost:", peer.port(),
                               " failed: certificate verify failed (self-signed certificate in certificate chain)\n"));
        peer.join();
    }
    // A KV_TLS that is no 0 or 1 stops the example before it connects
    // (nothing listens at the port): never plain TCP in its place.
    int port = free_port();
    for (const char *tls : {"yes", "2", ""}) {
        SCOPED_TRACE(tls);
        int status;
        std::string out = run_command(cat("KV_TLS='", tls, "' '", KV_SHARED_CONSUMER, "' 127.0.0.1 ", port, " 2>&1"),
                                      &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
        EXPECT_EQ(out, std::string(tls) == "2" ? "kv_example_c: kv_open: tls is 2; allowed values are 0 and 1\n"
                                               : cat("kv_example_c: KV_TLS=", tls, " is not a whole number\n"));
    }
    remove_tree(dir);
}

} // namespace
