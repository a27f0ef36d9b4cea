// Records read through the read-only view of the set files against the plain
// pread path: the same operations give the same results and leave the same
// files, a truncated file fails the reads it cut off instead of crashing, and
// a view that cannot be mapped leaves the pread path in charge.
#include "StorageHandler.h"
#include "test_util.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <atomic>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string fld(const std::string &text)
{
    std::string f(FIELD_SIZE, '\0');
    memcpy(f.data(), text.data(), std::min(text.size(), f.size()));
    return f;
}

std::string set_path(const std::string &dir, int s)
{
    return dir + "/File" + std::to_string(s) + ".txt";
}

struct op {
    enum { GET, PUT, DEL, RESTART, SYNC_RESTART, CUT } kind;
    std::string key, value;
    long cut_bytes = 0; // CUT: both set files are truncated to this size
};

// The journal's number of the last write since the store was opened; 0 with
// sync off.
uint64_t last_seq;

// What one operation returned, as text: every result is compared as such.
std::string run_op(const std::string &dir, const op &o)
{
    uint64_t seq = 0;
    int r;
    switch (o.kind) {
    case op::GET: {
        std::string got(FIELD_SIZE, 'u');
        r = file_get(o.key.data(), got.data());
        return cat("get ", r, " ") + (r == 1 ? got : "");
    }
    case op::PUT:
        r = file_put(o.key.data(), o.value.data(), &seq);
        last_seq = std::max(last_seq, seq);
        return cat("put ", r);
    case op::DEL:
        r = file_del(o.key.data(), &seq);
        last_seq = std::max(last_seq, seq);
        return cat("del ", r);
    case op::RESTART:
    case op::SYNC_RESTART:
        // As the server does before it answers: with sync on, a write not yet
        // in the journal's commits may be undone by the replay.
        if (!wait_until([] { return storage_sync_state(0, last_seq) != 0; }))
            return "journal not committed";
        storage_set_sync(o.kind == op::SYNC_RESTART);
        storage_init_in(dir.c_str());
        last_seq = 0;
        return "restart";
    case op::CUT:
        for (int s = 0; s < setSize; s++)
            if (truncate(set_path(dir, s).c_str(), o.cut_bytes) != 0)
                return "truncate failed";
        return "cut";
    }
    return "";
}

struct run_result {
    std::vector<std::string> replies;
    std::string files[setSize];
    int mapped_sets = -1; // at the first start
};

// ops on a fresh store, read through the views or by pread alone.
run_result run_all(const std::vector<op> &ops, int mapped)
{
    run_result r;
    std::string dir = make_temp_dir();
    storage_set_mapped(mapped);
    storage_set_sync(0);
    storage_init_in(dir.c_str());
    last_seq = 0;
    r.mapped_sets = storage_mapped_sets();
    for (const op &o : ops)
        r.replies.push_back(run_op(dir, o));
    EXPECT_EQ(run_op(dir, {op::RESTART, "", ""}), "restart"); // the journal replayed, if any is left
    for (int s = 0; s < setSize; s++)
        r.files[s] = read_file(set_path(dir, s));
    storage_set_mapped(1);
    remove_tree(dir);
    return r;
}

void expect_same(const std::vector<op> &ops, const run_result &plain, const run_result &mapped)
{
    EXPECT_EQ(plain.mapped_sets, 0);
    EXPECT_EQ(mapped.mapped_sets, setSize) << "the views were not mapped: nothing was compared";
    ASSERT_EQ(plain.replies.size(), mapped.replies.size());
    for (size_t i = 0; i < plain.replies.size(); i++)
        ASSERT_EQ(plain.replies[i], mapped.replies[i]) << "operation " << i << " on key '" << ops[i].key.c_str()
                                                       << "'";
    for (int s = 0; s < setSize; s++)
        EXPECT_TRUE(plain.files[s] == mapped.files[s]) << "set file " << s << " differs";
}

