// stats_port: the exposition after a known load, read back through Python's
// prometheus_client text parser (tests/metrics_parse.py), matches every
// counter; the HTTP side answers bad input and the main port serves on.
#include "Journal.h"
#include "KVMetrics.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends raw bytes to the stats port and reads until the peer closes, at most
// timeout_ms; the bytes received.
std::string http(int port, const std::string &request, int timeout_ms = 5000)
{
    int fd = connect_port(port);
    if (fd < 0)
        return "";
    if (!request.empty())
        send_all(fd, request.data(), request.size());
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    close(fd);
    return got;
}

std::string body_of(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Every sample as metrics_parse.py prints it: "name{labels}" -> value, and its
// family's type into types when given. Empty, with skipped set, when the
// parser is not installed.
std::map<std::string, double> parse(const std::string &exposition, bool &skipped,
                                    std::map<std::string, std::string> *types = nullptr)
{
    std::map<std::string, double> samples;
    std::string dir = make_temp_dir();
    write_file(dir + "/scrape.txt", exposition);
    // Debian's own interpreter, which python3-prometheus-client installs into.
    std::string cmd = "/usr/bin/python3 " KV_TEST_DIR "/metrics_parse.py < " + dir + "/scrape.txt > " + dir + "/parsed.txt";
    int status = system(cmd.c_str());
    skipped = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    EXPECT_TRUE(skipped || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "the parser refused:\n" << exposition;
    std::istringstream lines(read_file(dir + "/parsed.txt"));
    std::string name, type;
    double value;
    while (lines >> name >> type >> value) {
        samples[name] = value;
        if (types != nullptr)
            (*types)[name] = type;
    }
    remove_tree(dir);
    return samples;
}

// Stopped, its stderr checked for sanitizer reports, and removed when it goes
// out of scope, a failed assertion's early return included.
struct metrics_server {
    std::string dir;
    int port = 0, stats = 0;
    server_proc proc;
    ~metrics_server()
    {
        stop_server(proc);
        if (!dir.empty())
            remove_tree(dir);
    }
};

void start_with_metrics(metrics_server &m, int sync_writes, int cache_size)
{
    m.dir = make_temp_dir();
    m.port = free_port();
    do
        m.stats = free_port();
    while (m.stats == m.port);
    write_file(m.dir + "/settings.conf",
               cat("listening_port=", m.port, "\ncache_size=", cache_size, "\nthread_pool_size=3\nbind_loopback=1\n",
                   "log_requests=0\nsync_writes=", sync_writes, "\nstats_port=", m.stats, "\n"));
    m.proc = start_server(m.dir, m.port);
}

// The folder and settings of a small server with metrics on and the request
// log off; the caller starts it.
void configure_small_with_metrics(metrics_server &m, int workers)
{
    m.dir = make_temp_dir();
    m.port = free_port();
    do
        m.stats = free_port();
    while (m.stats == m.port);
    write_file(m.dir + "/settings.conf", cat("listening_port=", m.port, "\ncache_size=4\nthread_pool_size=", workers,
                                             "\nbind_loopback=1\nlog_requests=0\nstats_port=", m.stats, "\n"));
}

class MetricsAfterLoad : public ::testing::TestWithParam<int> {};

TEST_P(MetricsAfterLoad, EveryCounterMatchesTheLoad)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    int sync_writes = GetParam();
    metrics_server m;
    start_with_metrics(m, sync_writes, 4);
    ASSERT_GT(m.proc.pid, 0);
    int fd = connect_port(m.port);
    ASSERT_GE(fd, 0);
    // Keys kN go to set 1 for even N, set 0 for odd N; "nokey" to set 1.
    for (int i = 0; i < 10; i++) // a cache of 4: 6 evictions
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, cat("k", i), cat("v", i))).status, 200);
    for (int i = 9; i >= 6; i--) // the 4 cached: hits
        ASSERT_EQ(exchange(fd, make_request(OP_GET, cat("k", i))).status, 200);
    ASSERT_EQ(exchange(fd, make_request(OP_GET, "k0")).status, 200); // miss, read, cached: 7th eviction
    ASSERT_EQ(exchange(fd, make_request(OP_GET, "nokey")).status, 240); // miss, read
    ASSERT_EQ(exchange(fd, make_request(OP_DEL, "k1")).status, 200);
    ASSERT_EQ(exchange(fd, make_request(OP_DEL, "nokey")).status, 240);
    ASSERT_EQ(exchange(fd, make_request(9, "odd")).status, 9);

    // A reply is counted once its send returns, which may be just after the
    // client has it: the scrape is taken again until the last one shows.
    std::string response;
    bool skipped = false;
    std::map<std::string, double> s;
    for (int tries = 0; tries < 50; tries++) {
        response = http(m.stats, "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n");
        ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
        s = parse(body_of(response), skipped);
        if (skipped || (s["kvstore_request_duration_seconds_count{op=other}"] >= 1 &&
                        s["kvstore_requests_total{op=other,status=other}"] >= 1))
            break;
        usleep(100000);
    }
    EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << response;
    if (skipped)
        GTEST_SKIP() << "python3-prometheus-client is not installed";

    std::map<std::string, double> expected = {
        {"kvstore_requests_total{op=get,status=200}", 5},
        {"kvstore_requests_total{op=get,status=240}", 1},
        {"kvstore_requests_total{op=get,status=249}", 0},
        {"kvstore_requests_total{op=put,status=200}", 10},
        {"kvstore_requests_total{op=put,status=249}", 0},
        {"kvstore_requests_total{op=del,status=200}", 1},
        {"kvstore_requests_total{op=del,status=240}", 1},
        {"kvstore_requests_total{op=other,status=other}", 1},
        {"kvstore_request_duration_seconds_count{op=get}", 6},
        {"kvstore_request_duration_seconds_count{op=put}", 10},
        {"kvstore_request_duration_seconds_count{op=del}", 2},
        {"kvstore_request_duration_seconds_count{op=other}", 1},
        {"kvstore_request_duration_seconds_bucket{le=+Inf,op=put}", 10},
        {"kvstore_cache_hits_total{}", 4},
        {"kvstore_cache_misses_total{}", 2},
        {"kvstore_cache_evictions_total{}", 7},
        {"kvstore_cache_slots{}", 4},
        {"kvstore_storage_reads_total{}", 2},
        {"kvstore_storage_writes_total{}", 11},
        {"kvstore_storage_write_failures_total{}", 0},
        {"kvstore_connections_accepted_total{}", 2}, // start_server's probe and this one
        {"kvstore_connections_refused_total{}", 0},
        {"kvstore_connections_dropped_total{}", 0},
        {"kvstore_set_file_bytes{file=File0.txt}", 5 * 512},
        {"kvstore_set_file_bytes{file=File1.txt}", 5 * 512},
        {"kvstore_set_file_records{file=File0.txt}", 5},
        {"kvstore_set_file_live_keys{file=File0.txt}", 4},
        {"kvstore_set_file_live_keys{file=File1.txt}", 5},
        {"kvstore_set_file_reusable_records{file=File0.txt}", 0},
        {"kvstore_build_info{version=" KV_VERSION "}", 1},
    };
    if (sync_writes == 1) {
        expected["kvstore_sync_failures_total{file=kv.journal}"] = 0;
        expected["kvstore_journal_checkpoint_failures_total{}"] = 0;
    }
    for (const auto &[name, value] : expected) {
        ASSERT_EQ(s.count(name), 1u) << name << " missing from:\n" << response;
        EXPECT_EQ(s[name], value) << name;
    }
    // start_server's probe may not be closed yet; every other figure is exact.
    EXPECT_GE(s["kvstore_connections_open{}"], 1);
    EXPECT_LE(s["kvstore_connections_open{}"], 2);
    EXPECT_GT(s["kvstore_index_memory_bytes{}"], 0);
    EXPECT_GT(s["kvstore_request_duration_seconds_sum{op=put}"], 0);
    EXPECT_GT(s["process_resident_memory_bytes{}"], 0);
    EXPECT_GT(s["process_open_fds{}"], 0);
    EXPECT_GT(s["process_start_time_seconds{}"], 0);
    EXPECT_EQ(s.count("process_cpu_seconds_total{}"), 1u);
    EXPECT_GT(s["kvstore_start_time_seconds{}"], 0);
    // Durable writes: every PUT and DEL waited for a commit round of the journal.
    EXPECT_EQ(s.count("kvstore_sync_rounds_total{file=kv.journal}"), sync_writes == 1 ? 1u : 0u);
    EXPECT_EQ(s.count("kvstore_sync_rounds_total{file=File0.txt}"), 0u);
    EXPECT_EQ(s.count("kvstore_journal_bytes_in_use{}"), sync_writes == 1 ? 1u : 0u);
    if (sync_writes == 1) {
        double rounds = s["kvstore_sync_rounds_total{file=kv.journal}"];
        EXPECT_GE(rounds, 1);
        EXPECT_LE(rounds, 11); // rounds are shared: never more than the writes
        EXPECT_EQ(s["kvstore_sync_duration_seconds_count{file=kv.journal}"], rounds);
        EXPECT_EQ(s.count("kvstore_journal_checkpoints_total{}"), 1u);
        // Whole entries, and no checkpoint yet in a ring of the default size.
        double in_use = s["kvstore_journal_bytes_in_use{}"];
        EXPECT_GT(in_use, 0);
        EXPECT_EQ(std::fmod(in_use, (double)JOURNAL_ENTRY_SIZE), 0);
    }
    // No key or value text anywhere in the exposition.
    for (const char *text : {"k0", "v0", "nokey", "odd"})
        EXPECT_EQ(body_of(response).find(text), std::string::npos) << text;
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(SyncWrites, MetricsAfterLoad, ::testing::Values(0, 1));

