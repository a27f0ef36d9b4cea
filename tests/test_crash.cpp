// Crash consistency: the server is SIGKILLed at random moments under a write
// load and restarted on the same folder; every acknowledged PUT and DEL must
// still be there, the set files must hold whole records only, 512-aligned, and
// a torn tail (as power loss leaves it) must be survived at start-up.
//
// KV_CRASH_KILLS sets the number of kills (default 20); bench/reliability.sh
// runs the long variant.
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kConnections = 4;
const int kKeysPerConnection = 32;

std::string key_name(int conn, int k)
{
    return cat("c", conn, "k", k);
}

// What a client knows of one key: the outcome of its last acknowledged request,
// and the request that was sent but not answered when the server died.
struct key_state {
    std::optional<std::string> acked; // nullopt: absent (never put, or deleted)
    bool in_flight = false;
    std::optional<std::string> in_flight_value; // nullopt: a DEL
};

// One connection's load: PUTs (3 in 4) and DELs on its own keys, one request
// at a time, until the connection breaks. Each connection owns its keys, so the
// order of acknowledgements per key is the order the server applied them.
void run_load(int port, int conn, unsigned seed, std::vector<key_state> &keys, int &acked)
{
    int fd = connect_port(port);
    if (fd < 0)
        return;
    std::mt19937 rng(seed);
    for (int seq = 0;; seq++) {
        int k = (int)(rng() % keys.size());
        key_state &st = keys[k];
        bool put = rng() % 4 != 0;
        std::string value = cat("v", seed, ".", seq);
        st.in_flight = true;
        st.in_flight_value = put ? std::optional<std::string>(value) : std::nullopt;
        message rep = exchange(fd, make_request(put ? OP_PUT : OP_DEL, key_name(conn, k), put ? value : ""));
        if (rep.status != 200 && rep.status != 240)
            break; // the server is gone; this request may or may not have landed
        st.in_flight = false;
        st.acked = st.in_flight_value;
        acked++;
    }
    close(fd);
}

// Every record of both set files is whole: all zeros (deleted), or a known key
// in its own set with zero padding after key and value, and no key has two
// live records. Returns the number of problems, each reported.
int check_set_files(const std::string &dir)
{
    int problems = 0;
    for (int set = 0; set < setSize; set++) {
        std::string path = dir + "/File" + std::to_string(set) + ".txt";
        std::string bytes = read_file(path);
        if (bytes.size() % RECORD_SIZE != 0) {
            ADD_FAILURE() << path << " is " << bytes.size() << " bytes, not 512-aligned";
            problems++;
        }
        std::set<std::string> live;
        for (size_t off = 0; off + RECORD_SIZE <= bytes.size(); off += RECORD_SIZE) {
            const char *rec = bytes.data() + off;
            if (std::string(rec, RECORD_SIZE) == std::string(RECORD_SIZE, '\0'))
                continue;
            std::string key(rec, (size_t)field_len(rec));
            std::string value(rec + FIELD_SIZE, (size_t)field_len(rec + FIELD_SIZE));
            bool padded = std::string(rec + key.size(), FIELD_SIZE - key.size()) ==
                              std::string(FIELD_SIZE - key.size(), '\0') &&
                          std::string(rec + FIELD_SIZE + value.size(), FIELD_SIZE - value.size()) ==
                              std::string(FIELD_SIZE - value.size(), '\0');
            bool ok = key.size() >= 3 && key[0] == 'c' && value.size() >= 2 && value[0] == 'v' && padded &&
                      set_of(rec) == (unsigned)set && live.insert(key).second;
            if (!ok) {
                ADD_FAILURE() << path << " record at " << off << " is not whole or is duplicated: key '" << key
                              << "' value '" << value << "'";
                problems++;
            }
        }
    }
    return problems;
}

// Reads every key back and checks it against what was acknowledged (a request
// unanswered at the kill counts as either landed or not); what the store holds
// then becomes the truth the next round is checked against.
void check_store(int port, std::vector<std::vector<key_state>> &keys)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    for (int c = 0; c < kConnections; c++) {
        for (int k = 0; k < kKeysPerConnection; k++) {
            key_state &st = keys[c][k];
            message rep = exchange(fd, make_request(OP_GET, key_name(c, k)));
            ASSERT_TRUE(rep.status == 200 || rep.status == 240) << "no reply";
            std::optional<std::string> seen =
                rep.status == 200 ? std::optional<std::string>(value_of(rep)) : std::nullopt;
            bool ok = seen == st.acked || (st.in_flight && seen == st.in_flight_value);
            EXPECT_TRUE(ok) << key_name(c, k) << ": found " << seen.value_or("(absent)") << ", acknowledged "
                            << st.acked.value_or("(absent)");
            st.acked = seen;
            st.in_flight = false;
        }
    }
    close(fd);
}

struct Crash : ::testing::Test {
    std::string dir;
    int port = 0;
    server_proc srv;

