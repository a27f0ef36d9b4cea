// The settings reader and the server's range check.
#include "KVMetrics.h"
#include "KVServer.h"
#include "KVSettings.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

// Checks that settings text becomes the right config record, and that the server's range check
// then accepts or refuses such a record. The reader tests write a settings.conf into a temporary
// directory, read it back through read_config_path or read_config_warning, and compare values,
// flags about how a value was written, and warning text. The range tests skip the file:
// make_config builds records directly and check_server_settings must answer 0 or -1. The two
// halves meet in pool_per_cpu, which the reader sets for a written 0 and without which the check
// refuses a pool size of 0.
struct settings_case {
    // Becomes the suffix of the generated test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char *name;
    const char *file;
    // Expected values after the read; 0 also stands for a setting the file never validly set.
    int port, cache, threads;
    size_t len = 0; // bytes of file when it holds zero bytes, else 0
    int sync = 0;
};

// Rows are positional, so one that expects a sync value must give len first, as 0. A '#' at the
// start of a line ends the whole file, not just that line: "cache_size=1", "# note",
// "cache_size=2" leaves 1. Numbers too big for 32 bits wrap: 99999999999 less 23 times 4294967296
// is 1215752191.
const settings_case settings_cases[] = {
    {"all_three", "cache_size=5\nthread_pool_size=4\nlistening_port=8080\n", 8080, 5, 4},
    {"hash_first_line_ends_file", "#cache_size=5\ncache_size=6\n", 0, 0, 0},
    {"hash_line_ends_file", "cache_size=1\n# note\ncache_size=2\n", 0, 1, 0},
    {"hash_only_at_line_start", "cache_size=1#2\n", 0, 1, 0},
    {"digits_then_junk", "cache_size=12abc\n", 0, 12, 0},
    {"no_digits", "cache_size=abc\n", 0, 0, 0},
    {"negative", "cache_size=-3\n", 0, -3, 0},
    {"plus_sign_and_space", "cache_size= +7\n", 0, 7, 0},
    {"value_ends_at_next_equals", "cache_size=12=34\n", 0, 12, 0},
    {"runs_of_equals", "cache_size===9\n", 0, 9, 0},
    {"leading_equals_skipped", "==thread_pool_size=3\n", 0, 0, 3},
    {"space_before_equals_not_a_name", "cache_size = 5\n", 0, 0, 0},
    {"leading_space_not_a_name", " cache_size=5\n", 0, 0, 0},
    {"names_are_case_sensitive", "Cache_size=5\nCACHE_SIZE=6\n", 0, 0, 0},
    {"unknown_names_ignored", "port=1\ncache=2\n\n===\nthread_pool_size\n", 0, 0, 0},
    {"later_line_overrides", "cache_size=1\ncache_size=2\n", 0, 2, 0},
    {"empty_value_with_newline_is_zero", "cache_size=7\ncache_size=\n", 0, 0, 0},
    {"name_alone_on_last_line_ignored", "cache_size=7\ncache_size", 0, 7, 0},
    {"name_and_equals_on_last_line_ignored", "cache_size=7\ncache_size=", 0, 7, 0},
    {"last_line_without_newline", "listening_port=99", 99, 0, 0},
    {"crlf_line_end", "cache_size=5\r\n", 0, 5, 0},
    {"empty_file", "", 0, 0, 0},
    {"zero_byte_ends_the_number", "cache_size=5\0" "9\n", 0, 5, 0, 15},
    {"zero_byte_inside_a_name", "cache\0_size=5\nthread_pool_size=2\n", 0, 0, 2, 33},
    {"binary_line_ignored", "\xff\xfe=\x01\x80\ncache_size=3\n", 0, 3, 0},
    {"huge_number_wraps_as_strtol_gives", "cache_size=99999999999\n", 0, (int32_t)99999999999L, 0},
    {"sync_writes", "sync_writes=1\nthread_pool_size=2\n", 0, 0, 2, 0, 1},
    {"sync_writes_any_number", "sync_writes=7\n", 0, 0, 0, 0, 7},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const settings_case &c, std::ostream *os)
{
    *os << c.name;
}