// What the listener answers; after all of it the main port and the listener serve on.
TEST(Metrics, HttpAnswersAndBadInput)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    metrics_server m;
    start_with_metrics(m, 0, 4);
    ASSERT_GT(m.proc.pid, 0);
    struct row {
        const char *name;
        std::string request;
        const char *starts; // the response's first bytes; "" for a close without an answer
    } rows[] = {
        {"get", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"http_1_0", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"query_string", "GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"other_path", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
        {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 "},
        {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
        {"delete", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
        {"oversized_header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.0 4"},
        {"no_path", "GET\r\n\r\n", "HTTP/1.0 400 "},
        {"binary", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9), "HTTP/1.0 400 "},
        {"never_finishes", "GET /metrics HTTP/1.1\r\nHost:", "HTTP/1.0 400 "},
        {"nothing", "", ""},
    };
    // The slow rows (closed at the request timeout) run side by side.
    std::vector<std::string> got(std::size(rows));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(rows); i++)
        clients.emplace_back([&, i] { got[i] = http(m.stats, rows[i].request, 6000); });
    for (std::thread &t : clients)
        t.join();
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        if (*rows[i].starts == '\0')
            EXPECT_EQ(got[i], "");
        else
            EXPECT_EQ(got[i].rfind(rows[i].starts, 0), 0u) << got[i].substr(0, 200);
    }
    std::string head = http(m.stats, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(body_of(head), "");
    EXPECT_NE(got[5].find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << got[5];

    int fd = connect_port(m.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "still", "serving")).status, 200);
    close(fd);
    EXPECT_EQ(http(m.stats, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// The value of an unlabelled sample in an exposition; -1 when absent.
double sample_of(const std::string &text, const std::string &name)
{
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + name.size() + 2);
}

// Accepts that fail at the descriptor limit are counted; once clients close,
// the waiting ones are taken and the scrape, itself a descriptor, is served.
TEST(Metrics, AcceptsRefusedAtTheDescriptorLimitAreCounted)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    metrics_server m;
    configure_small_with_metrics(m, 1);
    m.proc = start_server(m.dir, m.port, false, server_limits{40, 0, {}});
    ASSERT_GT(m.proc.pid, 0);
    std::vector<int> clients;
    for (int i = 0; i < 48; i++)
        clients.push_back(connect_port(m.port));
    EXPECT_TRUE(wait_until([&] { return read_file(m.proc.err_path).find("ERROR on accept: ") != std::string::npos; }))
        << read_file(m.proc.err_path);
    for (int fd : clients)
        if (fd >= 0)
            close(fd);
    std::string text;
    EXPECT_TRUE(wait_until([&] {
        text = body_of(http(m.stats, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 1000));
        return sample_of(text, "kvstore_connections_refused_total") >= 1 &&
               sample_of(text, "kvstore_connections_open") == 0;
    })) << text;
}

// Waits (bounded) until a scrape on port is answered 200.
bool scrape_answered(int port)
{
    return wait_until(
        [&] { return http(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 1000).rfind("HTTP/1.1 200 OK\r\n", 0) == 0; });
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::string stat = read_file(cat("/proc/", (long long)pid, "/stat"));
    size_t at = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    if (at == std::string::npos ||
        sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (long)(utime + stime);
}

// Out of descriptors, a connection waiting on stats_port is answered instead
// of holding the listener in a loop of failed accepts, and once
// descriptors are free again scrapes are served. Several times over: the
// descriptor the guard gives up may go to the listener, and the guard must
// have one again for the next time.
TEST(Metrics, AWaitingScrapeOutOfDescriptorsDoesNotSpin)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    metrics_server m;
    configure_small_with_metrics(m, 1);
    m.proc = start_server(m.dir, m.port);
    ASSERT_GT(m.proc.pid, 0);
    ASSERT_TRUE(scrape_answered(m.stats)); // the listener starts after the main port
    rlimit old_limit{};
    ASSERT_EQ(prlimit(m.proc.pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
    long hz = sysconf(_SC_CLK_TCK);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(cat("round ", round));
        // Every descriptor it may have is open: the limit lowered to what it
        // holds. A thread waiting in accept holds one more, not listed: the
        // limit then leaves out the guard's reserve (/dev/null with
        // close-on-exec), as no process running into its limit would.
        rlimit limit = old_limit;
        limit.rlim_cur = (rlim_t)count_fds(m.proc.pid);
        for (int fd = 3; fd < 64; fd++) {
            std::string info = read_file(cat("/proc/", (long long)m.proc.pid, "/fdinfo/", fd));
            char target[64] = {};
            std::string link = cat("/proc/", (long long)m.proc.pid, "/fd/", fd);
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/dev/null" &&
                info.find("flags:\t02") != std::string::npos && (rlim_t)fd >= limit.rlim_cur)
                limit.rlim_cur = (rlim_t)fd + 1;
        }
        ASSERT_EQ(prlimit(m.proc.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
        long before = cpu_ticks(m.proc.pid);
        // Not a scrape: a rendering out of descriptors would meet UBSan's vptr
        // check, which needs a pipe to probe memory, in sanitizer builds.
        std::string response = http(m.stats, "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
        usleep(500000);
        long used = cpu_ticks(m.proc.pid) - before;
        // A listener retrying its accept would use all of it.
        EXPECT_LT(used, hz / 4) << used << " ticks of CPU in half a second; stderr:\n" << read_file(m.proc.err_path);
        // Answered either way: 503 by the guard, or 404 when the listener won
        // the descriptor the guard gave up for it.
        EXPECT_TRUE(response.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 ||
                    response.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0)
            << response;
        ASSERT_EQ(prlimit(m.proc.pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
        EXPECT_TRUE(scrape_answered(m.stats));
        usleep(100000); // civetweb closes the scrape's connection after its reply: not counted as held
    }
}

// Scrapes make no thread: with none to be had (RLIMIT_NPROC, here a shim's
// EAGAIN), concurrent scrapes are all answered and the server goes on serving.
TEST(Metrics, ScrapesAreServedWhenNoThreadCanBeMade)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    metrics_server m;
    configure_small_with_metrics(m, 2);
    std::string no_threads = m.dir + "/no-threads";
    server_limits limits;
    limits.env = shim_env({"KV_SHIM_NO_THREAD_FILE=" + no_threads});
    m.proc = start_server(m.dir, m.port, false, limits);
    ASSERT_GT(m.proc.pid, 0);
    ASSERT_TRUE(scrape_answered(m.stats)); // its threads are made by then
    write_file(no_threads, "");
    std::vector<std::thread> scrapers;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; t++)
        scrapers.emplace_back([&] {
            for (int i = 0; i < 5; i++)
                if (http(m.stats, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
                    answered++;
        });
    for (std::thread &t : scrapers)
        t.join();
    EXPECT_EQ(answered.load(), 20) << read_file(m.proc.err_path);
    EXPECT_EQ(wait_server(m.proc, 0), -1) << "the server ended: " << read_file(m.proc.err_path);
    int fd = connect_port(m.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "k", "v")).status, 200);
    close(fd);
}

// A stats_port that another socket holds ends the start with status 1.
TEST(Metrics, BusyStatsPortEndsTheStart)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, (sockaddr *)&a, &len), 0);
    std::string dir = make_temp_dir();
    int port = free_port();
    write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=4\nthread_pool_size=1\n",
                                           "bind_loopback=1\nstats_port=", ntohs(a.sin_port), "\n"));
    server_proc s = spawn_server(dir, false);
    int status = wait_server(s, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(s.err_path).find(cat("ERROR on binding stats_port ", ntohs(a.sin_port), ": ")),
              std::string::npos)
        << read_file(s.err_path);
    stop_server(s);
    close(holder);
    remove_tree(dir);
}

