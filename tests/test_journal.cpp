// The journal in this process: entries a run left pending are applied at the
// next start, whatever sync_writes says, up to a torn tail; damage that would
// lose an acknowledged write refuses the start (exit status EXIT_NO_RESTART)
// until kvtool recover applies what is valid. kvtool reports pending entries,
// dumps them applied and applies them before compacting.
#include "Journal.h"
#include "ProcessExit.h"
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kKeys = 10; // fewer than half the smallest ring: no checkpoint moves its start
const int kEarlier = 3; // entries of an earlier run, applied before the pending ones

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

// Each write waits for its entry to be durable, so every later entry records
// it durable: damage to it is then told from a torn tail.
void put(const std::string &key, const std::string &value)
{
    char k[FIELD_SIZE], v[FIELD_SIZE];
    set_field(k, key);
    set_field(v, value);
    uint64_t seq = 0;
    ASSERT_EQ(file_put(k, v, &seq), 0);
    ASSERT_TRUE(wait_until([&] { return storage_sync_state(0, seq) == 1; }));
}

void del(const std::string &key)
{
    char k[FIELD_SIZE];
    set_field(k, key);
    uint64_t seq = 0;
    ASSERT_EQ(file_del(k, &seq), 1);
    ASSERT_TRUE(wait_until([&] { return storage_sync_state(0, seq) == 1; }));
}

// The journal's hash, as format 1 and 2 define it: kept here apart from the
// server's code, so the test pins the format on the disk.
uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

uint64_t format_hash(const char *p, size_t len)
{
    uint64_t h = 0x6a09e667f3bcc909ull ^ len;
    for (size_t i = 0; i < len; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = mix64(h ^ w) + 0x9e3779b97f4a7c15ull;
    }
    return mix64(h);
}

template <typename T> void put_at(std::string &buf, size_t at, T v)
{
    memcpy(&buf[at], &v, sizeof v);
}

// One header copy of format version (1 or 2).
std::string make_header(int version, uint64_t entries, uint64_t generation, uint64_t start)
{
    std::string h(512, '\0');
    memcpy(&h[0], version == 1 ? "KVJRNL01" : "KVJRNL02", 8);
    put_at<uint32_t>(h, 8, version == 1 ? 544 : 552);
    put_at<uint64_t>(h, 16, entries);
    put_at<uint64_t>(h, 24, generation);
    put_at<uint64_t>(h, 32, start);
    put_at<uint64_t>(h, 40, format_hash(h.data(), 40));
    return h;
}

// One entry of format version; durable is left out of format 1.
std::string make_entry(int version, uint64_t seq, uint32_t gen, uint32_t set, uint64_t record, uint64_t durable,
                       const std::string &key, const std::string &value)
{
    size_t image = version == 1 ? 24 : 32;
    std::string e(image + RECORD_SIZE + 8, '\0');
    put_at(e, 0, seq);
    put_at(e, 8, gen);
    put_at(e, 12, set);
    put_at(e, 16, record);
    if (version == 2)
        put_at(e, 24, durable);
    memcpy(&e[image], key.data(), key.size());
    memcpy(&e[image + FIELD_SIZE], value.data(), value.size());
    put_at<uint64_t>(e, image + RECORD_SIZE, format_hash(e.data(), image + RECORD_SIZE));
    return e;
}

struct Journal : ::testing::Test {
    std::string dir = make_temp_dir(), elsewhere = make_temp_dir();
    std::string journal = dir + "/" JOURNAL_NAME;

    // Leaves in dir a journal whose kKeys entries (k<i> = v<i>, then what
    // more does) are durable while the set files hold none of them: what a
    // power cut leaves between two checkpoints. An earlier run's kEarlier
    // entries lie before the journal's start (stale slots).
    void leave_pending(const std::function<void()> &more = nullptr)
    {
        storage_set_sync(1);
        storage_set_journal_size(JOURNAL_MIN_KIB);
        storage_init_in(dir.c_str());
        for (int i = 0; i < kEarlier; i++)
            ASSERT_NO_FATAL_FAILURE(put(cat("old", i), "x"));
        storage_init_in(dir.c_str()); // applies them: the journal starts after them
        std::string before[setSize];
        for (int s = 0; s < setSize; s++)
            before[s] = read_file(cat(dir, "/File", s, ".txt"));
        for (int i = 0; i < kKeys; i++)
            ASSERT_NO_FATAL_FAILURE(put(key_name(i), cat("v", i)));
        if (more) {
            ASSERT_NO_FATAL_FAILURE(more());
        }
        storage_set_sync(0);
        storage_init_in(elsewhere.c_str()); // stops the journal, lets go of dir
        for (int s = 0; s < setSize; s++)
            write_file(cat(dir, "/File", s, ".txt"), before[s]);
    }

