// The set index against the linear scan: every indexed GET, PUT and DEL must
// give the result, and leave the file, that the scan would.
//
// A model of each set file (whole records plus any torn tail) is kept beside
// the real one and updated by the scan's own rules: a new key goes into the
// lowest record with empty key text after the first one, else at the end.
// After every step the real files must equal the model byte for byte, and
// every key of the key space must read the same through file_get, file_search
// (the scan over the real file) and the model. The store runs indexed under
// three hash functions, and unindexed (the scan alone), against one model.
#include "KeyHash.h"
#include "StorageHandler.h"
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <csignal>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// A 256-byte field holding text (cut at 256 bytes, no terminator then).
std::string fld(const std::string &text, const std::string &after_terminator = "")
{
    std::string f(FIELD_SIZE, '\0');
    memcpy(f.data(), text.data(), std::min(text.size(), f.size()));
    if (text.size() + 1 < f.size())
        memcpy(f.data() + text.size() + 1, after_terminator.data(),
               std::min(after_terminator.size(), f.size() - text.size() - 1));
    return f;
}

// One hash for every key; its first slot is the table's last, so every probe
// run wraps around to the start and a resize reorders the run.
uint64_t all_collide(const char *, size_t)
{
    return ~0ull;
}

// Two hash values only, so colliding and non-colliding keys mix in one table.
uint64_t first_byte_parity(const char *text, size_t len)
{
    return len > 0 && (text[0] & 1) ? ~0ull : 1ull << 40;
}

struct model_set {
    std::vector<std::string> records; // 512 bytes each
    std::string tail;                 // a torn trailing record, ignored by the scan
};

struct variant {
    const char *name;
    storage_hash_fn hash;
    int indexed;
    int64_t record_limit = 0; // records an index may number; 0 for the built-in bound
    int mapped = 1;           // 0: every record read is a pread
    int presized = 1;         // 0: the start-up build grows its table from the smallest
};

void PrintTo(const variant &v, std::ostream *os)
{
    *os << v.name;
}

class StorageIndex : public ::testing::TestWithParam<variant> {
protected:
    std::string dir;
    model_set sets[setSize];
    std::vector<std::string> keyspace; // 256-byte key fields to compare after every step
    std::mt19937 rng{12345};
    unsigned applied = 0; // operations so far

    void SetUp() override
    {
        dir = make_temp_dir();
        storage_set_hash(GetParam().hash);
        storage_set_indexed(GetParam().indexed);
        storage_set_record_limit(GetParam().record_limit);
        storage_set_mapped(GetParam().mapped);
        storage_set_presized(GetParam().presized);
        storage_init_in(dir.c_str());
    }
    void TearDown() override
    {
        storage_set_hash(nullptr);
        storage_set_indexed(1);
        storage_set_record_limit(0);
        storage_set_mapped(1);
        storage_set_presized(1);
        remove_tree(dir);
    }
    std::string path(int s) { return dir + "/File" + std::to_string(s) + ".txt"; }

    // Writes the model to the set files by hand and reopens the store on them.
    void write_sets()
    {
        for (int s = 0; s < setSize; s++) {
            std::string bytes;
            for (const auto &r : sets[s].records)
                bytes += r;
            write_file(path(s), bytes + sets[s].tail);
        }
        storage_init_in(dir.c_str());
    }

    static int model_find(const model_set &m, const std::string &key)
    {
        for (size_t i = 0; i < m.records.size(); i++)
            if (field_equal(m.records[i].data(), key.data()))
                return (int)i;
        return -1;
    }

    // Where a new key goes.
    static size_t model_new_record(const model_set &m)
    {
        bool seen_empty = false;
        for (size_t i = 0; i < m.records.size(); i++)
            if (m.records[i][0] == '\0') {
                if (seen_empty)
                    return i;
                seen_empty = true;
            }
        return m.records.size();
    }

