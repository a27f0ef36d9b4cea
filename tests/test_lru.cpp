// The LRU cache through its own functions: the edge cases as one table, the
// fast cache against the plain linear-scan cache on long random sequences, and
// many threads at once.
#include "LRU.h"

#include "KVMessageFormat.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Goes by field_len and not by a C string, because a key of 256 characters fills its field and has
// no terminator.
static std::string text_of(const char *f)
{
    return std::string(f, (size_t)field_len(f));
}

static std::string dump_cache()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print_cache_to(out);
    // The stream must be closed first: buf and len are only up to date after a flush or close. The
    // buffer then belongs to the caller, hence the free below.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// ---- the edge cases ----

static const char *const MISS = "<miss>";

// One call on the cache with its expected result. The meaning of arg depends on op, and a put has
// no result to compare.
struct lru_step {
    char op;         // 'p' put, 'g' get, 'd' del, 'f' remove_front_element
    std::string key; // unused by 'f'
    std::string arg; // put: the value; get: the value expected, or MISS;
                     // del: "1" or "0"; 'f': the slot index expected
};

struct lru_case {
    const char *name;
    int size;
    std::vector<lru_step> steps;
    // One line per slot in index order: valid flag, key, value. Slots that are not valid still
    // show the key and value they last held.
    std::string dump; // print_cache output afterwards
};

// The longest key with room for a terminator, and below it one that fills the whole field. They
// must be defined before the table, as statics in one source file are initialised in order of
// definition.
static const std::string K255(255, 'k');
static const std::string K256(256, 'k');

// First case traced: a takes slot 0 and b slot 1. The hit on a leaves b as the oldest, so c evicts
// b and takes slot 1. The dump is therefore a, then c, and a get of b misses.
static const std::vector<lru_case> lru_cases = {
    {"size 2: the least recently used entry is evicted",
     2,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'g', "a", "A"}, {'p', "c", "C"}, {'g', "b", MISS}},
     "[1] (a) : (A)\n[1] (c) : (C)\n"},
    {"size 2: a refill of the evicted key evicts the next one",
     2,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'g', "a", "A"}, {'p', "c", "C"}, {'g', "b", MISS},
      {'p', "b", "B"}, {'g', "a", MISS}, {'g', "c", "C"}},
     "[1] (b) : (B)\n[1] (c) : (C)\n"},
    {"size 1: every new key evicts the previous one, the order holds it alone",
     1,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'g', "a", MISS}, {'g', "b", "B"}, {'p', "c", "C"},
      {'g', "b", MISS}, {'g', "c", "C"}, {'f', "", "0"}, {'f', "", "-1"}, {'g', "c", MISS}},
     "[0] (c) : (C)\n"},
    {"a deleted key comes back to its old slot, a new key takes the lowest free",
     3,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'d', "a", "1"}, {'d', "b", "1"}, {'p', "b", "B2"},
      {'p', "c", "C"}},
     "[1] (c) : (C)\n[1] (b) : (B2)\n[0] () : ()\n"},
    {"a new key takes the lowest slot that is not valid",
     3,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'p', "c", "C"}, {'d', "c", "1"}, {'d', "a", "1"},
      {'p', "d", "D"}, {'p', "e", "E"}, {'p', "f", "F"}, {'g', "b", MISS}},
     "[1] (d) : (D)\n[1] (f) : (F)\n[1] (e) : (E)\n"},
    {"a put of a cached key replaces its value and makes it most recent",
     2,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'p', "a", "A2"}, {'p', "c", "C"}, {'g', "b", MISS},
      {'g', "a", "A2"}},
     "[1] (a) : (A2)\n[1] (c) : (C)\n"},
    {"hits on the most recent key keep it most recent, once",
     2,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'g', "b", "B"}, {'g', "b", "B"}, {'p', "c", "C"},
      {'g', "a", MISS}, {'f', "", "1"}, {'f', "", "0"}, {'f', "", "-1"}},
     "[0] (c) : (C)\n[0] (b) : (B)\n"},
    {"a delete leaves the key in its slot, not valid",
     2,
     {{'d', "a", "0"}, {'p', "a", "A"}, {'d', "a", "1"}, {'d', "a", "1"}, {'g', "a", MISS}},
     "[0] (a) : (A)\n[0] () : ()\n"},
    {"a deleted slot taken by another key loses the old key; eviction skips it",
     2,
     {{'p', "a", "A"}, {'p', "b", "B"}, {'d', "a", "1"}, {'p', "c", "C"}, {'d', "a", "0"},
      {'p', "d", "D"}, {'g', "b", MISS}, {'g', "c", "C"}},
     "[1] (c) : (C)\n[1] (d) : (D)\n"},
    {"the empty key is carried by every unused slot",
     2,
     {{'d', "", "1"}, {'g', "", MISS}, {'p', "", "E"}, {'g', "", "E"}, {'p', "a", "A"},
      {'d', "", "1"}, {'g', "", MISS}, {'p', "b", "B"}, {'d', "", "0"}},
     "[1] (b) : (B)\n[1] (a) : (A)\n"},
    {"keys of 255 and of 256 characters (no terminator) are distinct",
     2,
     {{'p', K255, "V"}, {'p', K256, "W"}, {'g', K255, "V"}, {'g', K256, "W"}, {'d', K256, "1"},
      {'g', K256, MISS}, {'g', K255, "V"}},
     "[1] (" + K255 + ") : (V)\n[0] (" + K256 + ") : (W)\n"},
};