    journal_header header()
    {
        journal_header h{};
        int fd = open(journal.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(journal_read_header(fd, h), 1);
        close(fd);
        return h;
    }

    // Offset of the slot of entry i, counted from the journal's start.
    off_t entry_offset(long i)
    {
        journal_header h = header();
        return JOURNAL_RING_OFFSET + (off_t)(((int64_t)h.start + i) % (int64_t)h.entries) * JOURNAL_ENTRY_SIZE;
    }

    // Compacts dir, then changes the journal's byte at `at` and starts on the
    // folder: the start must change nothing and check stay clean. *dump is
    // the folder's dump after the compact.
    void compact_damage_and_start(off_t at, std::string *dump)
    {
        tool_result compact = run_tool({"compact", dir});
        ASSERT_EQ(compact.rc, 0) << compact.err;
        ASSERT_NE(compact.out.find("dropped"), std::string::npos) << compact.out;
        *dump = run_tool({"dump", dir}).out;
        ASSERT_NO_FATAL_FAILURE(flip(at));
        storage_set_sync(1);
        storage_init_in(dir.c_str());
        storage_set_sync(0);
        storage_init_in(elsewhere.c_str());
        EXPECT_EQ(run_tool({"dump", dir}).out, *dump);
        tool_result check = run_tool({"check", dir});
        EXPECT_EQ(check.rc, 0) << check.out;
    }

    void flip(off_t off)
    {
        int fd = open(journal.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char c;
        ASSERT_EQ(pread(fd, &c, 1, off), 1);
        c ^= 0x20;
        ASSERT_EQ(pwrite(fd, &c, 1, off), 1);
        close(fd);
    }

    void write_at(off_t off, const std::string &bytes)
    {
        int fd = open(journal.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off), (ssize_t)bytes.size());
        close(fd);
    }

    std::string read_at(off_t off, size_t len)
    {
        std::string out(len, '\0');
        int fd = open(journal.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, &out[0], len, off), (ssize_t)len);
        close(fd);
        return out;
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

// What loses no acknowledged write replays quietly: a torn last entry (the
// round a cut interrupted), a byte changed in either header copy (the other
// is used, and both are rewritten), in a stale slot before the start or in
// the never-written slot after the last entry.
TEST_F(Journal, StartUpAppliesEveryEntryUpToATornTailAndSurvivesHarmlessDamage)
{
    struct {
        const char *name;
        std::function<off_t(Journal &)> where; // the byte changed; null for none
        int sync_writes;
        int applied; // entries expected applied
    } cases[] = {
        {"intact, sync_writes=1", nullptr, 1, kKeys},
        {"intact, sync_writes=0", nullptr, 0, kKeys},
        {"torn last entry", [](Journal &t) { return t.entry_offset(kKeys - 1) + JOURNAL_ENTRY_SIZE - 100; }, 1,
         kKeys - 1},
        {"header copy 0", [](Journal &) { return (off_t)40; }, 1, kKeys},
        {"header copy 1", [](Journal &) { return (off_t)JOURNAL_HEADER_COPY_1 + 33; }, 0, kKeys},
        {"stale slot before the start", [](Journal &t) { return t.entry_offset(-1) + 200; }, 1, kKeys},
        {"slot after the last entry", [](Journal &t) { return t.entry_offset(kKeys) + 8; }, 1, kKeys},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(dir);
        dir = make_temp_dir();
        journal = dir + "/" JOURNAL_NAME;
        ASSERT_NO_FATAL_FAILURE(leave_pending());
        if (c.where) {
            ASSERT_NO_FATAL_FAILURE(flip(c.where(*this)));
        }
        tool_result check = run_tool({"check", dir});
        EXPECT_EQ(check.rc, 0) << check.out << check.err;
        storage_set_sync(c.sync_writes);
        storage_init_in(dir.c_str());
        for (int i = 0; i < kKeys; i++)
            EXPECT_EQ(get(key_name(i)), i < c.applied ? cat("v", i) : "<absent>") << i;
        EXPECT_EQ(get("old0"), "x");
        // Both copies whole and equal again.
        EXPECT_EQ(read_at(0, 512), read_at(JOURNAL_HEADER_COPY_1, 512));
        EXPECT_EQ(header().damaged_copy, -1);
        // The journal is empty now: a write of this run is not undone by
        // replaying the old entries at the next start.
        char k[FIELD_SIZE], v[FIELD_SIZE];
        set_field(k, key_name(0));
        set_field(v, "later");
        ASSERT_EQ(file_put(k, v), 0);
        storage_init_in(dir.c_str());
        EXPECT_EQ(get(key_name(0)), "later");
        check = run_tool({"check", dir});
        EXPECT_EQ(check.rc, 0) << check.out;
        storage_set_sync(0);
        storage_init_in(elsewhere.c_str());
    }
}

// Damage that would lose an acknowledged write (or names a record no write
// could have made) refuses the start: one line naming the journal and what is
// wrong, exit status EXIT_NO_RESTART, the set files untouched. kvtool check
// reports it (1), stat, dump and compact refuse (2); kvtool recover applies
// every intact entry, reports the rest (1), and the server then starts.
TEST_F(Journal, DamageThatWouldLoseAnAcknowledgedWriteRefusesTheStartUntilRecover)
{
    const uint64_t big = (1ull << 26) + 5, huge = 1ull << 54;
    // Entry 5 rewritten intact (its number, generation and durable number
    // kept, a valid hash) but naming another set and record.
    auto renumber_entry_5 = [](Journal &t, uint32_t set, uint64_t record) {
        journal_header h = t.header();
        std::string e = t.read_at(t.entry_offset(5), JOURNAL_ENTRY_SIZE);
        uint64_t seq, durable;
        memcpy(&seq, &e[0], 8);
        memcpy(&durable, &e[24], 8);
        t.write_at(t.entry_offset(5), make_entry(2, seq, (uint32_t)h.generation, set, record, durable, "k5", "v5"));
    };
    struct {
        const char *name;
        std::function<void(Journal &)> damage;
        const char *line;     // in the refusal
        int recovered;        // entries recover applies: those before the damaged one, at least
        const char *reported; // in recover's report
    } cases[] = {
        {"a byte in a pending entry's record image",
         [](Journal &t) { t.flip(t.entry_offset(4) + 32 + 300); },
         "kv.journal: entry ", 4, "entries could not be applied"},
        {"a byte in a pending entry's number",
         [](Journal &t) { t.flip(t.entry_offset(6) + 1); }, "is damaged (it fails its checksum or numbering)", 6,
         "entries could not be applied"},
        {"a pending entry that reads back as zeros",
         [](Journal &t) { t.write_at(t.entry_offset(3), std::string(JOURNAL_ENTRY_SIZE, '\0')); },
         "is damaged (it fails its checksum or numbering)", 3, "entries could not be applied"},
        {"both header copies",
         [](Journal &t) {
             t.flip(20);
             t.flip(JOURNAL_HEADER_COPY_1 + 20);
         },
         "kv.journal: not a journal, or both copies of its header are damaged", 0, "renamed"},
        {"an intact entry naming record 2^26+5", [&](Journal &t) { renumber_entry_5(t, 1, big); },
         "names record 67108869 of File1.txt, which then had", 5, "entries could not be applied"},
        {"an intact entry naming record 2^54", [&](Journal &t) { renumber_entry_5(t, 0, huge); },
         "names record 18014398509481984 of File0.txt", 5, "entries could not be applied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(dir);
        dir = make_temp_dir();
        journal = dir + "/" JOURNAL_NAME;
        ASSERT_NO_FATAL_FAILURE(leave_pending());
        ASSERT_NO_FATAL_FAILURE(c.damage(*this));
        std::string sets = read_file(dir + "/File0.txt") + read_file(dir + "/File1.txt");
        int port = free_port();
        write_settings(dir, port, 4, 1);
        write_file(dir + "/settings.conf",
                   read_file(dir + "/settings.conf") + cat("sync_writes=1\njournal_kib=", JOURNAL_MIN_KIB, "\n"));
        server_proc srv = spawn_server(dir, false);
        int status = wait_server(srv, 20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_NO_RESTART) << status;
        std::string err = read_file(srv.err_path);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("kvtool recover"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(read_file(dir + "/File0.txt") + read_file(dir + "/File1.txt"), sets) << "the set files changed";

        tool_result check = run_tool({"check", dir});
        EXPECT_EQ(check.rc, 1) << check.out << check.err;
        EXPECT_NE(check.out.find(JOURNAL_NAME ": error: "), std::string::npos) << check.out;
        for (const char *command : {"stat", "dump", "compact"})
            EXPECT_EQ(run_tool({command, dir}).rc, 2) << command;
        EXPECT_EQ(read_file(dir + "/File0.txt") + read_file(dir + "/File1.txt"), sets) << "kvtool changed the set files";
        EXPECT_LT(file_size(dir + "/File0.txt") + file_size(dir + "/File1.txt"), 64 * RECORD_SIZE);

        tool_result recover = run_tool({"recover", dir});
        EXPECT_EQ(recover.rc, 1) << recover.out << recover.err;
        EXPECT_NE((recover.out + recover.err).find(c.reported), std::string::npos) << recover.out << recover.err;
        EXPECT_LT(file_size(dir + "/File0.txt") + file_size(dir + "/File1.txt"), 64 * RECORD_SIZE);
        check = run_tool({"check", dir});
        EXPECT_EQ(check.rc, 0) << check.out << check.err;
        EXPECT_EQ(run_tool({"recover", dir}).out, JOURNAL_NAME ": nothing lost\n");

        srv = start_server(dir, port);
        ASSERT_GT(srv.pid, 0) << read_file(srv.err_path);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < c.recovered; i++)
            EXPECT_EQ(value_of(exchange(fd, make_request(OP_GET, key_name(i)))), cat("v", i)) << i;
        EXPECT_EQ(value_of(exchange(fd, make_request(OP_GET, "old1"))), "x");
        close(fd);
        stop_server(srv);
    }
}

// kvtool recover counts as not applied the entries it skips after the
// damage (the damaged ones, and appends past a record a skipped entry would
// have appended): every pending entry is either applied or counted, and the
// slots of a ring never written are not counted.
TEST_F(Journal, RecoverCountsOnlyTheEntriesItLeavesOut)
{
    for (std::vector<int> damaged : {std::vector<int>{4}, std::vector<int>{2, 6}}) {
        SCOPED_TRACE(damaged.size());
        remove_tree(dir);
        dir = make_temp_dir();
        journal = dir + "/" JOURNAL_NAME;
        ASSERT_NO_FATAL_FAILURE(leave_pending());
        for (int d : damaged) {
            ASSERT_NO_FATAL_FAILURE(flip(entry_offset(d) + 32 + 100));
        }
        tool_result recover = run_tool({"recover", dir});
        EXPECT_EQ(recover.rc, 1) << recover.out << recover.err;
        long long applied = -1, left_out = -1;
        sscanf(recover.out.c_str(), JOURNAL_NAME ": %lld pending entries applied", &applied);
        size_t at = recover.err.find("; ");
        ASSERT_NE(at, std::string::npos) << recover.err;
        sscanf(recover.err.c_str() + at, "; %lld entries could not be applied", &left_out);
        EXPECT_GE(left_out, (long long)damaged.size()) << recover.err;
        EXPECT_EQ(applied + left_out, kKeys) << recover.out << recover.err;
    }
}

// A block of the ring that reads back as it was a lap before (a write the
// disk lost) is damage like one that reads back as zeros: an intact entry
// after it was appended once it was durable.
TEST_F(Journal, ASlotThatReadsBackAsTheLapBeforeIsDamage)
{
    const uint64_t entries = 20, gen = 3, start = 25;
    std::string j(JOURNAL_RING_OFFSET + entries * JOURNAL_ENTRY_SIZE, '\0');
    j.replace(0, 512, make_header(2, entries, gen, start));
    j.replace(JOURNAL_HEADER_COPY_1, 512, make_header(2, entries, gen, start));
    // The lap before: entries 5..24; this lap: 25..34, each written once the
    // one before it was durable, all rewriting record 0 of File0.txt.
    for (uint64_t q = 5; q < start + 10; q++)
        j.replace(JOURNAL_RING_OFFSET + (q % entries) * JOURNAL_ENTRY_SIZE, JOURNAL_ENTRY_SIZE,
                  make_entry(2, q, gen, 0, 0, q - 1, "b", cat("v", q)));
    std::string lost_write = make_entry(2, 7, gen, 0, 0, 6, "b", "v7");
    j.replace(JOURNAL_RING_OFFSET + (27 % entries) * JOURNAL_ENTRY_SIZE, JOURNAL_ENTRY_SIZE, lost_write);
    write_file(journal, j);
    for (int s = 0; s < setSize; s++)
        write_file(cat(dir, "/File", s, ".txt"), "");
    tool_result check = run_tool({"check", dir});
    EXPECT_EQ(check.rc, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("entry 27 is damaged"), std::string::npos) << check.out;
    tool_result recover = run_tool({"recover", dir});
    EXPECT_EQ(recover.rc, 1) << recover.out << recover.err;
    EXPECT_NE(recover.err.find("; 1 entries could not be applied"), std::string::npos) << recover.err;
    EXPECT_NE(run_tool({"dump", dir}).out.find("b\tv34\n"), std::string::npos);
}

// After kvtool compact has applied the journal and renumbered the records, a
// byte changed in either header copy replays nothing into the compacted
// files: both copies hold the header compact wrote.
TEST_F(Journal, ACompactThenADamagedHeaderCopyReplaysNothing)
{
    for (off_t at : {(off_t)30, (off_t)JOURNAL_HEADER_COPY_1 + 30}) {
        SCOPED_TRACE(at);
        remove_tree(dir);
        dir = make_temp_dir();
        journal = dir + "/" JOURNAL_NAME;
        // Deleted keys leave records compact drops, so later records move.
        ASSERT_NO_FATAL_FAILURE(leave_pending([] {
            for (int i : {1, 3, 0, 2})
                del(key_name(i));
            put(key_name(9), "last");
        }));
        std::string dump;
        ASSERT_NO_FATAL_FAILURE(compact_damage_and_start(at, &dump));
        EXPECT_NE(dump.find("k9\tlast\n"), std::string::npos) << dump;
    }
}

// A cut between the two copies of a checkpoint's header write leaves the
// first copy newer than the second. kvtool compact with nothing pending then
// renumbers the records; the older copy must not survive it, or one byte
// changed in the newer copy later replays entries that name records as they
// were before the compaction into the compacted files.
TEST_F(Journal, ACompactAfterACutBetweenTheHeaderCopiesLeavesNoStaleCopy)
{
    storage_set_sync(1);
    storage_set_journal_size(JOURNAL_MIN_KIB);
    storage_init_in(dir.c_str());
    for (int i = 0; i < kKeys; i++)
        ASSERT_NO_FATAL_FAILURE(put(key_name(i), cat("v", i)));
    storage_init_in(dir.c_str()); // applied: the journal starts after them
    // Deletes that compact drops, and rewrites in place of records it moves.
    const int rewritten[] = {0, 1, 4, 7, 9};
    for (int i = 0; i < kKeys; i += 3)
        ASSERT_NO_FATAL_FAILURE(del(key_name(i)));
    for (int i : rewritten)
        ASSERT_NO_FATAL_FAILURE(put(key_name(i), cat("again", i)));
    storage_set_sync(0);
    storage_init_in(elsewhere.c_str());
    // The set files hold every entry (a checkpoint synced them); its header
    // reached the first copy only.
    journal_header h = header();
    const uint64_t written = 4 + 5;
    write_at(0, make_header(2, h.entries, h.generation, h.start + written));
    ASSERT_EQ(header().start, h.start + written);
    std::string dump;
    ASSERT_NO_FATAL_FAILURE(compact_damage_and_start(30, &dump));
}

// A journal the previous version left (format 1, hand-made here: header
// copies at 0 and 512 written in turn, the ring from 4096, no durable number)
// is replayed at the next start, whatever sync_writes says, and then marked
// empty, or replaced by one of this format with sync_writes=1. With one
// header copy damaged the valid one may be the older: the start is refused.
TEST_F(Journal, AJournalOfTheEarlierFormatIsReplayed)
{
    const uint64_t entries = 20, gen = 3;
    auto make_v1 = [&](bool damaged_copy) {
        std::string j(4096 + entries * 544, '\0');
        std::string newer = make_header(1, entries, gen, 10), older = make_header(1, entries, gen, 5);
        if (damaged_copy)
            newer[33] ^= 1;
        j.replace(0, 512, older);
        j.replace(512, 512, newer);
        // "b" is in set 0 and "a" in set 1; entry 12 rewrites "b" in place.
        const std::string e[] = {make_entry(1, 10, gen, 0, 0, 0, "b", "1"), make_entry(1, 11, gen, 1, 0, 0, "a", "2"),
                                 make_entry(1, 12, gen, 0, 0, 0, "b", "3"),
                                 make_entry(1, 13, gen - 1, 0, 1, 0, "old lap", "x")};
        for (uint64_t q = 10; q <= 13; q++)
            j.replace(4096 + (q % entries) * 544, 544, e[q - 10]);
        write_file(journal, j);
        for (int s = 0; s < setSize; s++)
            write_file(cat(dir, "/File", s, ".txt"), "");
    };
    for (int sync_writes : {0, 1}) {
        SCOPED_TRACE(sync_writes);
        ASSERT_NO_FATAL_FAILURE(make_v1(false));
        tool_result st = run_tool({"stat", dir});
        EXPECT_NE(st.out.find(JOURNAL_NAME " entries=20 pending=3"), std::string::npos) << st.out << st.err;
        storage_set_sync(sync_writes);
        storage_set_journal_size(JOURNAL_MIN_KIB);
        storage_init_in(dir.c_str());
        EXPECT_EQ(get("b"), "3");
        EXPECT_EQ(get("a"), "2");
        char k[FIELD_SIZE], v[FIELD_SIZE];
        set_field(k, "b");
        set_field(v, "later");
        ASSERT_EQ(file_put(k, v), 0);
        storage_init_in(dir.c_str());
        EXPECT_EQ(get("b"), "later") << "replayed twice";
        storage_set_sync(0);
        storage_init_in(elsewhere.c_str());
        EXPECT_EQ(read_file(journal).substr(0, 8), sync_writes ? "KVJRNL02" : "KVJRNL01");
    }

    ASSERT_NO_FATAL_FAILURE(make_v1(true));
    int port = free_port();
    write_settings(dir, port, 4, 1);
    server_proc srv = spawn_server(dir, false);
    int status = wait_server(srv, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_NO_RESTART) << status;
    EXPECT_NE(read_file(srv.err_path).find("kv.journal: one copy of its header (format 1) is damaged"),
              std::string::npos)
        << read_file(srv.err_path);
}

// dump applies the pending entries to the records as it reads them (16 bytes
// of memory per pending entry, nothing per record): the same lines as once a
// start has applied them, with rewrites in place, deletes, reused records and
// appends into a set file that is missing. It writes no copy of a set file:
// here it runs where no file may grow past 1 MiB, beside a 64 MiB set file.
TEST_F(Journal, DumpAppliesPendingEntriesAsItReadsThem)
{
    ASSERT_NO_FATAL_FAILURE(leave_pending([] {
        put(key_name(3), "again");
        del(key_name(5));
        del(key_name(2));
        put(key_name(5), "back");
        put("a", "new");
        put(key_name(0), "x1");
        put(key_name(0), "x2");
    }));
    // The earlier run's keys are all in File1.txt.
    ASSERT_EQ(unlink((dir + "/File0.txt").c_str()), 0);
    ASSERT_EQ(truncate((dir + "/File1.txt").c_str(), 64 << 20), 0);
    tool_result dump = run_tool({"dump", dir});
    ASSERT_EQ(dump.rc, 0) << dump.err;
    for (const char *line : {"k0\tx2\n", "k3\tagain\n", "k5\tback\n", "a\tnew\n", "k9\tv9\n", "old0\tx\n"})
        EXPECT_NE(dump.out.find(line), std::string::npos) << line << " missing from:\n" << dump.out;
    EXPECT_EQ(dump.out.find("k2\t"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("x1"), std::string::npos) << dump.out;

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit small = {1 << 20, 1 << 20};
        signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        tool_result limited = run_tool({"dump", dir});
        _exit(limited.rc == 0 && limited.out == dump.out ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dump under a 1 MiB file size limit: " << status;

    storage_init_in(dir.c_str()); // applies them
    tool_result applied = run_tool({"dump", dir});
    EXPECT_EQ(applied.out, dump.out);
    EXPECT_NE(run_tool({"stat", dir}).out.find("pending=0"), std::string::npos);
}

// kvtool on a folder with pending entries: stat and check report them, dump
// shows what a server would serve, compact applies them first.
TEST_F(Journal, KvtoolReportsDumpsAndAppliesPendingEntries)
{
    ASSERT_NO_FATAL_FAILURE(leave_pending([] { del(key_name(0)); }));
    std::string before = read_file(dir + "/File0.txt") + read_file(dir + "/File1.txt");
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
    EXPECT_EQ(read_file(dir + "/File0.txt") + read_file(dir + "/File1.txt"), before) << "dump changed the set files";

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
    ASSERT_EQ(unlink((dir + "/File0.txt").c_str()), 0); // the earlier run's keys are all in File1.txt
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