    // One operation on the store and on the model; "" when the results agree.
    // Every other one goes through the _hashed calls the server makes, given
    // the keyed hash: under a hash hook they must index by the hook's instead.
    std::string apply(int op, const std::string &key, const std::string &value)
    {
        model_set &m = sets[set_of(key.data())];
        int at = model_find(m, key);
        bool hashed = applied++ % 2 == 1;
        uint64_t hash = key_field_hash(key.data());
        if (op == OP_GET) {
            std::string got(FIELD_SIZE, '\0');
            int r = hashed ? file_get_hashed(key.data(), hash, got.data()) : file_get(key.data(), got.data());
            if (r != (at >= 0 ? 1 : 0) || (at >= 0 && got != m.records[(size_t)at].substr(FIELD_SIZE)))
                return cat("get returned ", r);
        } else if (op == OP_PUT) {
            if ((hashed ? file_put_hashed(key.data(), hash, value.data()) : file_put(key.data(), value.data())) != 0)
                return "put failed";
            size_t rec = at >= 0 ? (size_t)at : model_new_record(m);
            if (rec == m.records.size()) {
                m.records.push_back(key + value);
                m.tail.clear(); // overwritten by the appended record
            } else {
                m.records[rec] = key + value;
            }
        } else {
            int r = hashed ? file_del_hashed(key.data(), hash) : file_del(key.data());
            if (r != (at >= 0 ? 1 : 0))
                return cat("del returned ", r);
            if (at >= 0)
                m.records[(size_t)at] = std::string(RECORD_SIZE, '\0');
        }
        return "";
    }

    // "" when files, index, scan and model agree on everything.
    std::string check()
    {
        size_t keyed = 0, reusable = 0; // what the index must hold
        for (const auto &m : sets) {
            size_t empty = 0;
            for (const auto &r : m.records)
                (r[0] != '\0' ? keyed : empty)++;
            reusable += empty > 0 ? empty - 1 : 0;
        }
        // A bounded index is dropped once a file outgrows it.
        bool counted = GetParam().indexed && GetParam().record_limit == 0;
        if (counted && storage_index_entries() != keyed)
            return cat("index holds ", storage_index_entries(), " entries, not ", keyed);
        if (counted && storage_free_records() != reusable)
            return cat("index holds ", storage_free_records(), " reusable records, not ", reusable);
        for (int s = 0; s < setSize; s++) {
            std::string bytes;
            for (const auto &r : sets[s].records)
                bytes += r;
            if (read_file(path(s)) != bytes + sets[s].tail)
                return cat("set file ", s, " differs from the model");
        }
        for (const auto &key : keyspace) {
            int s = (int)set_of(key.data());
            int at = model_find(sets[s], key);
            std::string want = at >= 0 ? sets[s].records[(size_t)at].substr(FIELD_SIZE) : std::string(FIELD_SIZE, 'u');
            std::string by_index(FIELD_SIZE, 'u'), by_scan(FIELD_SIZE, 'u');
            int found = file_get(key.data(), by_index.data());
            int64_t offset = file_search(key.data(), by_scan.data(), s);
            std::string name = "key '" + std::string(key.data(), (size_t)field_len(key.data())) + "'";
            if (offset != (at >= 0 ? (int64_t)at * RECORD_SIZE : -1))
                return name + ": scan found offset " + std::to_string(offset);
            if (found != (at >= 0 ? 1 : 0) || (at >= 0 && by_index != want) || (at >= 0 && by_scan != want))
                return name + ": index says " + std::to_string(found);
        }
        return "";
    }

    std::string random_value()
    {
        std::string v = cat("v", rng() % 100000);
        return fld(v, rng() % 4 == 0 ? "trailing bytes" : "");
    }

    // steps random operations on the key space, checked after each one, with
    // a reopen now and then.
    void run_random(int steps)
    {
        for (int i = 0; i < steps; i++) {
            unsigned pick = rng() % 10;
            int op = pick < 4 ? OP_PUT : pick < 7 ? OP_DEL : OP_GET;
            const std::string &key = keyspace[rng() % keyspace.size()];
            std::string what = apply(op, key, random_value());
            ASSERT_EQ(what, "") << "step " << i << " op " << op;
            if (rng() % 50 == 0)
                storage_init_in(dir.c_str());
            ASSERT_EQ(check(), "") << "after step " << i << " op " << op;
        }
    }

    void default_keyspace()
    {
        std::string long_a(FIELD_SIZE, 'q'), long_b(FIELD_SIZE, 'q');
        long_b[FIELD_SIZE - 1] = 'r';
        std::string long_short = long_a;
        long_short[FIELD_SIZE - 1] = '\0'; // 255 chars: a different key
        keyspace = {fld(""), fld("a"), fld("b"), fld("ab"), fld("ba"), fld("aa"), fld("bb"),
                    fld("color"), fld("a", "junk after the end"), // the same key as "a"
                    long_a, long_b, long_short, fld(std::string(200, 'x'))};
        for (int i = 0; i < 6; i++)
            keyspace.push_back(fld(cat("k", i)));
    }
};