TEST(LruEdgeCases, Table)
{
    for (const lru_case &c : lru_cases) {
        SCOPED_TRACE(c.name);
        // The cache is shared by the whole process; starting it anew keeps one case from seeing
        // the entries of the last.
        init_cache(c.size);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const lru_step &st = c.steps[i];
            // Eight characters of the key are enough here and keep the 256-character keys from
            // flooding the message.
            SCOPED_TRACE(cat("step ", i, ": ") + st.op + " " + st.key.substr(0, 8));
            field key = make_field(st.key);
            if (st.op == 'p') {
                cache_put(key.data(), make_field(st.arg).data());
            } else if (st.op == 'g') {
                // The buffer is filled beforehand so that a miss can be seen to leave it alone.
                field value = make_field("untouched");
                int hit = cache_get(key.data(), value.data());
                EXPECT_EQ(hit, st.arg == MISS ? 0 : 1);
                EXPECT_EQ(text_of(value.data()), st.arg == MISS ? "untouched" : st.arg);
            } else if (st.op == 'd') {
                // 1 means that some slot carries the key, valid or not. Deleting "a" twice thus
                // gives 1 both times, and the empty key is found in an unused slot.
                EXPECT_EQ(cache_del(key.data()), std::stoi(st.arg));
            } else {
                // Gives the slot whose entry was dropped from the order, or -1 once the order is
                // empty.
                EXPECT_EQ(remove_front_element(), std::stoi(st.arg));
            }
        }
        EXPECT_EQ(dump_cache(), c.dump);
    }
}

TEST(LruEdgeCases, InitAgainStartsAfresh)
{
    init_cache(2);
    cache_put(make_field("a").data(), make_field("A").data());
    cache_put(make_field("b").data(), make_field("B").data());
    // A second start with another size must forget keys, values and order. Old entries would show
    // in the dump or answer the get of "a" below.
    init_cache(3);
    EXPECT_EQ(dump_cache(), "[0] () : ()\n[0] () : ()\n[0] () : ()\n");
    field value{};
    EXPECT_EQ(cache_get(make_field("a").data(), value.data()), 0);
    cache_put(make_field("c").data(), make_field("C").data());
    EXPECT_EQ(dump_cache(), "[1] (c) : (C)\n[0] () : ()\n[0] () : ()\n");
    init_cache(1);
    EXPECT_EQ(dump_cache(), "[0] () : ()\n");
}

