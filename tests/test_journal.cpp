// The journal in this process: entries a run left pending are applied at the
// next start, whatever sync_writes says, up to the first torn or damaged one;
// kvtool reports them, dumps them applied and applies them before compacting.
#include "Journal.h"
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kKeys = 10; // fewer than half the smallest ring: no checkpoint moves its start

std::string key_name(int i)
{
    return cat("k", i);
}

std::string get(const std::string &key)
{
    char k[FIELD_SIZE], v[FIELD_SIZE];
    set_field(k, key);
    if (!file_get(k, v))
        return "<absent>";
    return std::string(v, strnlen(v, FIELD_SIZE));
}

void put(const std::string &key, const std::string &value, uint64_t *seq = nullptr)
{
    char k[FIELD_SIZE], v[FIELD_SIZE];
    set_field(k, key);
    set_field(v, value);
    ASSERT_EQ(file_put(k, v, seq), 0);
}

struct Journal : ::testing::Test {
    std::string dir = make_temp_dir(), elsewhere = make_temp_dir();

    // Leaves in dir a journal whose kKeys entries (k<i> = v<i>, then a DEL of
    // k0 when with_del) are durable while the set files hold none of them:
    // what a power cut leaves between two checkpoints.
    void leave_pending(bool with_del = false)
    {
        storage_set_sync(1);
        storage_set_journal_size(JOURNAL_MIN_KIB);
        storage_init_in(dir.c_str());
        std::string before[setSize];
        for (int s = 0; s < setSize; s++)
            before[s] = read_file(cat(dir, "/File", s, ".txt"));
        uint64_t seq = 0;
        for (int i = 0; i < kKeys; i++)
            put(key_name(i), cat("v", i), &seq);
        if (with_del) {
            char k[FIELD_SIZE];
            set_field(k, key_name(0));
            ASSERT_EQ(file_del(k, &seq), 1);
        }
        ASSERT_TRUE(wait_until([&] { return storage_sync_state(0, seq) == 1; }));
        storage_set_sync(0);
        storage_init_in(elsewhere.c_str()); // stops the journal, lets go of dir
        for (int s = 0; s < setSize; s++)
            write_file(cat(dir, "/File", s, ".txt"), before[s]);
    }

