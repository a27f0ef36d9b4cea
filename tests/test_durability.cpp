// sync_writes=1: an acknowledged write is on stable storage, and no reply shows
// a write that is not. The server runs with a shim (sync_shim.cpp) that keeps,
// for each set file and the journal, what its last completed fdatasync made
// durable; a power cut is simulated by killing the server and putting back
// what a disk may hold after it (see cut_model).
//
// KV_POWER_CUTS sets the number of cuts per model with sync_writes=1 (default 8).
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/wait.h>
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
    int cuts = 0, check_failures = 0;
};

// What a file holds after the cut.
enum cut_model {
    CUT_SYNCED,  // exactly what its last completed fdatasync covered
    CUT_SECTORS, // that, and each 512-byte sector written since, kept or lost
                 // independently: the disk may have written any of them, in any order
};

std::string after_cut(const std::string &now, const std::string &synced, cut_model model, std::mt19937 &rng)
{
    if (model == CUT_SYNCED)
        return synced;
    std::string out = synced;
    size_t size = synced.size();
    out.resize(std::max(now.size(), synced.size()), '\0');
    for (size_t off = 0; off < now.size(); off += RECORD_SIZE) {
        size_t len = std::min<size_t>(RECORD_SIZE, now.size() - off);
        if (out.compare(off, len, now, off, len) != 0 && rng() % 2 == 0) {
            out.replace(off, len, now, off, len);
            size = std::max(size, off + len); // a sector kept past the synced end grows the file
        }
    }
    out.resize(size);
    return out;
}

// settings.conf for port with a cache of 16, threads workers, sync_writes and
// the smallest journal (103 entries), so that checkpoints and wrap-arounds
// come every few dozen writes.
void write_sync_settings(const std::string &dir, int port, int threads, int sync_writes, int journal_kib = 64)
{
    write_settings(dir, port, 16, threads);
    write_file(dir + "/settings.conf", read_file(dir + "/settings.conf") +
                                           cat("sync_writes=", sync_writes, "\njournal_kib=", journal_kib, "\n"));
}

std::string set_path(const std::string &dir, int s)
{
    return dir + "/File" + std::to_string(s) + ".txt";
}

// Runs cuts rounds of load, kill and power cut on a fresh folder.
cut_result power_cuts(int sync_writes, int cuts, cut_model model = CUT_SYNCED)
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
        // The power cut, with the journal's checkpoints and wrap-arounds
        // (every few dozen writes) anywhere in between.
        for (std::string path : {set_path(dir, 0), set_path(dir, 1), dir + "/kv.journal"}) {
            if (file_size(path + ".synced") < 0)
                continue; // no journal without sync_writes
            std::string disk = after_cut(read_file(path), read_file(path + ".synced"), model, rng);
            write_file(path, disk);
            write_file(path + ".synced", disk);
        }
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
        tool_result check = run_tool({"check", dir});
        if (check.rc != 0) {
            r.check_failures++;
            ADD_FAILURE() << "kvtool check after cut " << r.cuts << ":\n" << check.out << check.err;
        }
    }
    remove_tree(dir);
    return r;
}