// Settings not named here stay zero, whatever members the record gains.
config make_config(int port, int cache, int threads, int sync = 0, int bind = 0, int log = 1, int journal_kib = 0)
{
    // The braces zero every member, so a member added to config later starts at 0 here and not at
    // a random value.
    config s{};
    s.log_requests = log;
    s.journal_kib = journal_kib;
    s.listening_port = port;
    s.cache_size = cache;
    s.thread_pool_size = threads;
    // The range check needs this flag to accept a zero pool size, so a test for a zero that was
    // not written must clear it afterwards.
    s.pool_per_cpu = threads == 0; // as a file that says 0
    s.sync_writes = sync;
    s.bind_loopback = bind;
    return s;
}

// The fixture holds no state of its own; it only carries the row, and each row runs as a separate
// test with its own directory.
class SettingsFile : public ::testing::TestWithParam<settings_case> {};

TEST_P(SettingsFile, ParsesAsTheLineRulesSay)
{
    const settings_case &c = GetParam();
    std::string dir = make_temp_dir();
    // A string built from the pointer alone stops at the first zero byte: the row "cache_size=5\0"
    // "9\n" would write 12 bytes, not its 15, and the bytes after the zero would go untested.
    write_file(dir + "/settings.conf", c.len ? std::string(c.file, c.len) : std::string(c.file));
    config s;
    // An int the reader forgets to set would read as 0x55555555, which no row expects.
    memset(&s, 0x55, sizeof s); // anything not set must come out zero
    // EXPECT and not ASSERT, so that a failed read still reaches remove_tree below.
    EXPECT_EQ(read_config_path((dir + "/settings.conf").c_str(), &s), 0);
    EXPECT_EQ(s.listening_port, c.port);
    EXPECT_EQ(s.cache_size, c.cache);
    EXPECT_EQ(s.thread_pool_size, c.threads);
    EXPECT_EQ(s.sync_writes, c.sync);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFile, ::testing::ValuesIn(settings_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Settings, BindLoopbackAndJournalSizeAreReadAndAbsentReadsAsZero)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/settings.conf";
    // The reader stores numbers without judging them: bind_loopback=7 comes out as 7 here, while
    // the range check refuses anything but 0 and 1.
    struct {
        const char *file;
        int bind, journal_kib;
    } cases[] = {{"bind_loopback=1\n", 1, 0},
                 {"bind_loopback=7\n", 7, 0},
                 {"cache_size=2\n", 0, 0},
                 {"journal_kib=1024\nbind_loopback=1\n", 1, 1024}};
    for (const auto &c : cases) {
        // Every row reuses one path, so the new text must fully replace the old: the
        // "cache_size=2" row expects bind_loopback 0 right after a row that wrote 7.
        write_file(path, c.file);
        config s;
        memset(&s, 0x55, sizeof s);
        EXPECT_EQ(read_config_path(path.c_str(), &s), 0);
        EXPECT_EQ(s.bind_loopback, c.bind) << c.file;
        EXPECT_EQ(s.journal_kib, c.journal_kib) << c.file;
    }
    remove_tree(dir);
}

TEST(Settings, LogRequestsIsReadAndAbsentReadsAsOne)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/settings.conf";
    // The default of 1 gives way only to a line that has a value. "log_requests=" with its newline
    // is an empty value and reads as 0, while "log_requests" with no '=' sets nothing and leaves
    // 1.
    struct {
        const char *file;
        int log;
    } cases[] = {{"log_requests=0\n", 0}, {"log_requests=1\n", 1}, {"log_requests=5\n", 5},
                 {"cache_size=2\n", 1}, {"log_requests=\n", 0}, {"log_requests", 1}};
    for (const auto &c : cases) {
        write_file(path, c.file);
        config s;
        memset(&s, 0x55, sizeof s);
        EXPECT_EQ(read_config_path(path.c_str(), &s), 0);
        EXPECT_EQ(s.log_requests, c.log) << c.file;
        // No row names stats_port, so this checks that its default replaces the 0x55 fill.
        EXPECT_EQ(s.stats_port, 0) << c.file;
    }
    remove_tree(dir);
}