// Connections that send nothing hold the listener's threads only for its
// short request timeout: a scrape behind ten of them is still answered.
TEST(Metrics, IdleConnectionsDoNotHoldUpAScrape)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    metrics_server m;
    start_with_metrics(m, 0, 4);
    ASSERT_GT(m.proc.pid, 0);
    std::vector<int> idle;
    for (int i = 0; i < 10; i++) {
        idle.push_back(connect_port(m.stats));
        ASSERT_GE(idle.back(), 0);
    }
    usleep(100000); // taken by the listener before the scrape
    // 5 s: a bound far above a scrape, far below ten idle connections held for
    // a 2 s timeout by two threads.
    std::string response = http(m.stats, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.substr(0, 200);
    for (int fd : idle)
        close(fd);
}

// Scrapes while several clients pipeline requests: each parses, no counter
// or histogram sample goes down between two of them, and every reply is right.
TEST(Metrics, ScrapesDuringPipelinedLoad)
{
    if (!metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    metrics_server m;
    start_with_metrics(m, 0, 16);
    ASSERT_GT(m.proc.pid, 0);
    std::atomic<bool> stop{false};
    long wrong = -1;
    std::thread load([&] { wrong = pipelined_load(m.port, 4, 400, &stop); });
    std::map<std::string, double> last;
    bool skipped = false;
    for (int i = 0; i < 15 && !skipped; i++) {
        std::string response = http(m.stats, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        if (response.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
            ADD_FAILURE() << "scrape " << i << ": " << response.substr(0, 200);
            break;
        }
        std::map<std::string, std::string> types;
        for (const auto &[name, value] : parse(body_of(response), skipped, &types)) {
            if (types[name] != "counter" && types[name] != "histogram")
                continue;
            auto before = last.find(name);
            if (before != last.end()) {
                EXPECT_GE(value, before->second) << name << " went down at scrape " << i;
            }
            last[name] = value;
        }
    }
    stop = true;
    load.join();
    EXPECT_EQ(wrong, 0);
    if (!skipped) {
        EXPECT_GT(last["kvstore_requests_total{op=put,status=200}"], 0);
    }
}

} // namespace
