// Set-file storage against files in a temporary folder.
#include "StorageHandler.h"
#include "test_util.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// Drives the set-file store through its put, get, delete and search calls, and in many cases
// compares the resulting set files byte for byte with records built by hand. Storage tests run
// against a temporary folder made in SetUp; the store itself is process-wide state that
// storage_init_in points at that folder, so settings a test changes must be put back before it
// ends. The keys are picked by the parity of their first two bytes, which decides whether a record
// lands in File0.txt or File1.txt.
std::string text(const field &f)
{
    return std::string(f.data(), (size_t)field_len(f.data()));
}

// Explicit lengths keep the zero bytes and whatever follows a terminator, so the result is the
// full 512-byte record and can be compared with raw file content.
std::string record(const field &key, const field &value)
{
    return std::string(key.data(), FIELD_SIZE) + std::string(value.data(), FIELD_SIZE);
}

class Storage : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = make_temp_dir();
        storage_init_in(dir.c_str());
    }
    void TearDown() override { remove_tree(dir); }
    std::string set_file(int i) { return read_file(dir + "/File" + std::to_string(i) + ".txt"); }
    // Runs the start-up path again on the same folder, so what is found afterwards has to come
    // from the files.
    void reopen() { storage_init_in(dir.c_str()); }
};

TEST(Modulus, FirstTwoRawBytesDecideTheSet)
{
    // The expected sets fit a byte sum modulo 2: "ab" gives 97 + 98 = 195, so set 1, while "aa"
    // gives 194, so set 0. "color" uses only 'c' and 'o', 99 + 111 = 210, so set 0.
    struct {
        const char *key;
        unsigned set;
    } cases[] = {{"a", 1}, {"ab", 1}, {"b", 0}, {"aa", 0}, {"bb", 0}, {"", 0}, {"ba", 1}, {"color", 0}, {"az", 1}, {"ac", 0}};
    for (const auto &c : cases) {
        field k = make_field(c.key);
        EXPECT_EQ(modulus((const unsigned char *)k.data(), FIELD_SIZE, setSize), c.set) << c.key;
    }
    // Bytes count as unsigned; only the first divisor bytes are read.
    const unsigned char high[] = {0xff, 0x00};
    // The stated length of 1000 far exceeds the two-byte array, so reading past the divisor's two
    // bytes would overrun it. A signed 0xff would be -1 and not give 1.
    EXPECT_EQ(modulus(high, 1000, 2), 1u);
    const unsigned char three[] = {1, 1, 1};
    EXPECT_EQ(modulus(three, 3, 3), 0u);
}

TEST_F(Storage, EmptyKeyIsOneKeyWhateverFollowsItsTerminator)
{
    field put_key = make_field(""), get_key = make_field(""), del_key = make_field("");
    put_key[1] = 'x'; // odd: raw bytes would pick set 1
    get_key[1] = 'b';
    EXPECT_EQ(set_of(put_key.data()), 0u);
    ASSERT_EQ(file_put(put_key.data(), make_field("v").data()), 0);
    field got{};
    EXPECT_EQ(file_get(get_key.data(), got.data()), 1);
    EXPECT_EQ(text(got), "v");
    EXPECT_EQ(file_del(del_key.data()), 1);
    EXPECT_EQ(set_file(1), "");
}

TEST_F(Storage, RecordsAreKeyFieldThenValueFieldByteForByte)
{
    field a = make_field("a"), b = make_field("b"), va = make_field("one"), vb = make_field("two");
    a[200] = 'x'; // bytes after the terminator are stored as received
    ASSERT_EQ(file_put(a.data(), va.data()), 0);
    ASSERT_EQ(file_put(b.data(), vb.data()), 0);
    EXPECT_EQ(set_file(1), record(a, va));
    EXPECT_EQ(set_file(0), record(b, vb));

    field got{};
    EXPECT_EQ(file_get(make_field("a").data(), got.data()), 1); // matched by text alone
    EXPECT_EQ(text(got), "one");
    // The result is the record's byte offset, so 0 means found in the first record and only -1
    // means absent. The value pointer may be null when just the position is wanted.
    EXPECT_EQ(file_search(b.data(), nullptr, 0), 0);
    EXPECT_EQ(file_search(make_field("zz").data(), nullptr, 0), -1);
}

