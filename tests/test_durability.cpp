// sync_writes=1: an acknowledged write is on stable storage, and no reply shows
// a write that is not. The server runs with a shim (sync_shim.cpp) that keeps,
// for each set file, what its last completed fdatasync made durable; a power
// cut is simulated by killing the server and putting those contents back.
//
// KV_POWER_CUTS sets the number of cuts with sync_writes=1 (default 8).
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kWriters = 4, kReaders = 2, kKeysPerWriter = 24;

std::string key_name(int w, int k)
{
    return cat("w", w, "k", k);
}

// Each writer owns its keys, so its requests on a key are applied in the
// order it sends them. seq numbers a writer's requests; a value is key:seq.
struct key_state {
    std::optional<std::string> acked; // nullopt: absent
    long acked_seq = -1;              // the request that left it so
    bool in_flight = false;
    std::optional<std::string> in_flight_value;
    long in_flight_seq = -1;
};

void run_writer(int port, int w, unsigned seed, long first_seq, std::vector<key_state> &keys, long &acked)
{
    int fd = connect_port(port);
    if (fd < 0)
        return;
    std::mt19937 rng(seed);
    for (long seq = first_seq;; seq++) {
        int k = (int)(rng() % keys.size());
        key_state &st = keys[k];
        bool put = rng() % 4 != 0;
        std::string value = key_name(w, k) + ":" + std::to_string(seq);
        st.in_flight = true;
        st.in_flight_value = put ? std::optional<std::string>(value) : std::nullopt;
        st.in_flight_seq = seq;
        message rep = exchange(fd, make_request(put ? OP_PUT : OP_DEL, key_name(w, k), put ? value : ""));
        if (rep.status != 200 && rep.status != 240)
            break; // the server is gone; this request may or may not have landed
        st.in_flight = false;
        st.acked = st.in_flight_value;
        st.acked_seq = seq;
        acked++;
    }
    close(fd);
}

// GETs of every writer's keys until the server dies; for each key, the
// highest seq a reply showed.
void run_reader(int port, unsigned seed, std::map<std::string, long> &shown)
{
    int fd = connect_port(port);
    if (fd < 0)
        return;
    std::mt19937 rng(seed);
    for (;;) {
        std::string key = key_name((int)(rng() % kWriters), (int)(rng() % kKeysPerWriter));
        message rep = exchange(fd, make_request(OP_GET, key));
        if (rep.status != 200 && rep.status != 240)
            break;
        if (rep.status == 200) {
            std::string v = value_of(rep);
            long seq = atol(v.c_str() + v.find(':') + 1);
            long &best = shown.try_emplace(key, -1).first->second;
            best = std::max(best, seq);
        }
    }
    close(fd);
}

struct cut_result {
    long acked = 0, checked = 0, lost = 0, went_back = 0;
    int cuts = 0;
};

// settings.conf for port with a cache of 16, threads workers and sync_writes.
void write_sync_settings(const std::string &dir, int port, int threads, int sync_writes)
{
    write_settings(dir, port, 16, threads);
    write_file(dir + "/settings.conf", read_file(dir + "/settings.conf") + cat("sync_writes=", sync_writes, "\n"));
}

std::string set_path(const std::string &dir, int s)
{
    return dir + "/File" + std::to_string(s) + ".txt";
}