// A path setting's value runs to the end of its line, trailing blanks and CR
// dropped; a value with another '=' is kept cut there and marked, a value too
// long to keep is marked and kept empty; the client's names are settings too.
TEST(Settings, PathsRunToTheEndOfTheLine)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/settings.conf";
    // One character longer than SETTING_PATH_SIZE, so it cannot be kept whole; the row expects an
    // empty path and the too_long mark, not a shortened path that might name another file.
    std::string long_path = "/" + std::string(SETTING_PATH_SIZE, 'p');
    // Blanks are dropped at the end only: " /ca.pem" keeps its leading space. An '=' cuts the
    // value even when nothing follows it, so "/ca.pem=" gives "/ca.pem" with cut set to 1.
    struct {
        std::string file;
        int which;
        std::string path;
        int cut, too_long;
    } cases[] = {
        {"tls_cert_file=/etc/kv/server.pem\n", SETTING_TLS_CERT_FILE, "/etc/kv/server.pem", 0, 0},
        {"tls_key_file=/a b/k.pem \t\r\n", SETTING_TLS_KEY_FILE, "/a b/k.pem", 0, 0},
        {"tls_ca_file= /ca.pem", SETTING_TLS_CA_FILE, " /ca.pem", 0, 0},
        {"tls_ca_file=/a=b.pem\n", SETTING_TLS_CA_FILE, "/a", 1, 0},
        {"tls_ca_file=/ca.pem=\n", SETTING_TLS_CA_FILE, "/ca.pem", 1, 0},
        {"cache_size=1\n", SETTING_TLS_CA_FILE, "", 0, 0},
        {"tls_cert_file=" + long_path + "\n", SETTING_TLS_CERT_FILE, "", 0, 1},
        {"client_cert_file=/c.pem\n", SETTING_CLIENT_CERT_FILE, "/c.pem", 0, 0},
        {"tls_server_name=kv.example.org\r\n", SETTING_TLS_SERVER_NAME, "kv.example.org", 0, 0},
    };
    for (const auto &c : cases) {
        write_file(path, c.file);
        config s;
        memset(&s, 0x55, sizeof s);
        ASSERT_EQ(read_config_warning(path.c_str(), &s, stderr), 0);
        EXPECT_EQ(std::string(setting_path(&s, c.which)), c.path) << c.file;
        // path_cut and path_long have entries for the path settings alone, so the index is counted
        // from SETTING_FIRST_PATH; written and whole_number take the setting's number directly.
        EXPECT_EQ(s.path_cut[c.which - SETTING_FIRST_PATH], c.cut) << c.file;
        EXPECT_EQ(s.path_long[c.which - SETTING_FIRST_PATH], c.too_long) << c.file;
        // None of the rows names these three settings, so the checks pin their defaults: 1, 1 and
        // 0.
        EXPECT_EQ(s.tls_auth_clients, 1) << c.file;
        EXPECT_EQ(s.tls_ktls, 1) << c.file;
        EXPECT_EQ(s.tls_port, 0) << c.file;
    }
    remove_tree(dir);
}

// Only a 0 written as a number asks for a worker per CPU; the last line counts.
TEST(Settings, PoolPerCpuOnlyForAWrittenZero)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/settings.conf";
    // Several rows give the number 0 without asking for a worker per CPU. "four" has no digits,
    // and 4294967296 is 2 to the 32nd, which wraps to 0 in 32 bits; the flag must come from the
    // text, not from the converted number. "0x10" and "0.5" start with a 0 but have more behind
    // it, while trailing blanks and CR do no harm.
    struct {
        const char *file;
        int per_cpu;
    } cases[] = {{"thread_pool_size=0\n", 1},           {"thread_pool_size=00", 1},
                 {"cache_size=2\n", 0},                 {"thread_pool_size=four\n", 0},
                 {"thread_pool_size=\n", 0},            {"thread_pool_size=4294967296\n", 0},
                 {"thread_pool_size=0\nthread_pool_size=x\n", 0}, {"thread_pool_size=3\n", 0},
                 {"thread_pool_size=0x10\n", 0},        {"thread_pool_size=0.5\n", 0},
                 {"thread_pool_size=0 \r\n", 1}};
    for (const auto &c : cases) {
        write_file(path, c.file);
        config s;
        memset(&s, 0x55, sizeof s);
        EXPECT_EQ(read_config_path(path.c_str(), &s), 0);
        EXPECT_EQ(s.pool_per_cpu, c.per_cpu) << c.file;
    }
    remove_tree(dir);
}