    void SetUp() override
    {
        dir = make_temp_dir();
        port = free_port();
        write_settings(dir, port, 16, 4); // a cache smaller than the key space
    }
    void TearDown() override
    {
        stop_server(srv);
        remove_tree(dir);
    }
};

TEST_F(Crash, AcknowledgedWritesSurviveRepeatedKills)
{
    const int kills = env_int("KV_CRASH_KILLS", 20);
    std::vector<std::vector<key_state>> keys(kConnections, std::vector<key_state>(kKeysPerConnection));
    std::mt19937 rng(20261222);
    long total_acked = 0, in_flight_at_kill = 0;
    int survived = 0;
    auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < kills; round++) {
        SCOPED_TRACE(cat("round ", round));
        srv = start_server(dir, port);
        ASSERT_GT(srv.pid, 0);

        // Before loading: the store holds what was acknowledged before the
        // last kill; an unanswered request counts as either landed or not.
        ASSERT_NO_FATAL_FAILURE(check_store(port, keys));
        ASSERT_EQ(check_set_files(dir), 0);
        survived++;

        std::vector<int> acked(kConnections, 0);
        std::vector<std::thread> load;
        for (int c = 0; c < kConnections; c++)
            load.emplace_back(run_load, port, c, (unsigned)(round * kConnections + c), std::ref(keys[c]),
                              std::ref(acked[c]));
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
        stop_server(srv); // SIGKILL mid-load
        for (std::thread &t : load)
            t.join();
        for (int c = 0; c < kConnections; c++) {
            total_acked += acked[c];
            for (const key_state &st : keys[c])
                in_flight_at_kill += st.in_flight;
        }
    }
    // The store after the last kill.
    srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    ASSERT_NO_FATAL_FAILURE(check_store(port, keys));
    EXPECT_EQ(check_set_files(dir), 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    printf("[crash] %d kills survived, %ld acknowledged writes checked, %ld in flight at a kill, "
           "set files %ld + %ld bytes, %.1f s\n",
           survived, total_acked, in_flight_at_kill, file_size(dir + "/File0.txt"), file_size(dir + "/File1.txt"),
           secs);
}

// Power loss can leave the last record cut short (its append reached the disk
// only in part) or a rewritten file cut back mid-record. Either way the server
// starts, serves every whole record, ignores the torn one and appends after the
// last whole record, so the file is aligned again.
TEST_F(Crash, TornTailFromPowerLossIsRecoveredAtStartUp)
{
    struct torn {
        const char *name;
        long cut; // bytes to drop from the end of File0.txt (negative: bytes to add)
    } cases[] = {{"last_record_cut_in_its_value", 100}, {"last_record_cut_in_its_key", 400},
                 {"partial_append", -300}, {"one_byte_appended", -1}};
    for (const torn &t : cases) {
        SCOPED_TRACE(t.name);
        remove_tree(dir);
        dir = make_temp_dir();
        write_settings(dir, port, 16, 2);
        srv = start_server(dir, port);
        ASSERT_GT(srv.pid, 0);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        // 'b', 'bb', 'bd', 'bf' all lie in set 0.
        for (const char *k : {"b", "bb", "bd", "bf"})
            ASSERT_EQ(exchange(fd, make_request(OP_PUT, k, std::string("val-") + k)).status, 200);
        close(fd);
        stop_server(srv);
        std::string path = dir + "/File0.txt";
        ASSERT_EQ(file_size(path), 4 * RECORD_SIZE);
        std::string bytes = read_file(path);
        if (t.cut > 0)
            ASSERT_EQ(truncate(path.c_str(), (off_t)(bytes.size() - (size_t)t.cut)), 0);
        else
            write_file(path, bytes + std::string((size_t)-t.cut, 'x'));

        srv = start_server(dir, port);
        ASSERT_GT(srv.pid, 0);
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
        for (const char *k : {"b", "bb", "bd"}) {
            message rep = exchange(fd, make_request(OP_GET, k));
            EXPECT_EQ(rep.status, 200) << k;
            EXPECT_EQ(value_of(rep), std::string("val-") + k);
        }
        bool last_torn = t.cut > 0;
        EXPECT_EQ(exchange(fd, make_request(OP_GET, "bf")).status, last_torn ? 240 : 200);
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, "bh", "after")).status, 200);
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, "bf", "again")).status, 200);
        close(fd);
        EXPECT_EQ(file_size(path), 5 * RECORD_SIZE) << "'bh' takes the place of the torn bytes";
        stop_server(srv);

        srv = start_server(dir, port);
        ASSERT_GT(srv.pid, 0);
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
        for (auto [k, v] : {std::pair{"b", "val-b"}, {"bh", "after"}, {"bf", "again"}}) {
            message rep = exchange(fd, make_request(OP_GET, k));
            EXPECT_EQ(rep.status, 200) << k;
            EXPECT_EQ(value_of(rep), v);
        }
        close(fd);
        stop_server(srv);
        EXPECT_EQ(file_size(path) % RECORD_SIZE, 0);
    }
}

} // namespace