TEST_F(Storage, PutOfStoredKeyRewritesInPlace)
{
    file_put(make_field("k").data(), make_field("first").data());
    file_put(make_field("k").data(), make_field("second").data());
    EXPECT_EQ(set_file(1), record(make_field("k"), make_field("second")));
}

TEST_F(Storage, DeleteZeroesRecordAndPutAppendsAnew)
{
    file_put(make_field("k").data(), make_field("v").data());
    EXPECT_EQ(file_del(make_field("k").data()), 1);
    EXPECT_EQ(file_del(make_field("k").data()), 0);
    file_put(make_field("k").data(), make_field("w").data());
    // The key does not return to its old place: the first record with empty key text answers for
    // the empty key, so a new key may reuse only later ones. Here there is none, and the file
    // grows to two records.
    EXPECT_EQ(set_file(1), std::string(RECORD_SIZE, '\0') + record(make_field("k"), make_field("w")));
    field got{};
    EXPECT_EQ(file_get(make_field("k").data(), got.data()), 1);
    EXPECT_EQ(text(got), "w");
}

TEST_F(Storage, DeleteOfAbsentKeyLeavesFileUnchanged)
{
    // "b" and "bb" both fall in set 0, so the delete has to search a file that holds a record.
    file_put(make_field("b").data(), make_field("v").data());
    std::string before = set_file(0);
    EXPECT_EQ(file_del(make_field("bb").data()), 0);
    EXPECT_EQ(set_file(0), before);
}

TEST_F(Storage, ZeroedRecordsMatchTheEmptyKey)
{
    field got = make_field("untouched");
    // A miss returns 0 and leaves the caller's buffer alone, hence the recognisable starting text.
    EXPECT_EQ(file_get(make_field("").data(), got.data()), 0);
    EXPECT_EQ(text(got), "untouched");

    file_put(make_field("bb").data(), make_field("v1").data());
    file_put(make_field("dd").data(), make_field("v2").data());
    file_del(make_field("bb").data());
    EXPECT_EQ(file_get(make_field("").data(), got.data()), 1);
    EXPECT_EQ(text(got), "");
    EXPECT_EQ(file_del(make_field("").data()), 1);
    file_put(make_field("").data(), make_field("empty").data()); // rewrites the zeroed record in place
    EXPECT_EQ(set_file(0), record(make_field(""), make_field("empty")) + record(make_field("dd"), make_field("v2")));
}

TEST_F(Storage, KeyFieldWithoutTerminatorIsAWhole256ByteKey)
{
    field full;
    full.fill('q');
    file_put(full.data(), make_field("v").data());
    field shorter = full;
    // Now 255 characters and a terminator, differing from the full key only in the last byte; a
    // comparison that stopped one byte early would confuse the two.
    shorter[255] = 0;
    field got{};
    EXPECT_EQ(file_get(shorter.data(), got.data()), 0);
    EXPECT_EQ(file_get(full.data(), got.data()), 1);
    EXPECT_EQ(text(got), "v");
}

TEST_F(Storage, TornTrailingRecordIsIgnoredAndOverwritten)
{
    file_put(make_field("b").data(), make_field("v").data());
    // 300 bytes hold the whole key field and 44 bytes of the value, so "dd" is readable in the
    // file yet must not be found. The next append starts at offset 512, not 812, and its 512 bytes
    // cover the fragment completely.
    std::string torn = record(make_field("dd"), make_field("x")).substr(0, 300);
    write_file(dir + "/File0.txt", set_file(0) + torn);
    reopen();
    field got{};
    EXPECT_EQ(file_get(make_field("dd").data(), got.data()), 0);
    EXPECT_EQ(file_get(make_field("b").data(), got.data()), 1);
    file_put(make_field("ff").data(), make_field("new").data());
    EXPECT_EQ(set_file(0), record(make_field("b"), make_field("v")) + record(make_field("ff"), make_field("new")));
}

TEST_F(Storage, SurvivesReopen)
{
    for (int i = 0; i < 50; i++)
        file_put(make_field(cat("key", i)).data(), make_field(cat("value", i)).data());
    file_del(make_field("key7").data());
    reopen();
    for (int i = 0; i < 50; i++) {
        field got{};
        EXPECT_EQ(file_get(make_field(cat("key", i)).data(), got.data()), i == 7 ? 0 : 1);
        // For the deleted key, got keeps its initial zeroes because a miss writes nothing, so its
        // text is empty.
        EXPECT_EQ(text(got), i == 7 ? "" : cat("value", i));
    }
    EXPECT_EQ(file_size(dir + "/File0.txt") % RECORD_SIZE, 0);
}