TEST_P(StorageIndex, RandomOperationsMatchTheScan)
{
    default_keyspace();
    run_random(1000);
}

// Files written by hand: the odd layouts the server itself does not produce.
// Enough keys to resize the table while the start-up scan builds it. With
// all_collide the resize moves the second copy ahead of the first in the probe
// run, so the lowest record must win, not the first entry met.
std::vector<std::string> many_with_copies()
{
    std::vector<std::string> records = {fld("bb") + fld("first"), fld("bb") + fld("second")};
    for (int i = 0; i < 60; i++)
        records.push_back(fld(cat("d", i)) + fld("v"));
    records.push_back(fld("bb") + fld("third"));
    return records;
}

// Runs of zeroed records and records with empty key text but a value, which
// no lookup reaches; enough of them to grow the reusable-record heap.
std::vector<std::string> many_unreachable()
{
    std::string zero(RECORD_SIZE, '\0');
    std::vector<std::string> records;
    for (int i = 0; i < 40; i++) {
        if (i % 7 == 3)
            records.push_back(fld("", "old key") + fld(cat("value ", i)));
        else if (i % 5 == 0)
            records.push_back(fld(cat("d", i)) + fld("v"));
        else
            records.push_back(zero);
    }
    return records;
}

TEST_P(StorageIndex, HandMadeFilesMatchTheScan)
{
    std::string zero(RECORD_SIZE, '\0');
    std::mt19937 g(7);
    std::string garbage(RECORD_SIZE, '\0');
    for (auto &c : garbage)
        c = (char)(g() % 255 + 1);
    struct {
        const char *name;
        std::vector<std::string> set0, set1;
        std::string tail0;
    } cases[] = {
        {"same key three times", {fld("bb") + fld("1"), fld("bb") + fld("2"), fld("bb") + fld("3")}, {}, ""},
        {"same text, different bytes after it",
         {},
         {fld("a", "x") + fld("1"), fld("ab") + fld("2"), fld("a", "y") + fld("3")},
         ""},
        {"zeroed records between keys", {zero, fld("bb") + fld("1"), zero, fld("dd") + fld("2"), zero}, {zero}, ""},
        {"empty key with a value, then zeroed",
         {fld("", "hidden") + fld("empty's value"), zero, fld("") + fld("second")},
         {},
         ""},
        {"torn tail", {fld("bb") + fld("1")}, {}, (fld("dd") + fld("torn")).substr(0, 300)},
        {"torn tail on an empty file", {}, {}, "partial"},
        {"garbage records", {garbage, fld("bb") + fld("1"), garbage}, {garbage}, garbage.substr(0, 511)},
        {"empty files", {}, {}, ""},
        {"copies of one key before and after many others", many_with_copies(), {}, ""},
        {"many zeroed records, empty keys with values, a torn tail", many_unreachable(), {zero, zero}, "torn"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sets[0] = {c.set0, c.tail0};
        sets[1] = {c.set1, ""};
        write_sets();
        default_keyspace();
        for (const auto &m : sets)
            for (const auto &r : m.records)
                if (std::find(keyspace.begin(), keyspace.end(), r.substr(0, FIELD_SIZE)) == keyspace.end())
                    keyspace.push_back(r.substr(0, FIELD_SIZE));
        ASSERT_EQ(check(), "");
        // New keys first, into the records no lookup reaches.
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(apply(OP_PUT, fld(cat("n", i)), random_value()), "");
        ASSERT_EQ(check(), "");
        // Delete every key until nothing is found: later copies surface in turn.
        for (const auto &key : keyspace) {
            for (int round = 0; round < 4; round++) {
                ASSERT_EQ(apply(OP_DEL, key, ""), "");
                ASSERT_EQ(apply(OP_GET, key, ""), "");
            }
            ASSERT_EQ(check(), "");
        }
        run_random(150);
    }
}

TEST_P(StorageIndex, FailedAppendLeavesATornTailThatIsIgnored)
{
    default_keyspace();
    ASSERT_EQ(apply(OP_PUT, fld("bb"), fld("1")), "");
    ASSERT_EQ(apply(OP_PUT, fld("dd"), fld("2")), "");
    // The file may grow by 300 bytes only: the next append writes those and fails.
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 2 * RECORD_SIZE + 300;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int r = file_put(fld("ff").data(), fld("3").data());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r, -1);
    sets[0].tail = (fld("ff") + fld("3")).substr(0, 300);
    ASSERT_EQ(check(), "");
    ASSERT_EQ(apply(OP_PUT, fld("hh"), fld("4")), ""); // over the torn tail
    ASSERT_EQ(check(), "");
    run_random(100);
}