// What a refusal line shows of each value, and whether it counts as a number
// (the settings this server added take nothing else).
TEST(Settings, EachValueIsKeptAsWrittenAndShownSo)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/settings.conf";
    std::string long_value(100, '7');
    // written says whether a line gave the setting a value; whole says whether that entire value,
    // blanks aside, is a number that fits an int. So 2147483647 is whole and 2147483648 is not.
    // Whole numbers are shown bare with their sign, as in +80; other values are shown in quotes
    // with unprintable bytes as \x escapes, and an absent setting shows its default.
    struct {
        std::string file;
        int which;
        int written, whole;
        const char *shown;
    } cases[] = {
        {"sync_writes=1\n", SETTING_SYNC_WRITES, 1, 1, "1"},
        {"sync_writes=1 \t\r\n", SETTING_SYNC_WRITES, 1, 1, "1"},
        {"sync_writes= 1\n", SETTING_SYNC_WRITES, 1, 1, "1"},
        {"sync_writes=yes\n", SETTING_SYNC_WRITES, 1, 0, "\"yes\""},
        {"sync_writes=\n", SETTING_SYNC_WRITES, 1, 0, "\"\""},
        {"sync_writes=1x\n", SETTING_SYNC_WRITES, 1, 0, "\"1x\""},
        {"sync_writes=1.0\n", SETTING_SYNC_WRITES, 1, 0, "\"1.0\""},
        {"sync_writes=1=2\n", SETTING_SYNC_WRITES, 1, 1, "1"}, // the value ends at the next '='
        {"cache_size=4\n", SETTING_SYNC_WRITES, 0, 0, "0"},   // no line: the default
        {"cache_size=4\n", SETTING_LOG_REQUESTS, 0, 0, "1"},
        {"stats_port=9100x\n", SETTING_STATS_PORT, 1, 0, "\"9100x\""},
        {"journal_kib=2147483647\n", SETTING_JOURNAL_KIB, 1, 1, "2147483647"},
        {"journal_kib=2147483648\n", SETTING_JOURNAL_KIB, 1, 0, "\"2147483648\""},
        {"journal_kib=-2147483649\n", SETTING_JOURNAL_KIB, 1, 0, "\"-2147483649\""},
        {"journal_kib=99999999999999999999\n", SETTING_JOURNAL_KIB, 1, 0, "\"99999999999999999999\""},
        {"bind_loopback=1\x7f\x01\n", SETTING_BIND_LOOPBACK, 1, 0, "\"1\\x7f\\x01\""},
        {std::string("sync_writes=1\0 x\n", 17), SETTING_SYNC_WRITES, 1, 0, "\"1\""}, // a zero byte is no blank
        {"listening_port=+80\n", SETTING_LISTENING_PORT, 1, 1, "+80"},
        {"listening_port=abc\n", SETTING_LISTENING_PORT, 1, 0, "\"abc\""},
        {"listening_port=80\nlistening_port=x\n", SETTING_LISTENING_PORT, 1, 0, "\"x\""}, // the last line counts
        {"listening_port=x\nlistening_port=80\n", SETTING_LISTENING_PORT, 1, 1, "80"},
        {"cache_size=" + long_value + "\n", SETTING_CACHE_SIZE, 1, 0,
         "\"777777777777777777777777777777777777777777777777777777777777...\""},
    };
    for (const auto &c : cases) {
        write_file(path, c.file);
        config s;
        // The fill also covers the flags and kept text, so a stale flag for a setting with no line
        // shows up in the rows that expect written to be 0.
        memset(&s, 0x55, sizeof s);
        ASSERT_EQ(read_config_path(path.c_str(), &s), 0);
        EXPECT_EQ(s.written[c.which], c.written) << c.file;
        EXPECT_EQ(s.whole_number[c.which], c.whole) << c.file;
        char shown[SETTING_SHOWN_SIZE];
        setting_shown(&s, c.which, shown);
        EXPECT_STREQ(shown, c.shown) << c.file;
    }
    remove_tree(dir);
}