// Runs cuts rounds of load, kill and power cut on a fresh folder.
cut_result power_cuts(int sync_writes, int cuts)
{
    cut_result r;
    std::string dir = make_temp_dir();
    int port = free_port();
    write_sync_settings(dir, port, 4, sync_writes);
    for (int s = 0; s < setSize; s++) {
        write_file(set_path(dir, s), "");
        write_file(set_path(dir, s) + ".synced", "");
    }
    std::vector<std::vector<key_state>> keys(kWriters, std::vector<key_state>(kKeysPerWriter));
    std::mt19937 rng(sync_writes ? 20261222 : 7);
    long next_seq = 0;
    server_limits with_shim;
    with_shim.env = shim_env();
    for (int round = 0; round < cuts; round++) {
        server_proc srv = start_server(dir, port, false, with_shim);
        if (srv.pid <= 0) {
            ADD_FAILURE() << "server did not start";
            break;
        }
        std::vector<long> acked(kWriters, 0);
        std::vector<std::map<std::string, long>> shown(kReaders);
        std::vector<std::thread> load;
        for (int w = 0; w < kWriters; w++)
            load.emplace_back(run_writer, port, w, (unsigned)rng(), next_seq, std::ref(keys[w]), std::ref(acked[w]));
        for (int i = 0; i < kReaders; i++)
            load.emplace_back(run_reader, port, (unsigned)rng(), std::ref(shown[i]));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
        stop_server(srv);
        for (std::thread &t : load)
            t.join();
        next_seq += 1000000; // later rounds' values never repeat earlier ones
        for (long a : acked)
            r.acked += a;
        // The power cut: each set file as its last completed fdatasync left it.
        for (int s = 0; s < setSize; s++)
            write_file(set_path(dir, s), read_file(set_path(dir, s) + ".synced"));
        r.cuts++;

        srv = start_server(dir, port, false, with_shim);
        int fd = srv.pid > 0 ? connect_port(port) : -1;
        if (fd < 0) {
            ADD_FAILURE() << "server did not come back";
            stop_server(srv);
            break;
        }
        for (int w = 0; w < kWriters; w++)
            for (int k = 0; k < kKeysPerWriter; k++) {
                key_state &st = keys[w][k];
                message rep = exchange(fd, make_request(OP_GET, key_name(w, k)));
                std::optional<std::string> seen;
                if (rep.status == 200)
                    seen = value_of(rep);
                // Either what was acknowledged, or the request unanswered at the cut.
                long seq = -2;
                if (seen == st.acked)
                    seq = st.acked_seq;
                if (st.in_flight && seen == st.in_flight_value)
                    seq = st.in_flight_seq;
                r.checked++;
                r.lost += seq == -2;
                long most = -1;
                for (const auto &m : shown)
                    if (auto it = m.find(key_name(w, k)); it != m.end())
                        most = std::max(most, it->second);
                r.went_back += seq != -2 && seq < most;
                st = key_state{};
                st.acked = seen;
                if (seen)
                    st.acked_seq = atol(seen->c_str() + seen->find(':') + 1);
            }
        close(fd);
        stop_server(srv);
    }
    remove_tree(dir);
    return r;
}

TEST(PowerCut, AcknowledgedWritesSurviveWithSyncWrites)
{
    cut_result r = power_cuts(1, env_int("KV_POWER_CUTS", 8));
    printf("[power cut, sync_writes=1] %d cuts, %ld acknowledged writes, %ld keys checked, %ld lost, "
           "%ld behind a shown value\n",
           r.cuts, r.acked, r.checked, r.lost, r.went_back);
    EXPECT_GT(r.acked, 0);
    EXPECT_EQ(r.lost, 0);
    EXPECT_EQ(r.went_back, 0);
}

// Without syncs the same cuts lose acknowledged writes: the test can tell.
TEST(PowerCut, AcknowledgedWritesAreLostWithoutSyncWrites)
{
    cut_result r = power_cuts(0, 3);
    printf("[power cut, sync_writes=0] %d cuts, %ld acknowledged writes, %ld keys checked, %ld lost, "
           "%ld behind a shown value\n",
           r.cuts, r.acked, r.checked, r.lost, r.went_back);
    EXPECT_GT(r.lost, 0);
}