// Deleting a key ahead of the empty key's record makes it the empty key's and
// the old one reusable; a new key takes the lowest reusable record, a key
// stored again takes its old place only if that is the lowest.
TEST_P(StorageIndex, NewKeysTakeTheLowestUnreachableRecord)
{
    default_keyspace();
    struct step {
        int op;
        const char *key;
        int64_t record; // where file_search finds key afterwards, -1 absent
    } steps[] = {
        {OP_PUT, "bb", 0},  {OP_PUT, "dd", 1}, {OP_PUT, "ff", 2}, {OP_PUT, "hh", 3},
        {OP_DEL, "ff", -1}, // record 2 is the empty key's
        {OP_DEL, "bb", -1}, // record 0 is now, 2 is reusable
        {OP_PUT, "jj", 2},  {OP_PUT, "bb", 4}, {OP_DEL, "hh", -1}, {OP_DEL, "dd", -1},
        {OP_PUT, "hh", 1},  {OP_PUT, "ll", 3}, {OP_PUT, "nn", 5},
    };
    for (const auto &st : steps) {
        std::string key = fld(st.key);
        keyspace.push_back(key);
        ASSERT_EQ(apply(st.op, key, fld("v")), "") << st.key;
        EXPECT_EQ(file_search(key.data(), nullptr, 0), st.record * (st.record < 0 ? 1 : RECORD_SIZE)) << st.key;
        ASSERT_EQ(check(), "") << st.key;
    }
}

TEST_P(StorageIndex, ConcurrentGrowthNeverShowsReadersAHalfUpdatedIndex)
{
    // Readers look up keys stored before they start while a writer appends
    // enough new keys to resize the table many times, and deletes some again.
    const int stable = 16, added = GetParam().hash == nullptr && GetParam().indexed ? 3000 : 300;
    for (int k = 0; k < stable; k++)
        file_put(fld(cat("s", k)).data(), fld(cat("value ", k)).data());
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            for (int i = 0; !done.load() || i < 200; i++) {
                int k = (i + t) % stable;
                std::string got(FIELD_SIZE, '\0');
                if (file_get(fld(cat("s", k)).data(), got.data()) != 1 ||
                    got != fld(cat("value ", k)))
                    bad++;
            }
        });
    for (int i = 0; i < added; i++) {
        file_put(fld(cat("w", i)).data(), fld("x").data());
        if (i % 3 == 0)
            file_del(fld(cat("w", i / 2)).data());
    }
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Store, StorageIndex,
                         ::testing::Values(variant{"Builtin", nullptr, 1}, variant{"BuiltinPread", nullptr, 1, 0, 0},
                                           variant{"AllCollide", all_collide, 1},
                                           variant{"AllCollideGrownBuild", all_collide, 1, 0, 1, 0},
                                           variant{"GrownBuild", nullptr, 1, 0, 1, 0},
                                           variant{"TwoValues", first_byte_parity, 1},
                                           variant{"Unindexed", nullptr, 0},
                                           // Files grow past what the index may number, zeroed
                                           // records included: the scan takes over.
                                           variant{"PastTheRecordBound", nullptr, 1, 12}),
                         [](const auto &info) { return std::string(info.param.name); });

// Read and write system calls made by this thread so far.
struct io_count {
    long reads = -1, writes = -1;
};

io_count thread_io()
{
    io_count c;
    std::string io = read_file("/proc/thread-self/io");
    size_t r = io.find("syscr: "), w = io.find("syscw: ");
    if (r != std::string::npos && w != std::string::npos) {
        c.reads = atol(io.c_str() + r + 7);
        c.writes = atol(io.c_str() + w + 7);
    }
    return c;
}

// The cost does not grow with the records stored: a GET reads one record, a
// PUT or DEL reads at most one and writes one, a miss reads none. With the set
// files mapped, the reads are copies from the mapping and make no call.
class StorageIndexCost : public ::testing::TestWithParam<int> {};