TEST(LruEdgeCases, ValueFieldIsCopiedWhole)
{
    init_cache(1);
    field key = make_field("a");
    field value = make_field("V");
    // "V" is at index 0 and its terminator at index 1, so the stray bytes start at index 2, where
    // comparisons no longer look.
    memcpy(value.data() + 2, "after", 5); // bytes past the terminator travel too
    cache_put(key.data(), value.data());
    field key_with_tail = key;
    // A lookup with other bytes after the terminator must still hit, since keys are equal when
    // their texts are.
    memcpy(key_with_tail.data() + 2, "tail", 4); // the same key text
    // Ten characters reach past the tail of the stored value, so a copy that stopped at the
    // terminator would leave z's behind and fail the comparison of all 256 bytes.
    field got = make_field("zzzzzzzzzz");
    ASSERT_EQ(cache_get(key_with_tail.data(), got.data()), 1);
    EXPECT_EQ(got, value);
}

// ---- the plain cache: slot scans in index order, a queue of key nodes ----

struct plain_slot {
    field key;
    field value;
    // Clearing this leaves the key in place. A put of the same key can then find its old slot
    // again, as long as no other key has taken it.
    bool valid;
};

// The reference model. The key of each valid slot is in the queue exactly once, and keys of slots
// that are not valid are not in it. A key other than the empty one sits in at most one slot.
struct plain_cache {
    std::vector<plain_slot> slots;
    std::list<field> queue; // front: least recently used
};

static void plain_init(plain_cache &c, int size)
{
    c.slots.assign((size_t)size, plain_slot{field{}, field{}, false});
    c.queue.clear();
}

static void plain_remove_element_from_deque(plain_cache &c, const char *key)
{
    // Stops at the first match, which is enough because a key is queued at most once. A key that
    // is absent, such as a deleted one, changes nothing.
    for (auto it = c.queue.begin(); it != c.queue.end(); ++it)
        if (field_equal(it->data(), key)) {
            c.queue.erase(it);
            return;
        }
}

static void plain_insert_into_queue(plain_cache &c, const char *key)
{
    field node;
    memcpy(node.data(), key, FIELD_SIZE);
    c.queue.push_back(node);
}

// Evicts the oldest key: takes it off the queue, marks its slot not valid and returns the slot's
// index for reuse. Key and value stay in the slot until a put overwrites them.
static int plain_remove_front_element(plain_cache &c)
{
    if (c.queue.empty())
        return -1;
    field head = c.queue.front();
    c.queue.pop_front();
    for (size_t i = 0; i < c.slots.size(); i++)
        if (field_equal(c.slots[i].key.data(), head.data())) {
            c.slots[i].valid = false;
            return (int)i;
        }
    return -1;
}

static int plain_find_empty_location(plain_cache &c)
{
    // Free slots go first, lowest index first, whether never used or deleted. An entry is evicted
    // only when every slot is valid.
    for (size_t i = 0; i < c.slots.size(); i++)
        if (!c.slots[i].valid)
            return (int)i;
    return plain_remove_front_element(c);
}

static int plain_get(plain_cache &c, const char *key, char *value)
{
    // A get needs a valid slot, while put and del also match a key left in a slot that is not. On
    // a hit the key moves to the back of the queue; on a miss value is not touched.
    for (plain_slot &s : c.slots)
        if (field_equal(s.key.data(), key) && s.valid) {
            plain_remove_element_from_deque(c, key);
            plain_insert_into_queue(c, key);
            memcpy(value, s.value.data(), FIELD_SIZE);
            return 1;
        }
    return 0;
}

static void plain_put(plain_cache &c, const char *key, const char *value)
{
    int slot = -1;
    // Finds a deleted key's old slot too. With a in slot 0 and b in slot 1, both deleted, a put of
    // b returns to slot 1 although slot 0 is free.
    for (size_t i = 0; i < c.slots.size() && slot < 0; i++)
        if (field_equal(c.slots[i].key.data(), key))
            slot = (int)i;
    if (slot >= 0)
        plain_remove_element_from_deque(c, key);
    else
        slot = plain_find_empty_location(c);
    // The index cannot be -1 here with a size of at least 1: if no slot is free, all are valid, so
    // the queue has a key to evict.
    plain_slot &s = c.slots[(size_t)slot];
    memcpy(s.key.data(), key, FIELD_SIZE);
    memcpy(s.value.data(), value, FIELD_SIZE);
    s.valid = true;
    plain_insert_into_queue(c, key);
}

