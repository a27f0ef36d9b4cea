// Bad input at the server's two doors: every operation code with fields of
// arbitrary bytes on the wire, and set files left holding garbage records.
// Each gets the reply the record rules give; the server neither crashes nor loses data.
#include "StorageHandler.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/wait.h>
#include <vector>

namespace {

using bytes = std::string;

// Random bytes, none of them zero: a field filled with them has no terminator.
bytes nonzero_bytes(std::mt19937 &rng, size_t n)
{
    bytes b(n, '\0');
    for (char &c : b)
        c = (char)(1 + rng() % 255);
    return b;
}

bytes record_of(const bytes &key, const bytes &value)
{
    bytes r(RECORD_SIZE, '\0');
    memcpy(r.data(), key.data(), std::min(key.size(), (size_t)FIELD_SIZE));
    memcpy(r.data() + FIELD_SIZE, value.data(), std::min(value.size(), (size_t)FIELD_SIZE));
    return r;
}

bool running(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

struct BadInput : ::testing::Test {
    std::string dir;
    int port = 0;
    server_proc srv;
    int fd = -1;

    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        stop_server(srv);
        remove_tree(dir);
    }
    void start()
    {
        port = free_port();
        write_settings(dir, port, 4, 1);
        srv = start_server(dir, port);
        ASSERT_GT(srv.pid, 0);
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
    }
    bytes set_file(int i) { return read_file(dir + "/File" + std::to_string(i) + ".txt"); }
};

// All 256 codes in byte 0, each with key and value fields of random bytes
// and no terminator. GET, DEL and PUT act on the whole 256-byte key; every
// other code is echoed byte for byte and touches nothing.
TEST_F(BadInput, EveryOperationCodeWithUnterminatedFields)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(exchange(fd, make_request(OP_PUT, "sentinel", "kept")).status, 200);
    std::mt19937 rng(256);
    int echoed = 0;
    for (int op = 0; op < 256; op++) {
        SCOPED_TRACE(cat("op ", op));
        message req;
        req.status = (unsigned char)op;
        set_field(req.key, nonzero_bytes(rng, FIELD_SIZE));
        set_field(req.value, nonzero_bytes(rng, FIELD_SIZE));
        message rep = exchange(fd, req);
        ASSERT_TRUE(running(srv.pid)) << read_file(srv.err_path);
        EXPECT_EQ(memcmp(rep.key, req.key, FIELD_SIZE), 0) << "the key field comes back as sent";
        if (op == OP_GET || op == OP_DEL) {
            EXPECT_EQ(rep.status, 240); // nobody stored this key
            EXPECT_EQ(memcmp(rep.value, req.value, FIELD_SIZE), 0);
        } else if (op == OP_PUT) {
            EXPECT_EQ(rep.status, 200);
            message get = req;
            get.status = OP_GET;
            memset(get.value, 0, FIELD_SIZE);
            message found = exchange(fd, get);
            EXPECT_EQ(found.status, 200);
            EXPECT_EQ(memcmp(found.value, req.value, FIELD_SIZE), 0) << "all 256 value bytes are stored";
            message del = get;
            del.status = OP_DEL;
            EXPECT_EQ(exchange(fd, del).status, 200);
            EXPECT_EQ(exchange(fd, get).status, 240);
        } else {
            EXPECT_EQ(memcmp(&rep, &req, sizeof req), 0) << "not echoed byte for byte";
            message get = req;
            get.status = OP_GET;
            EXPECT_EQ(exchange(fd, get).status, 240) << "an unknown code stored something";
            echoed++;
        }
    }
    EXPECT_EQ(echoed, 253);
    message rep = exchange(fd, make_request(OP_GET, "sentinel"));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "kept");
    // One PUT made one record, then its deletion zeroed it; nothing else was written.
    EXPECT_EQ(set_file(0).size() + set_file(1).size(), 2u * RECORD_SIZE);
}

// Bytes after an empty key's terminator are not part of the key: sent with
// or without them it is one key, in one record of set 0, through the cache
// and after a restart alike.
TEST_F(BadInput, EmptyKeyWithBytesAfterItsTerminatorIsThePlainEmptyKey)
{
    ASSERT_NO_FATAL_FAILURE(start());
    message plain = make_request(OP_PUT, "", "plain");
    message junk = make_request(OP_PUT, "", "junk");
    junk.key[1] = 'q'; // odd: as a raw byte it would pick set 1
    junk.key[200] = 'z';
    auto as = [](message m, int op) {
        m.status = (unsigned char)op;
        if (op != OP_PUT)
            memset(m.value, 0, FIELD_SIZE);
        return m;
    };
    auto get = [&](const message &m) {
        message rep = exchange(fd, as(m, OP_GET));
        return rep.status == 200 ? value_of(rep) : cat("(", rep.status, ")");
    };
    ASSERT_EQ(exchange(fd, junk).status, 200);
    EXPECT_EQ(get(plain), "junk");
    ASSERT_EQ(exchange(fd, plain).status, 200);
    EXPECT_EQ(get(junk), "plain");
    EXPECT_EQ(exchange(fd, as(junk, OP_DEL)).status, 200);
    EXPECT_EQ(get(plain), ""); // the zeroed record stays and reads as the empty key
    ASSERT_EQ(exchange(fd, junk).status, 200);
    EXPECT_EQ(set_file(0).size(), (size_t)RECORD_SIZE);
    EXPECT_EQ(set_file(1).size(), 0u);

    close(fd);
    stop_server(srv);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(get(plain), "junk");
    EXPECT_EQ(get(junk), "junk");
}