TEST(PowerCut, AcknowledgedWritesSurviveWithSyncWrites)
{
    for (cut_model model : {CUT_SYNCED, CUT_SECTORS}) {
        cut_result r = power_cuts(1, env_int("KV_POWER_CUTS", 8), model);
        printf("[power cut, sync_writes=1, %s] %d cuts, %ld acknowledged writes, %ld keys checked, %ld lost, "
               "%ld behind a shown value, %d failed checks\n",
               model == CUT_SYNCED ? "synced content" : "sectors kept or lost", r.cuts, r.acked, r.checked, r.lost,
               r.went_back, r.check_failures);
        EXPECT_GT(r.acked, 0);
        EXPECT_EQ(r.lost, 0);
        EXPECT_EQ(r.went_back, 0);
    }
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
    std::string dir = make_temp_dir();
    int port = free_port();
    server_proc srv;

    // A server on dir with one worker (it must go on serving while replies
    // wait), the shim and its extra environment.
    void start(const std::vector<std::string> &env, int sync_writes = 1, int journal_kib = 64)
    {
        write_sync_settings(dir, port, 1, sync_writes, journal_kib);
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

// With every fdatasync 3 s slower (a margin for a loaded machine): a PUT's reply, a GET of the same key on
// another connection and a reply pipelined behind the PUT all wait for the
// sync, while a GET that shows no unsynced write is answered at once.
TEST_F(SyncWrites, RepliesWaitForTheSyncOfWhatTheyShow)
{
    // Only once the server serves: the start's own syncs are not slowed.
    std::string slow = dir + "/slow";
    ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_SYNC_DELAY_US=3000000", "KV_SHIM_DELAY_FILE=" + slow}));
    write_file(slow, "");
    int writer = connect_port(port), reader = connect_port(port), other = connect_port(port);
    ASSERT_TRUE(writer >= 0 && reader >= 0 && other >= 0);
    message put = make_request(OP_PUT, "bb", "new"), behind = make_request(OP_GET, "zz");
    // No sync that covers the PUT can end before 3 s from here: whatever
    // else is slow, a reply that shows it must not come before then.
    auto sent = std::chrono::steady_clock::now();
    auto since_sent = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    };
    ASSERT_TRUE(send_all(writer, &put, sizeof put) && send_all(writer, &behind, sizeof behind));
    // Once the PUT is in the file ("bb" is in set 0) its sync is on the way.
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/File0.txt").find("new") != std::string::npos; }));
    message get = make_request(OP_GET, "bb");
    ASSERT_TRUE(send_all(reader, &get, sizeof get));

    message rep = exchange(other, make_request(OP_GET, "zz"));
    EXPECT_EQ(rep.status, 240) << "a reply that shows nothing unsynced waits";

    message got{};
    ASSERT_TRUE(recv_all(writer, &got, sizeof got, 10000));
    EXPECT_GE(since_sent(), 2900) << "the PUT was answered before its sync";
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(key_of(got), "bb") << "replies out of order";
    ASSERT_TRUE(recv_all(writer, &got, sizeof got, 10000));
    EXPECT_EQ(got.status, 240);
    EXPECT_EQ(key_of(got), "zz");
    ASSERT_TRUE(recv_all(reader, &got, sizeof got, 10000));
    EXPECT_GE(since_sent(), 2900) << "a GET showed an unsynced value";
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

// A failed fdatasync cannot be retried: the store fails for good, whether
// the journal's sync failed or a checkpoint's sync of a set file. Every write
// the failed sync was to cover is answered 249, and so is every later request,
// GET included, even once syncs work again. A restart applies the journal and
// syncs the files before it serves: every acknowledged write is there.
TEST_F(SyncWrites, AFailedSyncFailsTheStoreUntilARestart)
{
    struct {
        const char *failing; // the file whose fdatasync fails
        const char *line;
    } cases[] = {
        {"kv.journal", "storage: kv.journal could not be synced"},
        {"File0.txt", "storage: File0.txt could not be synced"}, // at a checkpoint
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failing);
        std::string fail_dir = make_temp_dir(), fail = fail_dir + "/fail";
        ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_FAIL_FILE=" + fail, cat("KV_SHIM_FAIL_NAME=", c.failing)}));
        write_file(fail, "");
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        // A checkpoint comes after half the ring's 103 entries; "bb" is in set 0.
        std::map<std::string, std::string> acked;
        int i = 0, status = 200;
        for (; i < 400 && status == 200; i++) {
            std::string key = cat("k", i % 40), value = cat("v", i);
            status = exchange(fd, make_request(OP_PUT, key, value)).status;
            if (status == 200)
                acked[key] = value;
        }
        EXPECT_EQ(status, 249) << "after " << i << " PUTs";
        std::string err;
        EXPECT_TRUE(wait_until([&] { return (err = read_file(srv.err_path)).find(c.line) != std::string::npos; }))
            << err;
        EXPECT_NE(err.find("fdatasync: Input/output error"), std::string::npos) << err;
        unlink(fail.c_str());
        remove_tree(fail_dir);
        for (int op : {OP_GET, OP_PUT, OP_DEL})
            for (const char *key : {"bb", "a"})
                EXPECT_EQ(exchange(fd, make_request(op, key, "kept")).status, 249) << op << " " << key;
        close(fd);
        err = read_file(srv.err_path);
        EXPECT_EQ(err.find("could not be synced"), err.rfind("could not be synced")) << "one line";
        stop_server(srv);

        ASSERT_NO_FATAL_FAILURE(start({}));
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
        for (const auto &[key, value] : acked) {
            message rep = exchange(fd, make_request(OP_GET, key));
            EXPECT_EQ(rep.status, 200) << key;
            if (rep.status == 200 && value_of(rep) != value) {
                // A PUT answered 249 may have landed; one answered 200 may not be lost.
                EXPECT_GT(atol(value_of(rep).c_str() + 1), atol(value.c_str() + 1)) << key;
            }
        }
        EXPECT_EQ(exchange(fd, make_request(OP_PUT, "bb", "again")).status, 200);
        close(fd);
        stop_server(srv);
    }
}

// PUTs of keys of their own, 16 in flight at a time, until a reply is not
// 200 or stop is set; the keys answered 200 go to acked.
void unique_writer(int port, int id, const std::atomic<bool> &stop, std::vector<std::string> &acked,
                   std::atomic<int> &total)
{
    int fd = connect_port(port);
    if (fd < 0)
        return;
    for (int batch = 0; !stop && batch < 10000; batch++) {
        message m[16];
        for (int i = 0; i < 16; i++)
            m[i] = make_request(OP_PUT, cat("c", id, "n", batch * 16 + i), cat("v", batch * 16 + i));
        if (!send_all(fd, m, sizeof m))
            break;
        bool all_200 = true;
        for (int i = 0; i < 16; i++) {
            message rep{};
            if (!recv_all(fd, &rep, sizeof rep, 10000))
                all_200 = false;
            else if (rep.status == 200)
                acked.push_back(key_of(rep)), total++;
            else
                all_200 = false;
        }
        if (!all_200)
            break;
    }
    close(fd);
}

// A writeback error of the journal is reported to one fdatasync only: here
// the checkpoint's sync of the header is told, while every other sync of the
// journal from then on returns 0 and keeps nothing, with PUTs in flight on
// four connections. No PUT whose entry that sync (or a later one) was to keep
// is answered 200: after a power cut every PUT answered 200 is there.
TEST_F(SyncWrites, AWritebackErrorToldOnlyToTheCheckpointIsNeverAnswered200)
{
    for (int s = 0; s < setSize; s++) {
        write_file(set_path(dir, s), "");
        write_file(set_path(dir, s) + ".synced", "");
    }
    std::string fail = dir + "/fail";
    // A ring of 1,884 entries: writers do not fill it while a checkpoint runs.
    ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_FAIL_HEADER_SYNC=" + fail}, 1, 1024));
    const int writers = 4;
    std::vector<std::vector<std::string>> acked(writers);
    std::atomic<bool> stop{false};
    std::atomic<int> total{0};
    std::vector<std::thread> load;
    for (int w = 0; w < writers; w++)
        load.emplace_back(unique_writer, port, w, std::cref(stop), std::ref(acked[w]), std::ref(total));
    // A checkpoint first, then the failing one.
    EXPECT_TRUE(wait_until([&] { return total >= 1200; }, 20000));
    write_file(fail, "");
    std::string err;
    EXPECT_TRUE(wait_until([&] {
        return (err = read_file(srv.err_path)).find("storage: kv.journal could not be synced") != std::string::npos;
    }, 10000)) << err;
    EXPECT_NE(err.find("fdatasync: Input/output error"), std::string::npos) << err;
    for (std::thread &t : load)
        t.join(); // each ends at its first reply that is not 200
    stop_server(srv);
    for (std::string path : {set_path(dir, 0), set_path(dir, 1), dir + "/kv.journal"})
        write_file(path, read_file(path + ".synced"));

    ASSERT_NO_FATAL_FAILURE(start({}, 1, 1024));
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    long lost = 0, checked = 0;
    for (const auto &keys : acked)
        for (const std::string &key : keys) {
            message rep = exchange(fd, make_request(OP_GET, key));
            checked++;
            lost += rep.status != 200 || value_of(rep) != "v" + key.substr(key.find('n') + 1);
        }
    close(fd);
    printf("[writeback error told to the checkpoint] %ld PUTs answered 200, %ld lost after the power cut\n", checked,
           lost);
    EXPECT_GT(checked, 0);
    EXPECT_EQ(lost, 0);
}

// Start-up with sync_writes=1 syncs what the set files hold and their folder
// before it serves, whatever left it there unsynced: a server killed while
// its reply waited on the sync, or a run with sync_writes=0.
TEST_F(SyncWrites, StartUpSyncsWhatEarlierRunsLeftUnsynced)
{
    struct {
        const char *name;
        int first_sync_writes;
    } cases[] = {{"killed while the PUT waited", 1}, {"first run without syncs", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = cat("v", c.first_sync_writes);
        std::string slow = dir + "/slow";
        ASSERT_NO_FATAL_FAILURE(
            start({"KV_SHIM_SYNC_DELAY_US=30000000", "KV_SHIM_DELAY_FILE=" + slow}, c.first_sync_writes));
        write_file(slow, ""); // from now on no sync ends
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        message put = make_request(OP_PUT, "bb", value);
        ASSERT_TRUE(send_all(fd, &put, sizeof put));
        ASSERT_TRUE(wait_until([&] { return read_file(dir + "/File0.txt").find(value) != std::string::npos; }));
        if (c.first_sync_writes == 1) {
            EXPECT_FALSE(reply_within(fd, 200)) << "answered before its sync";
        }
        stop_server(srv); // SIGKILL
        close(fd);
        unlink(slow.c_str());
        ASSERT_EQ(read_file(dir + "/File0.txt.synced").find(value), std::string::npos) << "no sync covered it";

        std::string log = dir + "/shim.log";
        unlink(log.c_str());
        ASSERT_NO_FATAL_FAILURE(start({"KV_SHIM_LOG=" + log}));
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
        message rep = exchange(fd, make_request(OP_GET, "bb"));
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(value_of(rep), value);
        EXPECT_NE(read_file(dir + "/File0.txt.synced").find(value), std::string::npos)
            << "a GET showed a value no sync covered";
        std::string synced = read_file(log);
        char real[4096];
        ASSERT_NE(realpath(dir.c_str(), real), nullptr);
        for (const std::string &line : {cat("fdatasync ", real, "/File0.txt\n"), cat("fdatasync ", real, "/File1.txt\n"),
                                        cat("fsync ", real, "\n")})
            EXPECT_NE(synced.find(line), std::string::npos) << line << " missing from:\n" << synced;
        close(fd);
        stop_server(srv);
    }
}

// A start-up sync that fails: the server refuses to serve what it cannot
// make durable.
TEST_F(SyncWrites, AStartWhoseSyncFailsIsRefused)
{
    std::string fail = dir + "/fail";
    write_file(fail, "");
    write_sync_settings(dir, port, 1, 1);
    server_limits limits;
    limits.env = shim_env({"KV_SHIM_FAIL_FILE=" + fail});
    srv = spawn_server(dir, false, limits);
    int status = wait_server(srv, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(srv.err_path).find("fdatasync: File0.txt: Input/output error"), std::string::npos)
        << read_file(srv.err_path);
    EXPECT_LT(connect_port(port), 0) << "it served";
}

long resident_kib(pid_t pid)
{
    std::ifstream in(cat("/proc/", pid, "/status"));
    std::string word;
    while (in >> word)
        if (word == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
    return -1;
}

// One connection that keeps a window of requests in flight, so some reply is
// always held: what the server keeps per held reply goes once it is sent.
TEST_F(SyncWrites, HeldRepliesOfALongPipelinedRunKeepTheirMemoryBounded)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long total = env_int("KV_HELD_REQUESTS", 40000), window = 256; // the order of replies only
#else
    const long total = env_int("KV_HELD_REQUESTS", 200000), window = 256;
#endif
    std::atomic<long> received{0};
    std::atomic<bool> broken{false};
    std::thread reader([&] {
        message rep;
        for (long i = 0; i < total; i++) {
            if (!recv_all(fd, &rep, sizeof rep, 10000) || rep.status != 200 || key_of(rep) != cat("h", i % 64)) {
                broken = true;
                return;
            }
            received = i + 1;
        }
    });
    long early_kib = -1, sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string batch;
    while (sent < total && !broken && std::chrono::steady_clock::now() < deadline) {
        if (sent - received.load() >= window) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        batch.clear();
        for (int k = 0; k < 32 && sent < total; k++, sent++) {
            // A GET of a key written at least once before (from request 128 on).
            message m = make_request(sent % 3 == 2 && sent >= 128 ? OP_GET : OP_PUT, cat("h", sent % 64), "v");
            batch.append((const char *)&m, sizeof m);
        }
        ASSERT_TRUE(send_all(fd, batch.data(), batch.size()));
        if (early_kib < 0 && sent >= total / 10)
            early_kib = resident_kib(srv.pid);
    }
    reader.join();
    EXPECT_FALSE(broken) << "after " << received << " replies";
    EXPECT_EQ(received, total) << "the run ran out of time";
    long late_kib = resident_kib(srv.pid);
    close(fd);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)early_kib;
    (void)late_kib; // their allocators keep freed memory on purpose
#else
    printf("[held replies] resident %ld KiB after %ld requests, %ld KiB after %ld\n", early_kib, total / 10,
           late_kib, total);
    EXPECT_LT(late_kib - early_kib, 1024) << "resident memory grew with the requests";
#endif
}

// Pipelining clients on the durable path: each round a batch of writes on the
// client's own keys, then after a short pause (in which their sync may end)
// a few GETs, before any reply is read. Every reply comes back, in order,
// showing what the client's own requests left.
struct SyncWritesLoad : ::testing::TestWithParam<int> {};

void pipelined_client(int port, int id, unsigned seed, int rounds, std::string &failure)
{
    int fd = connect_port(port);
    if (fd < 0) {
        failure = "no connection";
        return;
    }
    std::mt19937 rng(seed);
    std::map<std::string, std::string> model;
    std::vector<message> sent;
    std::vector<std::optional<std::string>> shows; // what a GET finds, nullopt for 240
    std::vector<int> status;
    auto add = [&](int op, const std::string &key, const std::string &value) {
        auto it = model.find(key);
        bool present = it != model.end();
        sent.push_back(make_request(op, key, value));
        status.push_back(op == OP_PUT || present ? 200 : 240);
        shows.push_back(op == OP_GET && present ? std::optional<std::string>(it->second) : std::nullopt);
        if (op == OP_PUT)
            model[key] = value;
        else if (op == OP_DEL && present)
            model.erase(it);
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < rounds && failure.empty() && std::chrono::steady_clock::now() < deadline; round++) {
        sent.clear();
        shows.clear();
        status.clear();
        // Sizes up to 40 fill the server's list of held replies to each of
        // its sizes.
        int writes = 1 + (int)(rng() % 40);
        for (int i = 0; i < writes; i++)
            add(rng() % 5 == 0 ? OP_DEL : OP_PUT, cat("c", id, "k", rng() % 8), cat("r", round, "i", i));
        size_t first = sent.size();
        int gets = 1 + (int)(rng() % 3);
        for (int i = 0; i < gets; i++)
            add(OP_GET, cat("c", id, "k", rng() % 8), "");
        if (!send_all(fd, sent.data(), first * sizeof(message)))
            failure = "send";
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        if (!send_all(fd, sent.data() + first, (sent.size() - first) * sizeof(message)))
            failure = "send";
        for (size_t i = 0; i < sent.size() && failure.empty(); i++) {
            message rep{};
            if (!recv_all(fd, &rep, sizeof rep, 10000)) {
                failure = cat("no reply in round ", round);
            } else if (key_of(rep) != key_of(sent[i]) || rep.status != status[i] ||
                       (shows[i] && value_of(rep) != *shows[i])) {
                failure = cat("round ", round, " reply ", (long long)i, ": status ", rep.status, " key ", key_of(rep),
                              " value ", value_of(rep));
            }
        }
    }
    close(fd);
}

// Keeps its worker busy with GETs that show no write until stop: syncs then
// end while the worker is in the middle of a batch of events.
void busy_client(int port, const std::atomic<bool> &stop, std::string &failure)
{
    int fd = connect_port(port);
    if (fd < 0) {
        failure = "no connection";
        return;
    }
    message batch[16];
    for (message &m : batch)
        m = make_request(OP_GET, "absent");
    while (!stop && failure.empty()) {
        if (!send_all(fd, batch, sizeof batch))
            failure = "send";
        for (int i = 0; i < 16 && failure.empty(); i++) {
            message rep{};
            if (!recv_all(fd, &rep, sizeof rep, 10000) || rep.status != 240)
                failure = "busy client's reply";
        }
    }
    close(fd);
}

TEST_P(SyncWritesLoad, PipelinedClientsGetEveryReplyInOrder)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_sync_settings(dir, port, GetParam(), 1);
    server_proc srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    const int clients = 6, busy = 4;
    std::vector<std::string> failures(clients + busy);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load, background;
    for (int i = 0; i < busy; i++)
        background.emplace_back(busy_client, port, std::cref(stop), std::ref(failures[clients + i]));
    for (int i = 0; i < clients; i++)
        load.emplace_back(pipelined_client, port, i, 1000u + (unsigned)i, env_int("KV_LOAD_ROUNDS", 300),
                          std::ref(failures[i]));
    for (std::thread &t : load)
        t.join();
    stop = true;
    for (std::thread &t : background)
        t.join();
    for (size_t i = 0; i < failures.size(); i++)
        EXPECT_EQ(failures[i], "") << "client " << i;
    EXPECT_EQ(wait_server(srv, 50), -1) << "the server died";
    stop_server(srv); // fails the test on a sanitizer report
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Workers, SyncWritesLoad, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int> &p) { return cat(p.param, "_workers"); });

} // namespace