// Lines that set nothing are named on the warning stream, once each; blank
// lines, '=' runs, the '#' line and what follows it are not.
TEST(Settings, EachIgnoredLineIsWarnedOnce)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/settings.conf";
    // A '#' line stops the warnings too: in "a=1", "#", "b=2" only a is named. The long name keeps
    // SETTING_TEXT_SIZE - 4 characters, which with three dots and the terminating zero makes
    // exactly SETTING_TEXT_SIZE.
    struct {
        std::string file;
        std::string warnings; // "F" stands for the file's path
    } cases[] = {
        {"cache_size=4\nsync_writes=1\n", ""},
        {"\n \t\n===\n\r\n", ""},
        {"syncwrites=1\n", "F line 1: \"syncwrites\" is not a setting; ignored\n"},
        {"cache_size=1\ncache-size=20\n", "F line 2: \"cache-size\" is not a setting; ignored\n"},
        {"sync_writes =1\n", "F line 1: \"sync_writes \" is not a setting; ignored\n"},
        {" sync_writes=1\n", "F line 1: \" sync_writes\" is not a setting; ignored\n"},
        {"Sync_Writes=1\r\n", "F line 1: \"Sync_Writes\" is not a setting; ignored\n"},
        {"sync_writes\n", "F line 1: \"sync_writes\" has no value; ignored\n"},
        {"cache_size=4\ncache_size=", "F line 2: \"cache_size\" has no value; ignored\n"},
        {"hello world\n", "F line 1: \"hello world\" is not a setting; ignored\n"},
        {std::string("cache\0_size=5\n", 14), "F line 1: \"cache\\x00_size\" is not a setting; ignored\n"},
        {"a=1\n#\nb=2\n", "F line 1: \"a\" is not a setting; ignored\n"},
        {"a=1\nb=2\n", "F line 1: \"a\" is not a setting; ignored\nF line 2: \"b\" is not a setting; ignored\n"},
        // A name of any length is named as a value is shown: cut, ending in "..."
        {std::string(100000, 'x') + "=1\n", "F line 1: \"" + std::string(SETTING_TEXT_SIZE - 4, 'x') +
                                                  "...\" is not a setting; ignored\n"},
    };
    for (const auto &c : cases) {
        write_file(path, c.file);
        char *text = nullptr;
        size_t len = 0;
        // Collects the warnings in memory. text and len are only valid after a flush or close, so
        // the stream is closed before they are read, and the buffer is then freed here.
        FILE *warnings = open_memstream(&text, &len);
        ASSERT_NE(warnings, nullptr);
        config s;
        EXPECT_EQ(read_config_warning(path.c_str(), &s, warnings), 0);
        fclose(warnings);
        std::string expected = c.warnings;
        // Searching for "F line" and not just "F" leaves capitals in the directory name alone. The
        // loop ends because the inserted path ends in a small f, so a replaced spot never matches
        // again; the row with two warnings takes two rounds.
        for (size_t at; (at = expected.find("F line")) != std::string::npos;)
            expected.replace(at, 1, path);
        EXPECT_EQ(std::string(text, len), expected) << c.file;
        free(text);
        config quiet;
        EXPECT_EQ(read_config_path(path.c_str(), &quiet), 0); // the same record, without a word
        // This compares every byte, including padding and the unused tails of text fields, and
        // neither record was initialised. It therefore holds only if the reader fills the whole
        // record, not just the fields it knows.
        EXPECT_EQ(memcmp(&quiet, &s, sizeof s), 0) << c.file;
    }
    remove_tree(dir);
}

TEST(Settings, MissingFileReturnsMinusOneAndLeavesRecord)
{
    // Distinct nonzero values, so a record that was cleared or partly filled before the open
    // failed would be noticed.
    config s = make_config(1, 2, 3, 1);
    EXPECT_EQ(read_config_path("/nonexistent/settings.conf", &s), -1);
    EXPECT_EQ(s.listening_port, 1);
    EXPECT_EQ(s.cache_size, 2);
    EXPECT_EQ(s.thread_pool_size, 3);
}