TEST_F(Storage, ConcurrentReadersAndWritersSeeWholeRecords)
{
    // Values are the key repeated, so a torn or mixed record is visible.
    const int keys = 8, rounds = 300;
    for (int k = 0; k < keys; k++)
        file_put(make_field(cat("k", k)).data(), make_field(std::string(200, (char)('a' + k))).data());
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                int k = (i + t) % keys;
                field key = make_field(cat("k", k));
                // Threads 0 and 3 write and the other four read. Lengths run from 100 to 249,
                // which leaves room for a terminator in the 256-byte field.
                if (t % 3 == 0) {
                    file_put(key.data(), make_field(std::string(100 + i % 150, (char)('a' + k))).data());
                } else {
                    field got{};
                    // All keys were stored before the threads started and none is deleted, so a
                    // miss at any moment is an error.
                    if (file_get(key.data(), got.data()) != 1)
                        bad++;
                    std::string v = text(got);
                    if (v.empty() || v.find_first_not_of((char)('a' + k)) != std::string::npos)
                        bad++;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Rewrites must stay in place: however many puts ran, the two files together hold eight
    // records, 4096 bytes.
    EXPECT_EQ(file_size(dir + "/File0.txt") + file_size(dir + "/File1.txt"), keys * RECORD_SIZE);
}

// Each write gets the next number of its set, in the order the writes are
// done, whichever thread does it: what a reply waits on is its own write.
// With sync on, each completed write gets the number of its journal entry:
// one per write over both sets, in the order of each set's writes; more
// writes than the smallest journal holds, so writers wait for checkpoints.
TEST_F(Storage, WritesAreNumberedInTheOrderTheyAreDone)
{
    storage_set_sync(1);
    storage_set_journal_size(JOURNAL_MIN_KIB);
    reopen();
    const int threads = 4, per_thread = 200;
    std::vector<std::vector<uint64_t>> seqs(threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                uint64_t seq = 0;
                // The thread number in the key gives each writer seven keys of its own, so whether
                // a delete finds its key does not depend on the other threads. At i = 2 the key
                // was never put and the number is 0; at i = 8 the key put at i = 1 is deleted and
                // gets a number.
                field key = make_field(cat("bb", t, "_", i % 7)); // set 0
                if (i % 3 == 2)
                    file_del(key.data(), &seq);
                else
                    file_put(key.data(), make_field("v").data(), &seq);
                // Needs no lock: the outer vector was sized beforehand and each thread appends
                // only to its own inner one.
                seqs[t].push_back(seq);
            }
        });
    for (std::thread &w : writers)
        w.join();
    std::vector<uint64_t> all;
    for (const auto &mine : seqs) {
        for (size_t i = 1; i < mine.size(); i++)
            if (mine[i] != 0 && mine[i - 1] != 0) {
                EXPECT_LT(mine[i - 1], mine[i]);
            }
        for (uint64_t s : mine)
            if (s != 0)
                all.push_back(s);
    }
    std::sort(all.begin(), all.end());
    // Sorted, the numbers must be exactly 1, 2, 3 and so on, which rules out both gaps and
    // duplicates across threads.
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], i + 1) << "numbers are not one per write";
    // Starting from 99 shows that the delete itself stores the 0.
    uint64_t seq = 99;
    EXPECT_EQ(file_del(make_field("never stored").data(), &seq), 0);
    EXPECT_EQ(seq, 0u) << "nothing was written";
    file_put(make_field("a").data(), make_field("v").data(), &seq); // set 1: the same journal
    EXPECT_EQ(seq, all.size() + 1);
    EXPECT_TRUE(wait_until([&] { return storage_sync_state(1, seq) == 1; }));
    storage_set_sync(0);
    storage_set_journal_size(0);
    reopen();
    file_put(make_field("a").data(), make_field("w").data(), &seq);
    EXPECT_EQ(seq, 0u) << "no journal, no number";
}

} // namespace