    // Flips a byte of entry i (from the journal's start) in the given field
    // offset of the entry.
    void damage_entry(int i, int at)
    {
        int fd = open((dir + "/" JOURNAL_NAME).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        journal_header h{};
        ASSERT_EQ(journal_read_header(fd, h), 1);
        off_t off = JOURNAL_RING_OFFSET + (off_t)((h.start + i) % h.entries) * JOURNAL_ENTRY_SIZE + at;
        char c;
        ASSERT_EQ(pread(fd, &c, 1, off), 1);
        c ^= 0x20;
        ASSERT_EQ(pwrite(fd, &c, 1, off), 1);
        close(fd);
    }

    void TearDown() override
    {
        storage_set_sync(0);
        storage_set_journal_size(0);
        storage_init_in(elsewhere.c_str());
        remove_tree(dir);
        remove_tree(elsewhere);
    }
};

// Replay ends at the first entry that is torn (the last one, half written),
// whose hash fails (one in the middle), or that is not the next in sequence.
TEST_F(Journal, StartUpAppliesEveryValidEntryUpToTheFirstBadOne)
{
    struct {
        const char *name;
        int damaged; // entry index, -1 for none
        int at;      // byte within the entry
        int sync_writes;
        int applied; // entries expected applied
    } cases[] = {
        {"intact, sync_writes=1", -1, 0, 1, kKeys},
        {"intact, sync_writes=0", -1, 0, 0, kKeys},
        {"torn last entry", kKeys - 1, JOURNAL_ENTRY_SIZE - 100, 1, kKeys - 1},
        {"hash fails in the middle", 4, 24 + 300, 0, 4},
        {"entry number damaged", 6, 0, 1, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(dir);
        dir = make_temp_dir();
        ASSERT_NO_FATAL_FAILURE(leave_pending());
        if (c.damaged >= 0) {
            ASSERT_NO_FATAL_FAILURE(damage_entry(c.damaged, c.at));
        }
        storage_set_sync(c.sync_writes);
        storage_init_in(dir.c_str());
        for (int i = 0; i < kKeys; i++)
            EXPECT_EQ(get(key_name(i)), i < c.applied ? cat("v", i) : "<absent>") << i;
        // The journal is empty now: a write of this run is not undone by
        // replaying the old entries at the next start.
        put(key_name(0), "later");
        storage_init_in(dir.c_str());
        EXPECT_EQ(get(key_name(0)), "later");
        EXPECT_EQ(run_tool({"check", dir}).rc, 0) << run_tool({"check", dir}).out;
        storage_set_sync(0);
        storage_init_in(elsewhere.c_str());
    }
}

// kvtool on a folder with pending entries: stat and check report them, dump
// shows what a server would serve, compact applies them first.
TEST_F(Journal, KvtoolReportsDumpsAndAppliesPendingEntries)
{
    ASSERT_NO_FATAL_FAILURE(leave_pending(true));
    tool_result st = run_tool({"stat", dir});
    EXPECT_EQ(st.rc, 0) << st.err;
    EXPECT_NE(st.out.find(cat(JOURNAL_NAME " entries=", journal_entries_for(JOURNAL_MIN_KIB), " pending=", kKeys + 1)),
              std::string::npos)
        << st.out;
    tool_result check = run_tool({"check", dir});
    EXPECT_EQ(check.rc, 0) << check.out;
    EXPECT_NE(check.out.find(cat(JOURNAL_NAME ": note: ", kKeys + 1, " pending entries")), std::string::npos)
        << check.out;
    tool_result dump = run_tool({"dump", dir});
    EXPECT_EQ(dump.rc, 0) << dump.err;
    for (int i = 0; i < kKeys; i++)
        EXPECT_EQ(dump.out.find(cat(key_name(i), "\tv", i, "\n")) != std::string::npos, i != 0) << dump.out;
    EXPECT_EQ(read_file(dir + "/File0.txt") + read_file(dir + "/File1.txt"), "") << "dump changed the set files";

    tool_result compact = run_tool({"compact", dir});
    EXPECT_EQ(compact.rc, 0) << compact.err;
    EXPECT_NE(compact.out.find(cat(JOURNAL_NAME ": ", kKeys + 1, " pending entries applied")), std::string::npos)
        << compact.out;
    EXPECT_NE(run_tool({"stat", dir}).out.find("pending=0"), std::string::npos);
    EXPECT_EQ(run_tool({"dump", dir}).out, dump.out);
    storage_init_in(dir.c_str());
    EXPECT_EQ(get(key_name(0)), "<absent>");
    EXPECT_EQ(get(key_name(kKeys - 1)), cat("v", kKeys - 1));
}

// A journal that is not a plain file is refused by every command, never opened.
TEST_F(Journal, KvtoolRefusesAJournalThatIsNotAPlainFile)
{
    ASSERT_EQ(mkfifo((dir + "/" JOURNAL_NAME).c_str(), 0600), 0);
    for (const char *command : {"stat", "check", "dump", "compact"}) {
        tool_result r = run_tool({command, dir});
        EXPECT_EQ(r.rc, 2) << command;
        EXPECT_NE(r.err.find(JOURNAL_NAME ": a FIFO"), std::string::npos) << command << ": " << r.err;
    }
}

// A set file the replay has to create: its name is made durable before the
// journal is marked empty, by the server whatever sync_writes says, and by
// kvtool. A journal whose header is damaged makes stat and dump fail, as the
// server refuses to start on it.
TEST_F(Journal, AReplayIntoANewSetFileSyncsItsFolderAndADamagedHeaderIsAnError)
{
    ASSERT_NO_FATAL_FAILURE(leave_pending());
    ASSERT_EQ(unlink((dir + "/File1.txt").c_str()), 0);
    int port = free_port();
    write_settings(dir, port, 4, 1); // sync_writes=0
    std::string log = elsewhere + "/shim.log";
    server_limits limits;
    limits.env = shim_env({"KV_SHIM_LOG=" + log});
    server_proc srv = start_server(dir, port, false, limits);
    ASSERT_GT(srv.pid, 0);
    char real[4096];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    std::string synced = read_file(log);
    size_t folder = synced.find(cat("fsync ", real, "\n")), journal = synced.find(cat("fdatasync ", real, "/" JOURNAL_NAME));
    EXPECT_NE(folder, std::string::npos) << synced;
    EXPECT_LT(folder, journal) << "the folder is synced after the journal was marked empty:\n" << synced;
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kKeys; i++)
        EXPECT_EQ(value_of(exchange(fd, make_request(OP_GET, key_name(i)))), cat("v", i)) << i;
    close(fd);
    stop_server(srv);

    // The header's two copies zeroed.
    int jfd = open((dir + "/" JOURNAL_NAME).c_str(), O_WRONLY);
    ASSERT_GE(jfd, 0);
    std::string zeros(JOURNAL_RING_OFFSET, '\0');
    ASSERT_EQ(pwrite(jfd, zeros.data(), zeros.size(), 0), (ssize_t)zeros.size());
    close(jfd);
    for (const char *command : {"stat", "dump", "check"})
        EXPECT_NE(run_tool({command, dir}).rc, 0) << command;
    EXPECT_NE(run_tool({"dump", dir}).err.find("both copies of its header are damaged"), std::string::npos);
}

} // namespace