// Set files from elsewhere holding records the server never writes. The
// server starts on them, answers by the record rules, rewrites only the
// records a request names and keeps appending whole records.
struct garbage_case {
    const char *name;
    std::vector<bytes> set0;         // records (or a torn tail) of File0.txt
    struct step {
        int op;
        bytes key, value;
        int status;
        const char *reply_value; // nullptr: not checked
    };
    std::vector<step> steps;
    long set0_size_after; // bytes
};

void PrintTo(const garbage_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<garbage_case> garbage_cases()
{
    std::mt19937 rng(512);
    bytes noise_a = nonzero_bytes(rng, RECORD_SIZE), noise_b = nonzero_bytes(rng, RECORD_SIZE);
    // 'b' + odd byte goes to set 1; to keep each noise record findable in
    // set 0, make its first two bytes both even.
    noise_a[0] = 'b', noise_a[1] = 'd', noise_b[0] = 'f', noise_b[1] = 'h';
    bytes full_ff(RECORD_SIZE, '\xff');
    return {
        {"random_bytes_in_whole_records",
         {noise_a, record_of("b", "good"), noise_b},
         {{OP_GET, "b", "", 200, "good"},
          {OP_GET, noise_a.substr(0, FIELD_SIZE), "", 200, nullptr},
          {OP_GET, noise_b.substr(0, 100), "", 240, nullptr},
          {OP_PUT, "bb", "new", 200, nullptr},
          {OP_GET, "bb", "", 200, "new"}},
         4 * RECORD_SIZE},
        {"all_bytes_ff",
         {full_ff},
         {{OP_GET, full_ff.substr(0, FIELD_SIZE), "", 200, nullptr}, {OP_PUT, "b", "v", 200, nullptr}},
         2 * RECORD_SIZE},
        {"zero_length_key_with_a_value",
         {record_of("", "ghost"), record_of("b", "good")},
         {{OP_GET, "", "", 200, "ghost"}, // an empty key matches the first record with an empty key
          {OP_PUT, "", "x", 200, nullptr},
          {OP_GET, "", "", 200, "x"},
          {OP_DEL, "", "", 200, nullptr},
          {OP_GET, "", "", 200, ""}, // the zeroed record stays and still has an empty key
          {OP_GET, "b", "", 200, "good"}},
         2 * RECORD_SIZE},
        {"key_with_bytes_after_its_terminator",
         {record_of(bytes("b\0junk", 6), bytes("good\0tail", 9))},
         {{OP_GET, "b", "", 200, "good"}, {OP_GET, bytes("b\0junk", 6), "", 200, "good"}, {OP_GET, "bj", "", 240, nullptr}},
         RECORD_SIZE},
        {"two_records_for_one_key",
         {record_of("b", "first"), record_of("b", "second")},
         {{OP_GET, "b", "", 200, "first"}, {OP_PUT, "b", "third", 200, nullptr}, {OP_GET, "b", "", 200, "third"}},
         2 * RECORD_SIZE},
        {"key_in_the_other_sets_file",
         {record_of("a", "misplaced")}, // 'a' belongs to set 1
         {{OP_GET, "a", "", 240, nullptr}, {OP_PUT, "a", "right", 200, nullptr}, {OP_GET, "a", "", 200, "right"}},
         RECORD_SIZE},
        {"torn_garbage_tail",
         {record_of("b", "good"), bytes(300, '\x7f')},
         {{OP_GET, "b", "", 200, "good"}, {OP_GET, bytes(255, '\x7f'), "", 240, nullptr}, {OP_PUT, "bb", "v", 200, nullptr}},
         2 * RECORD_SIZE},
    };
}

struct GarbageSetFile : BadInput, ::testing::WithParamInterface<garbage_case> {};

TEST_P(GarbageSetFile, IsServedByTheRecordRules)
{
    const garbage_case &c = GetParam();
    bytes before;
    for (const bytes &r : c.set0)
        before += r;
    write_file(dir + "/File0.txt", before);
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<bool> named(before.size() / RECORD_SIZE, false);
    for (const garbage_case::step &s : c.steps) {
        SCOPED_TRACE(std::to_string(s.op) + " '" + s.key.substr(0, 16) + "'");
        message req;
        req.status = (unsigned char)s.op;
        set_field(req.key, s.key);
        set_field(req.value, s.value);
        message rep = exchange(fd, req);
        ASSERT_TRUE(running(srv.pid)) << read_file(srv.err_path);
        EXPECT_EQ(rep.status, s.status);
        if (s.reply_value) {
            EXPECT_EQ(value_of(rep), s.reply_value);
        }
        if (s.op == OP_GET && s.status == 200 && s.reply_value == nullptr) {
            // Found garbage comes back as its stored value field, byte for byte.
            size_t at = before.find(bytes(req.key, (size_t)field_len(req.key)));
            ASSERT_NE(at, bytes::npos);
            EXPECT_EQ(memcmp(rep.value, before.data() + at / RECORD_SIZE * RECORD_SIZE + FIELD_SIZE, FIELD_SIZE), 0);
        }
        if (s.op != OP_GET && set_of(req.key) == 0) {
            for (size_t r = 0; r < named.size(); r++)
                if (field_equal(before.data() + r * RECORD_SIZE, req.key)) {
                    named[r] = true;
                    break;
                }
        }
    }
    bytes after = set_file(0);
    EXPECT_EQ((long)after.size(), c.set0_size_after);
    for (size_t r = 0; r < named.size(); r++)
        if (!named[r]) {
            EXPECT_EQ(after.compare(r * RECORD_SIZE, RECORD_SIZE, before, r * RECORD_SIZE, RECORD_SIZE), 0)
                << "record " << r << " was changed though no request named it";
        }
    EXPECT_EQ(set_file(1).size() % RECORD_SIZE, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GarbageSetFile, ::testing::ValuesIn(garbage_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