static int plain_del(plain_cache &c, const char *key)
{
    // Returns 1 even when the slot was already not valid, and the first unused slot matches the
    // empty key.
    for (plain_slot &s : c.slots)
        if (field_equal(s.key.data(), key)) {
            plain_remove_element_from_deque(c, key);
            s.valid = false;
            return 1;
        }
    return 0;
}

static std::string plain_dump(const plain_cache &c)
{
    std::string out;
    // The longest line has two full fields of 256 plus 12 other characters, 524 in all, so 600
    // leaves room for the terminator.
    char line[600];
    for (const plain_slot &s : c.slots) {
        // The precision stops the printing at the field's end, which a field without a terminator
        // needs.
        snprintf(line, sizeof line, "[%d] (%.*s) : (%.*s)\n", s.valid ? 1 : 0, field_len(s.key.data()), s.key.data(),
                 field_len(s.value.data()), s.value.data());
        out += line;
    }
    return out;
}

// A field with the given text and, now and then, stray bytes after its
// terminator (they travel with the field but take no part in comparisons).
static field random_field(std::mt19937 &rng, const std::string &text)
{
    field f = make_field(text);
    // About one field in four gets stray bytes. For "k7" the terminator is at index 2 and letters
    // go into 3, 4 and 5; the bounds keep them inside the field.
    if (rng() % 4 == 0 && text.size() + 1 < FIELD_SIZE)
        for (size_t i = text.size() + 1; i < text.size() + 4 && i < FIELD_SIZE; i++)
            f[i] = (char)('A' + rng() % 26);
    return f;
}

// Drives both caches with one random sequence of gets, puts and deletes on
// nkeys keys (the empty key among them) and compares every result, every value
// and, every dump_every steps, the whole print_cache output.
static void compare_with_plain(int size, int nkeys, int steps, int dump_every, unsigned seed)
{
    SCOPED_TRACE(cat("size ", size));
    // A fixed seed makes a failure repeatable. Taking remainders of the raw output, instead of a
    // library distribution, gives the same sequence with every standard library.
    std::mt19937 rng(seed);
    plain_cache plain;
    plain_init(plain, size);
    init_cache(size);
    std::ostringstream history; // the latest steps, for the failure message
    for (int step = 0; step < steps; step++) {
        unsigned k = rng() % (unsigned)nkeys;
        std::string text = k == 0 ? "" : cat("k", k);
        field key = random_field(rng, text);
        // 45 percent gets, 40 percent puts, 15 percent deletes.
        unsigned roll = rng() % 100;
        // Forgets older steps, so a failure message lists at most the last 64.
        if (step % 64 == 0)
            history.str("");
        if (roll < 45) {
            // Both buffers start alike, so after a miss they are equal only if neither cache wrote
            // to its own. The comparison covers all 256 bytes, strays included.
            field got_fast = make_field("none"), got_plain = make_field("none");
            int fast = cache_get(key.data(), got_fast.data());
            int slow = plain_get(plain, key.data(), got_plain.data());
            history << "get(" << text << ")=" << slow << " ";
            ASSERT_EQ(fast, slow) << "step " << step << ": " << history.str();
            ASSERT_EQ(got_fast, got_plain) << "step " << step << ": " << history.str();
        } else if (roll < 85) {
            // The step number makes every value's text unique, so an outdated value cannot pass
            // for the current one.
            field value = random_field(rng, cat("v", step));
            cache_put(key.data(), value.data());
            plain_put(plain, key.data(), value.data());
            history << "put(" << text << ") ";
        } else {
            int fast = cache_del(key.data());
            int slow = plain_del(plain, key.data());
            history << "del(" << text << ")=" << slow << " ";
            ASSERT_EQ(fast, slow) << "step " << step << ": " << history.str();
        }
        // The dump shows slot choice and stale entries, which the results alone can hide. It costs
        // a pass over all slots, hence the interval; the last step is always compared.
        if (step % dump_every == 0 || step == steps - 1) {
            ASSERT_EQ(dump_cache(), plain_dump(plain)) << "step " << step << ": " << history.str();
        }
    }
}

TEST(LruMatchesPlainCache, SmallSizesEveryStep)
{
    // Four more keys than slots keeps the caches under pressure, so evictions are frequent.
    for (int size : {1, 2, 3, 8})
        compare_with_plain(size, size + 4, 20000, 1, 1000u + (unsigned)size);
}