TEST_P(StorageIndexCost, OneReadAndOneWriteWhateverTheRecordCount)
{
    const int mapped = GetParam();
    std::string dir = make_temp_dir();
    storage_set_mapped(mapped);
    storage_init_in(dir.c_str());
    for (int i = 0; i < 3000; i++)
        file_put(fld(cat("key", i)).data(), fld("v").data());
    storage_init_in(dir.c_str());
    ASSERT_EQ(storage_mapped_sets(), mapped ? setSize : 0);
    io_count idle0 = thread_io(), idle1 = thread_io();
    ASSERT_GE(idle0.reads, 0) << "no /proc/thread-self/io";
    long overhead = idle1.reads - idle0.reads; // the reads of the io file itself
    struct {
        int op;
        std::string key;
        long reads, writes;
    } cases[] = {
        {OP_GET, "key1234", 1, 0}, {OP_GET, "absent", 0, 0},  {OP_PUT, "key2999", 1, 1}, {OP_PUT, "new", 0, 1},
        {OP_DEL, "key7", 1, 1},    {OP_DEL, "absent", 0, 0},  {OP_GET, "key7", 0, 0},    {OP_PUT, "key7", 0, 1},
        {OP_GET, "", 1, 0},        {OP_PUT, "", 0, 1},        {OP_DEL, "", 0, 1},        {OP_GET, "key0", 1, 0},
    };
    for (const auto &c : cases) {
        std::string key = fld(c.key), value(FIELD_SIZE, '\0');
        io_count before = thread_io();
        if (c.op == OP_GET)
            file_get(key.data(), value.data());
        else if (c.op == OP_PUT)
            file_put(key.data(), value.data());
        else
            file_del(key.data());
        io_count after = thread_io();
        // The empty key is read with pread either way (see index_find).
        EXPECT_EQ(after.reads - before.reads - overhead, mapped && !c.key.empty() ? 0 : c.reads) << c.op << " '" << c.key << "'";
        EXPECT_EQ(after.writes - before.writes, c.writes) << c.op << " '" << c.key << "'";
    }
    storage_set_mapped(1);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Reads, StorageIndexCost, ::testing::Values(0, 1),
                         [](const auto &info) { return std::string(info.param ? "Mapped" : "Pread"); });

// The start-up build sized from the file against the plain one grown by
// doubling, on the same files: the same entries, reusable records and table
// bytes, the same answer for every key, and the same results and files after
// the same writes. Files mostly zeroed make the sized table start far too
// large; all_collide makes every probe run wrap around the table's end.
TEST(StorageIndexBuild, SizedFromTheFileMatchesTheGrownBuild)
{
    std::string zero(RECORD_SIZE, '\0');
    struct shape {
        const char *name;
        int records;  // per set
        int keyed_every; // every n-th record holds a key, the others are zeroed
        storage_hash_fn hash;
        std::string tail; // a torn tail on File0
        int zeroed_after = 0; // zeroed records (a hole) after the others, per set
    } shapes[] = {
        {"all keyed", 3000, 1, nullptr, ""},
        {"one in ten keyed", 3000, 10, nullptr, "torn"},
        {"all zeroed", 2000, 0, nullptr, ""},
        {"colliding, copies of keys", 300, 1, all_collide, ""},
        {"empty", 0, 1, nullptr, ""},
        // Sized for 200,500 records, the table (2 MiB or more) is taken in huge pages.
        {"keys, then a hole of zeroed records", 500, 1, nullptr, "", 200000},
    };
    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        std::string dir = make_temp_dir();
        std::vector<std::string> keys;
        std::string files[setSize];
        for (int s = 0; s < setSize; s++)
            for (int i = 0; i < sh.records; i++) {
                bool keyed = sh.keyed_every > 0 && i % sh.keyed_every == 0;
                // Key texts repeat when colliding, so that copies are met too;
                // the prefix puts each key in the set it is written to.
                std::string key;
                for (const char *prefix : {"aa", "ab"})
                    if ((int)set_of((key = fld(cat(prefix, sh.hash ? i % 97 : i))).data()) == s)
                        break;
                files[s] += keyed ? key + fld(cat("v", s, ".", i)) : zero;
                if (keyed)
                    keys.push_back(key);
            }
        keys.push_back(fld(""));
        keys.push_back(fld("absent"));
        struct seen {
            size_t entries, reusable, bytes;
            std::vector<std::string> answers;
            std::string after;
        } runs[2];
        storage_set_hash(sh.hash);
        for (int presized = 0; presized < 2; presized++) {
            for (int s = 0; s < setSize; s++) {
                std::string path = dir + "/File" + std::to_string(s) + ".txt";
                write_file(path, files[s] + (s == 0 ? sh.tail : ""));
                if (sh.zeroed_after > 0) {
                    ASSERT_EQ(truncate(path.c_str(), (off_t)(files[s].size() + (size_t)sh.zeroed_after * RECORD_SIZE)), 0);
                }
            }
            storage_set_presized(presized);
            storage_init_in(dir.c_str());
            seen &r = runs[presized];
            r.entries = storage_index_entries();
            r.reusable = storage_free_records();
            r.bytes = storage_index_bytes();
            for (const auto &key : keys) {
                std::string value(FIELD_SIZE, 'u');
                r.answers.push_back(cat(file_get(key.data(), value.data()), value));
            }
            // Writes that reuse records, append, delete and find copies.
            for (int i = 0; i < 200; i++) {
                const std::string &key = keys[(size_t)i * 7 % keys.size()];
                if (i % 3 == 0)
                    r.answers.push_back(cat("del ", file_del(key.data())));
                else
                    r.answers.push_back(cat("put ", file_put((i % 2 ? key : fld(cat("n", i))).data(), fld("w").data())));
            }
            r.answers.push_back(cat(storage_index_entries(), " ", storage_free_records(), " ", storage_index_bytes()));
            for (int s = 0; s < setSize; s++) {
                // The writes land in the first records; the hole is compared by its length.
                std::string path = dir + "/File" + std::to_string(s) + ".txt";
                r.after += cat(file_size(path), " ");
                std::string head(files[s].size() + 4096 * RECORD_SIZE, '\0');
                FILE *f = fopen(path.c_str(), "rb");
                ASSERT_NE(f, nullptr);
                head.resize(fread(head.data(), 1, head.size(), f));
                fclose(f);
                r.after += head;
            }
        }
        storage_set_hash(nullptr);
        storage_set_presized(1);
        EXPECT_EQ(runs[1].entries, runs[0].entries);
        EXPECT_EQ(runs[1].reusable, runs[0].reusable);
        EXPECT_EQ(runs[1].bytes, runs[0].bytes);
        EXPECT_TRUE(runs[1].answers == runs[0].answers);
        EXPECT_TRUE(runs[1].after == runs[0].after);
        remove_tree(dir);
    }
}