// Whether a reply arrives on fd within timeout_ms.
bool reply_within(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

struct SyncWrites : ::testing::Test {
    std::string dir;
    int port = 0;
    server_proc srv;

    void start(const std::vector<std::string> &env)
    {
        dir = make_temp_dir();
        port = free_port();
        write_sync_settings(dir, port, 1, 1); // one worker: it must go on serving while replies wait
        server_limits limits;
        limits.env = shim_env(env);
        srv = start_server(dir, port, false, limits);
        ASSERT_GT(srv.pid, 0);
    }
    void TearDown() override
    {
        stop_server(srv);
        remove_tree(dir);
    }
};

// With every fdatasync 1.5 s slower: a PUT's reply, a GET of the same key on
// another connection and a reply pipelined behind the PUT all wait for the
// sync, while a GET that shows no unsynced write is answered at once.
TEST_F(SyncWrites, RepliesWaitForTheSyncOfWhatTheyShow)
{
    ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_SYNC_DELAY_US=1500000"}));
    int writer = connect_port(port), reader = connect_port(port), other = connect_port(port);
    ASSERT_TRUE(writer >= 0 && reader >= 0 && other >= 0);
    message put = make_request(OP_PUT, "bb", "new"), behind = make_request(OP_GET, "zz");
    ASSERT_TRUE(send_all(writer, &put, sizeof put) && send_all(writer, &behind, sizeof behind));
    // Once the PUT is in the file ("bb" is in set 0) its sync is on the way.
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/File0.txt").find("new") != std::string::npos; }));
    message get = make_request(OP_GET, "bb");
    ASSERT_TRUE(send_all(reader, &get, sizeof get));

    message rep = exchange(other, make_request(OP_GET, "zz"));
    EXPECT_EQ(rep.status, 240) << "a reply that shows nothing unsynced waits";
    EXPECT_FALSE(reply_within(writer, 200)) << "the PUT was answered before its sync";
    EXPECT_FALSE(reply_within(reader, 0)) << "a GET showed an unsynced value";

    message got{};
    ASSERT_TRUE(recv_all(writer, &got, sizeof got, 5000));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(key_of(got), "bb") << "replies out of order";
    ASSERT_TRUE(recv_all(writer, &got, sizeof got, 5000));
    EXPECT_EQ(got.status, 240);
    EXPECT_EQ(key_of(got), "zz");
    ASSERT_TRUE(recv_all(reader, &got, sizeof got, 5000));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(value_of(got), "new");
    close(writer);
    close(reader);
    close(other);
}

// More pipelined requests than the reply bound lets the server take in at
// once, every reply held on a sync: the requests kept back are served as the
// holds clear, and every reply comes back in order.
TEST_F(SyncWrites, PipelinedWritesBeyondTheReplyBoundAreAllAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_SYNC_DELAY_US=20000"})); // replies pile up past the bound
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    const int n = 400;
    auto is_get = [](int i) { return i % 5 == 4; }; // of the key the request before wrote
    auto key = [&](int i) { return cat("p", (is_get(i) ? i - 1 : i) % 50); };
    std::string batch;
    for (int i = 0; i < n; i++) {
        message m = make_request(is_get(i) ? OP_GET : OP_PUT, key(i), cat("v", i));
        batch.append((const char *)&m, sizeof m);
    }
    ASSERT_TRUE(send_all(fd, batch.data(), batch.size()));
    for (int i = 0; i < n; i++) {
        message rep{};
        ASSERT_TRUE(recv_all(fd, &rep, sizeof rep, 10000)) << "reply " << i;
        ASSERT_EQ(key_of(rep), key(i)) << "reply " << i;
        EXPECT_EQ(rep.status, 200) << "reply " << i;
        if (is_get(i)) {
            EXPECT_EQ(value_of(rep), cat("v", i - 1)) << "reply " << i;
        }
    }
    close(fd);
}

// A failed fdatasync: every write it was to cover is answered 249 and the
// failure is reported; once syncs work again, so do writes.
TEST_F(SyncWrites, AFailedSyncIsAnsweredWith249)
{
    std::string fail = make_temp_dir() + "/fail";
    write_file(fail, "");
    ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_FAIL_FILE=" + fail}));
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "bb", "lost")).status, 249);
    EXPECT_EQ(exchange(fd, make_request(OP_DEL, "bb")).status, 249);
    std::string err;
    EXPECT_TRUE(wait_until([&] { return (err = read_file(srv.err_path)).find("fdatasync: Input/output error") !=
                                        std::string::npos; }))
        << err;
    unlink(fail.c_str());
    remove_tree(fail.substr(0, fail.size() - 5));
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "bb", "kept")).status, 200);
    message rep = exchange(fd, make_request(OP_GET, "bb"));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "kept");
    close(fd);
}

} // namespace
