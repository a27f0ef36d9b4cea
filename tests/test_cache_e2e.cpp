// The cache as clients see it, through the built server. The tests rewrite set
// file records behind the server's back: a GET answered from the cache then
// returns the value the server last saw, one answered from storage the value
// now in the file. That tells, request by request, which keys the cache holds.
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- the set files, read and written directly ----

std::string set_path(const std::string &dir, const std::string &key)
{
    message m = make_request(0, key);
    return dir + "/File" + std::to_string(set_of(m.key)) + ".txt";
}

// Offset of the first record whose key text is key (the order the server
// searches in), or -1.
long record_of(const std::string &dir, const std::string &key)
{
    std::string bytes = read_file(set_path(dir, key));
    message m = make_request(0, key);
    for (size_t at = 0; at + RECORD_SIZE <= bytes.size(); at += RECORD_SIZE)
        if (field_equal(bytes.data() + at, m.key))
            return (long)at;
    return -1;
}

// What storage holds for key: true and its whole value field, or false.
bool stored_value(const std::string &dir, const std::string &key, std::string &field)
{
    long at = record_of(dir, key);
    if (at < 0)
        return false;
    field = read_file(set_path(dir, key)).substr((size_t)at + FIELD_SIZE, FIELD_SIZE);
    return true;
}

// Writes len bytes at offset of key's set file, in place, as another process would.
void write_in_place(const std::string &dir, const std::string &key, long offset, const char *bytes, size_t len)
{
    int fd = open(set_path(dir, key).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes, len, offset), (ssize_t)len);
    close(fd);
}

// Replaces the value field of key's record with value.
void overwrite_value(const std::string &dir, const std::string &key, const std::string &value)
{
    long at = record_of(dir, key);
    ASSERT_GE(at, 0) << "no record for " << key;
    message m = make_request(0, "", value);
    write_in_place(dir, key, at + FIELD_SIZE, m.value, FIELD_SIZE);
}

// Zeroes key's record, as a delete would.
void wipe_record(const std::string &dir, const std::string &key)
{
    long at = record_of(dir, key);
    ASSERT_GE(at, 0) << "no record for " << key;
    static const char zeros[RECORD_SIZE] = {};
    write_in_place(dir, key, at, zeros, RECORD_SIZE);
}

// ---- one server per case ----

struct cache_server {
    std::string dir;
    server_proc srv;
    int fd = -1;

    bool start(int cache_size, int threads, const server_limits &limits = {})
    {
        dir = make_temp_dir();
        int port = free_port();
        write_settings(dir, port, cache_size, threads);
        srv = start_server(dir, port, false, limits);
        if (srv.pid > 0)
            fd = connect_port(port);
        return fd >= 0;
    }
    ~cache_server()
    {
        if (fd >= 0)
            close(fd);
        stop_server(srv);
        remove_tree(dir);
    }
};

// ---- what the cache holds, seen through tampered set files ----

const char *const NOT_FOUND = "<240>";

struct cache_step {
    char op;         // 'p' PUT, 'g' GET, 'd' DEL; 'o' overwrite the stored value, 'w' wipe the record
    std::string key;
    std::string arg; // PUT and 'o': the value; GET: the value expected, or NOT_FOUND
    int status = 200; // expected for PUT and DEL
};

struct cache_case {
    const char *name;
    int cache_size;
    std::vector<cache_step> steps;
    long fsize_limit = 0; // set files (and logs) cannot grow past this
};