// Growth well past several pages and 2 MiB per set file, then a mix of puts,
// deletes (whose records later keys reuse) and gets, with restarts that
// replay the journal now and then, and gets of every key.
std::vector<op> mixed_ops()
{
    std::vector<op> ops;
    std::mt19937 rng(20261225);
    const int grown = 9000, hot = 400;
    for (int i = 0; i < grown; i++) {
        ops.push_back({op::PUT, fld(cat("g", i)), fld(cat("value ", i))});
        if (i % 7 == 0) // the record just appended, read back through the page it opened
            ops.push_back({op::GET, fld(cat("g", i)), ""});
    }
    for (int i = 0; i < 6000; i++) {
        unsigned pick = rng() % 50;
        std::string key = fld(rng() % 4 == 0 ? cat("g", rng() % grown) : cat("h", rng() % hot));
        if (pick == 0)
            ops.push_back({rng() % 2 ? op::SYNC_RESTART : op::RESTART, "", ""});
        else if (pick < 20)
            ops.push_back({op::PUT, key, fld(cat("v", rng()))});
        else if (pick < 30)
            ops.push_back({op::DEL, key, ""});
        else
            ops.push_back({op::GET, key, ""});
    }
    ops.push_back({op::GET, fld(""), ""});
    ops.push_back({op::PUT, fld(""), fld("empty key's")});
    ops.push_back({op::RESTART, "", ""});
    for (int i = 0; i < grown; i++)
        ops.push_back({op::GET, fld(cat("g", i)), ""});
    for (int i = 0; i < hot; i++)
        ops.push_back({op::GET, fld(cat("h", i)), ""});
    ops.push_back({op::GET, fld(""), ""});
    return ops;
}

TEST(SetFileMap, MappedReadsGiveThePlainPathsResultsAndFiles)
{
    std::vector<op> ops = mixed_ops();
    run_result plain = run_all(ops, 0);
    run_result mapped = run_all(ops, 1);
    expect_same(ops, plain, mapped);
}

// Cut under the running store at whole records: a key whose record is gone,
// whether its page is gone too (the read faults) or still holds the records
// before the cut (it reads as zeros), is not found, as a short pread reports;
// writes afterwards leave the same files. A cut inside a record is left out:
// the view then shows the record's remains zero-filled (docs/STORAGE.md).
TEST(SetFileMap, TruncatedFileFailsTheReadsItCutOffAsPreadDoes)
{
    const long cuts[] = {0, 3 * RECORD_SIZE, 8 * RECORD_SIZE, 21 * RECORD_SIZE, 100 * RECORD_SIZE};
    for (long cut_bytes : cuts) {
        SCOPED_TRACE(cat("cut at ", cut_bytes));
        std::vector<op> ops;
        const int keys = 120; // about 15 pages per set
        for (int i = 0; i < keys; i++)
            ops.push_back({op::PUT, fld(cat("k", i)), fld(cat("value ", i))});
        op cut{op::CUT, "", ""};
        cut.cut_bytes = cut_bytes;
        ops.push_back(cut);
        for (int round = 0; round < 2; round++) {
            for (int i = 0; i < keys; i++)
                ops.push_back({op::GET, fld(cat("k", i)), ""});
            // Written where the index says: into the hole past the cut.
            for (int i = 0; i < keys; i += 9)
                ops.push_back({i % 2 ? op::DEL : op::PUT, fld(cat(round ? "k" : "n", i)), fld("after the cut")});
        }
        ops.push_back({op::RESTART, "", ""});
        for (int i = 0; i < keys; i++)
            ops.push_back({op::GET, fld(cat("k", i)), ""});
        expect_same(ops, run_all(ops, 0), run_all(ops, 1));
    }
}

// A record-boundary cut whose page still holds the empty key's record: the
// view reads zeros there, which is that key's record, but the file has none.
TEST(SetFileMap, EmptyKeyCutOffInAKeptPageIsNotFound)
{
    for (int before = 2; before <= 6; before++) {
        SCOPED_TRACE(cat("keys before the empty one: ", before));
        std::vector<op> ops;
        for (int i = 0; i < before; i++)
            ops.push_back({op::PUT, fld(cat("k", i)), fld(cat("value ", i))});
        ops.push_back({op::PUT, fld(""), fld("")});
        ops.push_back({op::GET, fld(""), ""});
        op cut{op::CUT, "", ""};
        cut.cut_bytes = 1 * RECORD_SIZE;
        ops.push_back(cut);
        ops.push_back({op::GET, fld(""), ""});
        expect_same(ops, run_all(ops, 0), run_all(ops, 1));
    }
}