// At most 32 bytes of index per stored key, 48 while a table is being
// resized, whatever the key's length, and 8 per reusable record (12 more while
// its heap is resized); a fixed floor of one small table per set.
TEST(StorageIndexMemory, BytesPerKeyStayBounded)
{
    std::string dir = make_temp_dir();
    storage_init_in(dir.c_str());
    const size_t floor = setSize * 64 * 8;
    size_t last_peak = storage_index_peak_bytes();
    auto within = [&](const char *phase, int i) {
        size_t keys = storage_index_entries(), reusable = storage_free_records();
        EXPECT_LE(storage_index_bytes(), 32 * keys + 8 * reusable + floor) << phase << " " << i;
        size_t peak = storage_index_peak_bytes();
        if (peak > last_peak) {
            EXPECT_LE(peak, 48 * keys + 20 * reusable + floor) << phase << " " << i;
        }
        last_peak = peak;
        return !::testing::Test::HasFailure();
    };
    const int n = 10000;
    for (int i = 0; i < n; i++) {
        file_put(fld(std::to_string(i) + std::string(255, 'k')).data(), fld("v").data());
        if (!within("put", i))
            break;
    }
    EXPECT_EQ(storage_index_entries(), (size_t)n);
    storage_init_in(dir.c_str()); // the same keys, built by the start-up scan
    EXPECT_LE(storage_index_bytes(), 32 * (size_t)n + floor);
    EXPECT_LE(storage_index_peak_bytes(), 48 * (size_t)n + floor);
    last_peak = storage_index_peak_bytes();
    for (int i = 0; i < n; i++) {
        file_del(fld(std::to_string(i) + std::string(255, 'k')).data());
        if (!within("del", i))
            break;
    }
    EXPECT_EQ(storage_free_records(), (size_t)n - setSize); // the first zeroed record of each set is the empty key's
    storage_init_in(dir.c_str());
    EXPECT_LE(storage_index_bytes(), 8 * (size_t)n + floor);
    // Stored again, the keys fill the zeroed records and the files stay as they were.
    long before = file_size(dir + "/File0.txt") + file_size(dir + "/File1.txt");
    for (int i = 0; i < n; i++) {
        file_put(fld(std::to_string(i) + std::string(255, 'k')).data(), fld("again").data());
        if (!within("put again", i))
            break;
    }
    EXPECT_EQ(file_size(dir + "/File0.txt") + file_size(dir + "/File1.txt"), before + setSize * RECORD_SIZE);
    EXPECT_EQ(storage_free_records(), 0u);
    remove_tree(dir);
}

} // namespace