// 'a' and 'c' lie in set 1, 'b' in set 0. Comments give the recency order
// after a step, least recently used first.
const std::vector<cache_case> cache_cases = {
    {"new keys evict the least recently used entry",
     2,
     {{'p', "a", "a1"}, {'p', "b", "b1"}, {'p', "c", "c1"}, // b c: a evicted
      {'o', "a", "a2"}, {'o', "b", "b2"}, {'o', "c", "c2"},
      {'g', "c", "c1"}, {'g', "b", "b1"},                   // c b
      {'g', "a", "a2"},                                     // b a: c evicted by the refill
      {'g', "b", "b1"}, {'g', "c", "c2"}}},
    {"a hit makes the key the most recently used",
     2,
     {{'p', "a", "a1"}, {'p', "b", "b1"}, {'g', "a", "a1"}, // b a
      {'p', "c", "c1"},                                     // a c: b evicted, not a
      {'o', "a", "a2"}, {'o', "b", "b2"}, {'o', "c", "c2"},
      {'g', "a", "a1"}, {'g', "c", "c1"}, {'g', "b", "b2"}}},
    {"a put of a cached key replaces its value and makes it the most recently used",
     2,
     {{'p', "a", "a1"}, {'p', "b", "b1"}, {'p', "a", "a3"}, // b a
      {'p', "c", "c1"},                                     // a c
      {'o', "a", "a2"}, {'o', "b", "b2"},
      {'g', "a", "a3"}, {'g', "b", "b2"}}},
    {"a storage hit puts the value it read into the cache",
     2,
     {{'p', "a", "a1"}, {'p', "b", "b1"}, {'p', "c", "c1"}, // b c
      {'o', "a", "a2"}, {'g', "a", "a2"},                   // c a: b evicted by the refill
      {'o', "a", "a3"}, {'g', "a", "a2"},                   // c a
      {'o', "b", "b2"}, {'g', "b", "b2"}}},
    {"one slot holds the latest key alone",
     1,
     {{'p', "a", "a1"}, {'p', "b", "b1"}, {'o', "a", "a2"}, {'o', "b", "b2"},
      {'g', "b", "b1"}, {'g', "a", "a2"}, {'g', "b", "b2"}}},
    {"a delete removes the key from the cache too",
     3,
     {{'p', "a", "a1"}, {'p', "b", "b1"}, {'d', "a", "", 200}, {'g', "a", NOT_FOUND},
      {'g', "b", "b1"}, {'d', "a", "", 240}}},
    {"a delete answers what storage held and drops the cached entry regardless",
     3,
     {{'p', "a", "a1"}, {'w', "a", ""}, {'g', "a", "a1"}, // cached, no longer stored
      {'d', "a", "", 240}, {'g', "a", NOT_FOUND}}},
    {"a put whose write fails leaves nothing in the cache",
     3,
     {{'p', "a", "a1"}, {'g', "a", "a1"},                   // File1.txt is now full
      {'p', "c", "c1", 249}, {'g', "c", NOT_FOUND},
      {'w', "a", ""}, {'p', "a", "a2", 249}, {'g', "a", NOT_FOUND}, // the rewrite must append
      {'p', "b", "b1"}, {'g', "b", "b1"}},
     RECORD_SIZE},
};

void run_step(cache_server &s, const cache_step &st)
{
    switch (st.op) {
    case 'p':
        EXPECT_EQ(exchange(s.fd, make_request(OP_PUT, st.key, st.arg)).status, st.status);
        break;
    case 'g': {
        message rep = exchange(s.fd, make_request(OP_GET, st.key));
        EXPECT_EQ(rep.status, st.arg == NOT_FOUND ? STATUS_NOT_FOUND : STATUS_OK);
        if (st.arg != NOT_FOUND) {
            EXPECT_EQ(value_of(rep), st.arg);
        }
        break;
    }
    case 'd':
        EXPECT_EQ(exchange(s.fd, make_request(OP_DEL, st.key)).status, st.status);
        break;
    case 'o':
        overwrite_value(s.dir, st.key, st.arg);
        break;
    case 'w':
        wipe_record(s.dir, st.key);
        break;
    default:
        FAIL() << "unknown step " << st.op;
    }
}

TEST(CacheThroughServer, TamperedSetFilesShowWhatTheCacheHolds)
{
    for (const cache_case &c : cache_cases) {
        SCOPED_TRACE(c.name);
        cache_server s;
        server_limits limits;
        limits.fsize = c.fsize_limit;
        ASSERT_TRUE(s.start(c.cache_size, 2, limits));
        for (size_t i = 0; i < c.steps.size(); i++) {
            const cache_step &st = c.steps[i];
            SCOPED_TRACE(cat("step ", i, ": ") + st.op + " " + st.key + " " + st.arg);
            run_step(s, st);
        }
    }
}