// A SIGBUS that is not a read from a view still ends the process.
TEST(SetFileMapDeathTest, AFaultOutsideTheViewsIsNotSwallowed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the store and a sanitizer run threads
    std::string dir = make_temp_dir();
    storage_init_in(dir.c_str());
    ASSERT_EQ(storage_mapped_sets(), setSize);
    std::string path = dir + "/empty";
    write_file(path, "");
    EXPECT_DEATH(
        {
            int fd = open(path.c_str(), O_RDONLY);
            volatile const char *p = (const char *)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                (void)p[0]; // past the end of an empty file
            fprintf(stderr, "no fault\n");
            _exit(0);
        },
        "");
    remove_tree(dir);
}

// The address space the views need is refused: every read is a pread, with
// the same results.
TEST(SetFileMap, RefusedMappingFallsBackToPread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime reserves far more address space than any limit left here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's runtime reserves far more address space than any limit left here";
#endif
#endif
    std::string dir = make_temp_dir();
    long vm_kib = 0;
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("VmSize:");
    ASSERT_NE(at, std::string::npos);
    vm_kib = atol(status.c_str() + at + 7);
    rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    rlimit small = saved;
    small.rlim_cur = (rlim_t)(vm_kib + 1024 * 1024) * 1024; // 1 GiB more than now, far short of a view
    ASSERT_EQ(setrlimit(RLIMIT_AS, &small), 0);
    storage_init_in(dir.c_str());
    int mapped = storage_mapped_sets();
    std::vector<std::string> got;
    for (int i = 0; i < 50; i++)
        file_put(fld(cat("k", i)).data(), fld(cat("v", i)).data());
    file_del(fld("k7").data());
    for (int i = 0; i < 50; i++) {
        std::string value(FIELD_SIZE, '\0');
        got.push_back(cat(file_get(fld(cat("k", i)).data(), value.data()), value.c_str()));
    }
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(mapped, 0);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(got[(size_t)i], i == 7 ? "0" : cat("1v", i));
    storage_init_in(dir.c_str());
    EXPECT_EQ(storage_mapped_sets(), setSize);
    remove_tree(dir);
}

// The real server, its set files truncated under it while pipelining clients
// read: every GET of a key cut off is answered 240, and the server keeps
// serving.
TEST(SetFileMapServer, TruncationUnderTheServerAnswersInsteadOfCrashing)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 1, 4);
    server_proc srv = start_server(dir, port);
    ASSERT_GT(srv.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    const int keys = 200;
    for (int i = 0; i < keys; i++)
        ASSERT_EQ(exchange(fd, make_request(OP_PUT, cat("key", i), cat("value ", i))).status, STATUS_OK);
    // The one cache slot holds this key, so every GET below is a read.
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "filler", "x")).status, STATUS_OK);
    // Pipelining clients on every worker while the files are cut: each reply
    // is the stored value or 240, whichever side of the cut its read fell.
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            int c = connect_port(port);
            for (int round = 0; c >= 0 && round < 40; round++) {
                std::string batch;
                std::vector<int> asked;
                for (int k = 0; k < 25; k++) {
                    int i = (round * 25 + k * 7 + t) % keys;
                    message q = make_request(OP_GET, cat("key", i));
                    batch.append((const char *)&q, sizeof q);
                    asked.push_back(i);
                }
                if (!send_all(c, batch.data(), batch.size()))
                    break;
                for (int i : asked) {
                    message m;
                    if (!recv_all(c, &m, sizeof m))
                        return;
                    answered++;
                    if (!(m.status == STATUS_NOT_FOUND || (m.status == STATUS_OK && value_of(m) == cat("value ", i))))
                        wrong++;
                }
            }
            if (c >= 0)
                close(c);
        });
    wait_until([&] { return answered.load() > 400; });
    for (int s = 0; s < setSize; s++)
        ASSERT_EQ(truncate(set_path(dir, s).c_str(), 0), 0);
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(answered.load(), 4 * 40 * 25);
    EXPECT_EQ(wrong.load(), 0);
    // The reads before the cut may have cached a key: the slot goes back to filler.
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "filler", "x")).status, STATUS_OK);
    for (int i = 0; i < keys; i++)
        EXPECT_EQ(exchange(fd, make_request(OP_GET, cat("key", i))).status, STATUS_NOT_FOUND) << i;
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "after", "the cut")).status, STATUS_OK);
    message m = exchange(fd, make_request(OP_GET, "after"));
    EXPECT_EQ(m.status, STATUS_OK);
    EXPECT_EQ(value_of(m), "the cut");
    close(fd);
    EXPECT_EQ(wait_server(srv, 0), -1) << "the server exited";
    stop_server(srv);
    remove_tree(dir);
}

} // namespace