TEST(Settings, UnreadableFileReturnsMinusOne)
{
    // On Linux a directory can be opened for reading, but the read itself fails. The reader must
    // report that and not take it for an empty file, which is valid and returns 0.
    std::string dir = make_temp_dir();
    config s{};
    EXPECT_EQ(read_config_path(dir.c_str(), &s), -1); // opens, but reading a directory fails
    remove_tree(dir);
}

TEST(Settings, ServerRangeCheck)
{
    // The arguments are port, cache, threads, sync, bind, log and journal size. Port 65616 modulo
    // 65536 is 80 and passes, while 65536 becomes 0 and is refused. The limits are tested from
    // both sides: 50 threads pass and 51 fail; journal sizes 64 and 4194304 pass, 63 and 4194305
    // fail, and 0 stands for the default.
    struct {
        config s;
        int result;
    } cases[] = {
        {make_config(8080, 1, 1), 0},
        {make_config(8080, 1000, 50), 0},
        {make_config(65536 + 80, 1, 1), 0}, // port taken modulo 65536
        {make_config(8080, 0, 4), -1},
        {make_config(8080, -1, 4), -1},
        {make_config(8080, 1, 0), 0}, // one worker per CPU
        {[] { config c = make_config(8080, 1, 0); c.pool_per_cpu = 0; return c; }(), -1}, // 0 not written
        {make_config(8080, 1, -1), -1},
        {make_config(8080, 1, 51), -1},
        {make_config(0, 1, 1), -1},
        {make_config(65536, 1, 1), -1},
        {make_config(8080, 1, 1, 1), 0},
        {make_config(8080, 1, 1, 2), -1},
        {make_config(8080, 1, 1, -1), -1},
        {make_config(8080, 1, 1, 0, 1), 0},
        {make_config(8080, 1, 1, 0, 2), -1},
        {make_config(8080, 1, 1, 0, -1), -1},
        {make_config(8080, 1, 1, 0, 0, 0), 0},
        {make_config(8080, 1, 1, 0, 0, 2), -1},
        {make_config(8080, 1, 1, 0, 0, -1), -1},
        {make_config(8080, 1, 1, 1, 0, 1, 0), 0}, // the default size
        {make_config(8080, 1, 1, 1, 0, 1, 64), 0},
        {make_config(8080, 1, 1, 1, 0, 1, 4194304), 0},
        {make_config(8080, 1, 1, 1, 0, 1, 63), -1},
        {make_config(8080, 1, 1, 0, 0, 1, 4194305), -1},
        {make_config(8080, 1, 1, 0, 0, 1, -64), -1},
    };
    // The rows have no names, so a failure prints the settings instead. pool_per_cpu is not among
    // them: the two rows with 0 threads print alike and differ only in the expected result.
    for (const auto &c : cases)
        EXPECT_EQ(check_server_settings(&c.s), c.result) << c.s.listening_port << " " << c.s.cache_size << " "
                                                         << c.s.thread_pool_size << " " << c.s.sync_writes << " "
                                                         << c.s.bind_loopback << " " << c.s.log_requests << " "
                                                         << c.s.journal_kib;
}

TEST(Settings, StatsPortRangeCheck)
{
    int built = metrics_available() ? 0 : -1; // without metrics only 0 is allowed
    // Unlike the listening port, this one is not taken modulo 65536, so 65536 is refused outright.
    // In a build without metrics the valid ports 1, 9100 and 65535 are refused as well.
    struct {
        int stats_port;
        int result;
    } cases[] = {{0, 0}, {1, built}, {9100, built}, {65535, built}, {-1, -1}, {65536, -1}, {8080, -1}};
    for (const auto &c : cases) {
        // The listening port matters here: the 8080 row is refused because both ports would be the
        // same, so the two numbers must change together.
        config s = make_config(8080, 1, 1);
        s.stats_port = c.stats_port;
        EXPECT_EQ(check_server_settings(&s), c.result) << c.stats_port;
    }
}

} // namespace