// ---- many clients at once ----

// Both sets, and the empty key, which every zeroed record of set 0 answers for.
const std::vector<std::string> stress_keys = {"a", "b", "c", "ab", "ba", "bb", ""};

// One client's share of a burst: mixed requests until max_ops or until, whichever
// comes first. Counts replies that no correct server gives.
void mixed_traffic(int fd, std::mt19937 &rng, int client, int max_ops, std::chrono::steady_clock::time_point until,
                   std::atomic<int> &bad_replies, std::atomic<long> &done)
{
    for (int i = 0; i < max_ops && std::chrono::steady_clock::now() < until; i++) {
        const std::string &key = stress_keys[rng() % stress_keys.size()];
        unsigned roll = rng() % 10;
        message rep;
        if (roll < 5) {
            rep = exchange(fd, make_request(OP_GET, key));
            bool ok = rep.status == STATUS_NOT_FOUND ||
                      (rep.status == STATUS_OK && value_of(rep).rfind(key + "=", 0) == 0) ||
                      (rep.status == STATUS_OK && key.empty() && value_of(rep).empty());
            bad_replies += !ok;
        } else if (roll < 8) {
            // Every value is new and lengths vary, so a stale entry or a value
            // field torn between two puts shows.
            std::string value = key + "=" + std::to_string(client) + "." + std::to_string(done.load()) + "." +
                                std::string(rng() % 200, 'x');
            rep = exchange(fd, make_request(OP_PUT, key, value));
            bad_replies += rep.status != STATUS_OK;
        } else {
            rep = exchange(fd, make_request(OP_DEL, key));
            bad_replies += rep.status != STATUS_OK && rep.status != STATUS_NOT_FOUND;
        }
        done++;
    }
}

// Clients race mixed requests on a few keys through several workers and a
// cache smaller than the key set, in short bursts. Between bursts, with no
// request in flight, every key must answer the whole value field its set file
// holds, or not found when it holds none. Checking after each burst catches a
// stale entry before later evictions wash it out.
TEST(CacheThroughServer, AfterConcurrentTrafficEveryKeyAnswersWhatItsSetFileHolds)
{
    cache_server s;
    ASSERT_TRUE(s.start(3, 4));
    const int nclients = 6, bursts = 15, ops_per_burst = 300;
    std::vector<int> fds;
    for (int t = 0; t < nclients; t++) {
        fds.push_back(connect_port(s.srv.port));
        ASSERT_GE(fds.back(), 0);
    }
    std::vector<std::mt19937> rngs;
    for (int t = 0; t < nclients; t++)
        rngs.emplace_back((unsigned)t + 1);
    std::atomic<int> bad_replies{0};
    std::atomic<long> done{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int burst = 0; burst < bursts && std::chrono::steady_clock::now() < deadline; burst++) {
        auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        std::vector<std::thread> clients;
        for (int t = 0; t < nclients; t++)
            clients.emplace_back(mixed_traffic, fds[(size_t)t], std::ref(rngs[(size_t)t]), t, ops_per_burst, until,
                                 std::ref(bad_replies), std::ref(done));
        for (std::thread &th : clients)
            th.join();
        for (const std::string &key : stress_keys) {
            std::string stored;
            bool found = stored_value(s.dir, key, stored);
            message rep = exchange(s.fd, make_request(OP_GET, key));
            bool same = rep.status == (found ? STATUS_OK : STATUS_NOT_FOUND) &&
                        (!found || std::string(rep.value, FIELD_SIZE) == stored);
            EXPECT_TRUE(same) << "burst " << burst << ", key " << key << ": answered " << (int)rep.status << " "
                              << value_of(rep).substr(0, 40) << ", set file "
                              << (found ? "holds " + stored.substr(0, 40) : "none");
        }
    }
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(bad_replies.load(), 0);
    EXPECT_GT(done.load(), (long)stress_keys.size()) << "the clients got through hardly any requests";
}

} // namespace