// Past 64 and 4096 slots the free-slot bitmap grows a second and a third level.
TEST(LruMatchesPlainCache, LargerSizes)
{
    // 130 is just above 2 * 64 slots and 4100 just above 64 * 64. The larger run compares dumps
    // only every 250 steps, because each one prints 4100 lines.
    compare_with_plain(130, 160, 4000, 1, 7u);
    compare_with_plain(4100, 4400, 16000, 250, 11u);
}

// ---- many threads at once ----

struct dump_line {
    bool valid;
    std::string key;
    std::string value;
};

static std::vector<dump_line> parse_dump(const std::string &dump)
{
    std::vector<dump_line> lines;
    std::istringstream in(dump);
    std::string l;
    while (std::getline(in, l)) {
        // In "[1] (a) : (A)" sep is 6: the key starts at 5 and is 6 - 5 = 1 long, the value starts
        // at 11 and is 13 - 6 - 6 = 1 long. This relies on keys and values without the separator
        // text or a newline.
        size_t sep = l.find(") : (");
        lines.push_back({l.compare(0, 4, "[1] ") == 0, l.substr(5, sep - 5), l.substr(sep + 5, l.size() - sep - 6)});
    }
    return lines;
}

// Each value names its key, so a hit that returns another key's value, or a
// slot whose key and value come from different puts, is caught.
TEST(LruThreads, ConcurrentOperationsKeepEntriesWholeAndTheOrderIntact)
{
    // With 12 keys, sizes 1 and 3 evict all the time, while 16 slots can hold every key at once.
    for (int size : {1, 3, 16}) {
        SCOPED_TRACE(cat("size ", size));
        init_cache(size);
        const int nthreads = 8, ops = 20000, nkeys = 12;
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < nthreads; t++)
            threads.emplace_back([t, &wrong] {
                // Each thread has its own generator, since sharing one would be a data race. How
                // the threads interleave still differs from run to run.
                std::mt19937 rng((unsigned)t);
                for (int i = 0; i < ops; i++) {
                    std::string k = cat("h", rng() % nkeys);
                    field key = make_field(k);
                    unsigned roll = rng() % 10;
                    if (roll < 5) {
                        field value{};
                        // rfind from position 0 tests for a prefix. The bar ends the key, so a
                        // value of "h11" is not taken for one of "h1".
                        if (cache_get(key.data(), value.data()) && text_of(value.data()).rfind(k + "|", 0) != 0)
                            wrong++;
                    } else if (roll < 8) {
                        // Thread and step make each value distinct, for example "h3|2|17" for step
                        // 17 of thread 2.
                        cache_put(key.data(), make_field(k + "|" + std::to_string(t) + "|" + std::to_string(i)).data());
                    } else {
                        cache_del(key.data());
                    }
                }
            });
        for (std::thread &th : threads)
            th.join();
        EXPECT_EQ(wrong.load(), 0);

        std::set<std::string> keys;
        for (const dump_line &l : parse_dump(dump_cache())) {
            // Unused slots all carry the empty key, so that one may repeat. Any other key in two
            // slots means two puts of it both took a new slot.
            EXPECT_TRUE(keys.insert(l.key).second || l.key.empty()) << "key in two slots: " << l.key;
            if (l.valid) {
                EXPECT_EQ(l.value.rfind(l.key + "|", 0), 0u) << l.key << " holds " << l.value;
            }
        }
        // Fresh keys must evict every survivor through the recency order.
        std::set<std::string> fresh;
        // As many new keys as slots: with size 3, z0, z1 and z2 must fill the cache. An entry that
        // had dropped out of the order could not be evicted, and its old key would still be in the
        // dump.
        for (int i = 0; i < size; i++) {
            fresh.insert(cat("z", i));
            cache_put(make_field(cat("z", i)).data(), make_field("Z").data());
        }
        std::set<std::string> held;
        for (const dump_line &l : parse_dump(dump_cache())) {
            EXPECT_TRUE(l.valid);
            held.insert(l.key);
        }
        // Equal sets mean that no old key survived and no fresh one was evicted too early.
        EXPECT_EQ(held, fresh);
    }
}
