// The built server's refusals and fatal errors at start-up: what it prints and
// the status it ends with.
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <map>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KVMetrics.h"
#include "StorageHandler.h"

namespace {

enum obstacle {
    NONE,
    FILE0_IS_DIR, // a set file that cannot be opened
    FILE1_IS_DIR,
    PORT_BUSY,    // another socket listens on the port
    DANGLING_SETTINGS, // settings.conf a symlink to nothing
    SETTINGS_IS_DIR,   // opens, but cannot be read
};

struct startup_case {
    const char *name;
    const char *settings; // nullptr: no settings.conf; "PORT" stands for a free port
    obstacle setup;
    int nofile;          // RLIMIT_NOFILE for the server, 0 to inherit
    const char *out;     // all of stdout
    const char *err;     // nullptr: stderr stays empty; else a text it holds
    int status;          // exit status
};

const char *const good = "listening_port=PORT\ncache_size=4\nthread_pool_size=2\n";
const char *const one_worker = "listening_port=PORT\ncache_size=4\nthread_pool_size=1\n";

const startup_case startup_cases[] = {
    // Out-of-range settings: one line naming the setting, and main returns -1.
    {"cache_size_zero", "listening_port=PORT\ncache_size=0\nthread_pool_size=2\n", NONE, 0,
     "Invalid cache_size 0: allowed range is 1 to 2147483647\n", nullptr, 255},
    {"cache_size_negative", "listening_port=PORT\ncache_size=-1\nthread_pool_size=2\n", NONE, 0,
     "Invalid cache_size -1: allowed range is 1 to 2147483647\n", nullptr, 255},
    {"negative_workers", "listening_port=PORT\ncache_size=4\nthread_pool_size=-1\n", NONE, 0,
     "Invalid thread_pool_size -1: allowed range is 0 to 50\n", nullptr, 255},
    // Only a written 0 means a worker per CPU; a missing line or a value that
    // reads as 0 is refused, as before 0 had a meaning.
    {"workers_missing", "listening_port=PORT\ncache_size=4\n", NONE, 0,
     "Invalid thread_pool_size 0: missing or not a number; allowed range is 0 (one worker per CPU) to 50\n", nullptr, 255},
    {"workers_not_a_number", "listening_port=PORT\ncache_size=4\nthread_pool_size=four\n", NONE, 0,
     "Invalid thread_pool_size \"four\": missing or not a number; allowed range is 0 (one worker per CPU) to 50\n", nullptr, 255},
    {"workers_wrap_to_zero", "listening_port=PORT\ncache_size=4\nthread_pool_size=4294967296\n", NONE, 0,
     "Invalid thread_pool_size \"4294967296\": missing or not a number; allowed range is 0 (one worker per CPU) to 50\n", nullptr, 255},
    {"more_workers_than_pipes", "listening_port=PORT\ncache_size=4\nthread_pool_size=51\n", NONE, 0,
     "Invalid thread_pool_size 51: allowed range is 0 to 50\n", nullptr, 255},
    {"port_zero", "listening_port=0\ncache_size=4\nthread_pool_size=2\n", NONE, 0,
     "Invalid listening_port 0: allowed range is 1 to 65535 (taken modulo 65536)\n", nullptr, 255},
    {"port_low_bits_zero", "listening_port=131072\ncache_size=4\nthread_pool_size=2\n", NONE, 0,
     "Invalid listening_port 131072: allowed range is 1 to 65535 (taken modulo 65536)\n", nullptr, 255},
    {"port_missing", "cache_size=4\nthread_pool_size=2\n", NONE, 0,
     "Invalid listening_port 0: allowed range is 1 to 65535 (taken modulo 65536)\n", nullptr, 255},
    {"bind_loopback_two", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nbind_loopback=2\n", NONE, 0,
     "Invalid bind_loopback 2: allowed values are 0 and 1\n", nullptr, 255},
    {"bind_loopback_negative", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nbind_loopback=-1\n", NONE, 0,
     "Invalid bind_loopback -1: allowed values are 0 and 1\n", nullptr, 255},
    {"all_missing_cache_checked_first", "# nothing set\nlistening_port=PORT\n", NONE, 0,
     "Invalid cache_size 0: allowed range is 1 to 2147483647\n", nullptr, 255},
    {"sync_writes_two", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nsync_writes=2\n", NONE, 0,
     "Invalid sync_writes 2: allowed values are 0 and 1\n", nullptr, 255},
    {"journal_kib_too_small", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\njournal_kib=63\n", NONE, 0,
     "Invalid journal_kib 63: allowed range is 64 to 4194304\n", nullptr, 255},
    {"journal_kib_negative", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\njournal_kib=-1\n", NONE, 0,
     "Invalid journal_kib -1: allowed range is 64 to 4194304\n", nullptr, 255},
    // The settings this server added take a number with nothing but blanks
    // after it; every refusal shows the value as written, in quotes unless it
    // is a whole number.
    {"sync_writes_yes", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nsync_writes=yes\n", NONE, 0,
     "Invalid sync_writes \"yes\": allowed values are 0 and 1\n", nullptr, 255},
    {"sync_writes_true", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nsync_writes=true\n", NONE, 0,
     "Invalid sync_writes \"true\": allowed values are 0 and 1\n", nullptr, 255},
    {"sync_writes_one_and_more", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nsync_writes=1 # on\n", NONE,
     0, "Invalid sync_writes \"1 # on\": allowed values are 0 and 1\n", nullptr, 255},
    {"sync_writes_empty", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nsync_writes=\n", NONE, 0,
     "Invalid sync_writes \"\": allowed values are 0 and 1\n", nullptr, 255},
    {"bind_loopback_yes", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nbind_loopback=yes\n", NONE, 0,
     "Invalid bind_loopback \"yes\": allowed values are 0 and 1\n", nullptr, 255},
    {"log_requests_off", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nlog_requests=off\n", NONE, 0,
     "Invalid log_requests \"off\": allowed values are 0 and 1\n", nullptr, 255},
    {"stats_port_with_letters", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\nstats_port=9100x\n", NONE, 0,
     "Invalid stats_port \"9100x\": allowed range is 0 (off) to 65535\n", nullptr, 255},
    {"journal_kib_with_unit", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\njournal_kib=256M\n", NONE, 0,
     "Invalid journal_kib \"256M\": allowed range is 64 to 4194304\n", nullptr, 255},
    {"journal_kib_wraps", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\njournal_kib=4294967360\n", NONE, 0,
     "Invalid journal_kib \"4294967360\": allowed range is 64 to 4194304\n", nullptr, 255},
    {"journal_kib_control_byte", "listening_port=PORT\ncache_size=4\nthread_pool_size=2\njournal_kib=64\x1b[2J\n",
     NONE, 0, "Invalid journal_kib \"64\\x1b[2J\": allowed range is 64 to 4194304\n", nullptr, 255},
    {"workers_zero_and_more", "listening_port=PORT\ncache_size=4\nthread_pool_size=0x10\n", NONE, 0,
     "Invalid thread_pool_size \"0x10\": missing or not a number; allowed range is 0 (one worker per CPU) to 50\n",
     nullptr, 255},
    // The specified settings keep their atoi conversion; the refusal shows the text.
    {"port_not_a_number", "listening_port=abc\ncache_size=4\nthread_pool_size=2\n", NONE, 0,
     "Invalid listening_port \"abc\": allowed range is 1 to 65535 (taken modulo 65536)\n", nullptr, 255},
    {"cache_size_not_a_number", "listening_port=PORT\ncache_size=lots\nthread_pool_size=2\n", NONE, 0,
     "Invalid cache_size \"lots\": allowed range is 1 to 2147483647\n", nullptr, 255},
    {"cache_size_digits_then_junk_refused_by_range", "listening_port=PORT\ncache_size=-2k\nthread_pool_size=2\n", NONE,
     0, "Invalid cache_size \"-2k\": allowed range is 1 to 2147483647\n", nullptr, 255},
    // A name that is no setting is ignored, with a line on stderr naming it.
    {"unknown_names_warned", "listening_port=PORT\nsyncwrites=1\ncache-size=20\nsync_writes =1\nthread_pool_size=2\n",
     NONE, 0, "Invalid cache_size 0: allowed range is 1 to 2147483647\n",
     "settings.conf line 2: \"syncwrites\" is not a setting; ignored\n"
     "settings.conf line 3: \"cache-size\" is not a setting; ignored\n"
     "settings.conf line 4: \"sync_writes \" is not a setting; ignored\n", 255},
    {"no_settings_file", nullptr, NONE, 0, "Invalid config file!\n", nullptr, 255},
    {"settings_symlink_to_nothing", nullptr, DANGLING_SETTINGS, 0, "Invalid config file!\n", nullptr, 255},
    {"settings_is_a_directory", nullptr, SETTINGS_IS_DIR, 0, "Invalid config file!\n", nullptr, 255},
    // Fatal errors: exit status 1. One worker, so that no warning about
    // workers sharing a CPU reaches stderr when the tests run on one.
    {"set_file_0_cannot_open", one_worker, FILE0_IS_DIR, 0, "\n[Unable to Open File0.txt]\n", nullptr, 1},
    {"set_file_1_cannot_open", one_worker, FILE1_IS_DIR, 0, "\n[Unable to Open File1.txt]\n", nullptr, 1},
    {"port_busy", good, PORT_BUSY, 0, "", "ERROR on binding: Address already in use\n", 1},
    // A cache larger than the machine can hold: only the operator can mend it.
    // 2147483647 slots need over 1 TiB, refused before any allocation.
    {"cache_too_large", "listening_port=PORT\ncache_size=2147483647\nthread_pool_size=1\n", NONE, 0, "",
     "init_cache: cache_size 2147483647 needs ", 255},
    // 0-2, the worker's pipe and its epoll set use all six descriptors.
    {"no_descriptor_for_the_socket", one_worker, NONE, 6, "", "ERROR opening socket: Too many open files\n", 1},
    // 0-2 and the worker's pipe use all five: the worker cannot start.
    {"no_descriptor_for_the_epoll_set", one_worker, NONE, 5, "", "epoll_create1: Too many open files\n", 1},
};

void PrintTo(const startup_case &c, std::ostream *os)
{
    *os << c.name;
}

class ServerStartup : public ::testing::TestWithParam<startup_case> {};

TEST_P(ServerStartup, PrintsItsLineAndEndsWithItsStatus)
{
    const startup_case &c = GetParam();
    std::string dir = make_temp_dir();
    int port = free_port();
    if (c.settings != nullptr) {
        std::string text = c.settings;
        size_t at = text.find("PORT");
        if (at != std::string::npos)
            text.replace(at, 4, std::to_string(port));
        write_file(dir + "/settings.conf", text);
    }
    int blocker = -1;
    switch (c.setup) {
    case NONE:
        break;
    case FILE0_IS_DIR:
        ASSERT_EQ(mkdir((dir + "/File0.txt").c_str(), 0700), 0);
        break;
    case FILE1_IS_DIR:
        ASSERT_EQ(mkdir((dir + "/File1.txt").c_str(), 0700), 0);
        break;
    case PORT_BUSY: {
        blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(bind(blocker, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(blocker, 1), 0);
        break;
    }
    case DANGLING_SETTINGS:
        ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/settings.conf").c_str()), 0);
        break;
    case SETTINGS_IS_DIR:
        ASSERT_EQ(mkdir((dir + "/settings.conf").c_str(), 0700), 0);
        break;
    }

    server_proc s = spawn_server(dir, false, server_limits{c.nofile, 0, {}});
    ASSERT_GT(s.pid, 0);
    int status = wait_server(s, 10000);
    if (status == -1) {
        ADD_FAILURE() << "still running; stderr:\n" << read_file(s.err_path);
        stop_server(s);
    } else {
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
    EXPECT_EQ(read_file(s.out_path), c.out);
    std::string err = read_file(s.err_path);
    if (c.err == nullptr) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    if (c.status == 255) { // refused before anything was opened
        EXPECT_EQ(file_size(dir + "/File0.txt"), -1);
    }
    if (blocker >= 0)
        close(blocker);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerStartup, ::testing::ValuesIn(startup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Fatal errors after the start has started threads, with sync_writes=1 (the
// journal's commit and checkpoint threads run from the end of the storage's
// start on): each ends the server with its line and status 1, never a hang.
enum fatal_obstacle {
    BIND_BUSY,       // the port: another socket listens on it
    SET_FILE_SYNC,   // the first sync of File0.txt fails (EIO)
    LISTEN_TAKEN,    // another socket starts listening on the port after the server bound it
    STATS_PORT_HELD, // the metrics listener's port: another socket listens on it
};

struct fatal_case {
    const char *name;
    fatal_obstacle setup;
    const char *err; // a text stderr holds; "STATS" stands for the stats port
};

const fatal_case fatal_cases[] = {
    {"bind", BIND_BUSY, "ERROR on binding: Address already in use\n"},
    {"set_file_sync", SET_FILE_SYNC, "fdatasync: File0.txt: Input/output error\n"},
    {"listen_after_journal", LISTEN_TAKEN, "ERROR on listen: Address already in use\n"},
    {"stats_port_after_journal", STATS_PORT_HELD, "ERROR on binding stats_port STATS: "},
};

void PrintTo(const fatal_case &c, std::ostream *os)
{
    *os << c.name;
}

class FatalStart : public ::testing::TestWithParam<fatal_case> {};

// A socket bound to 127.0.0.1:port (0: any free one), listening unless not.
int bound_socket(int port, bool reuse, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || (listening && listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

TEST_P(FatalStart, EndsWithItsLineAndStatusOne)
{
    const fatal_case &c = GetParam();
    if (c.setup == STATS_PORT_HELD && !metrics_available())
        GTEST_SKIP() << "built without prometheus-cpp";
    std::string dir = make_temp_dir();
    int port = free_port();
    std::string settings = cat("listening_port=", port, "\ncache_size=4\nthread_pool_size=1\nbind_loopback=1\n",
                               "sync_writes=1\njournal_kib=64\n");
    std::string err = c.err;
    server_limits limits;
    int holder = -1;
    switch (c.setup) {
    case BIND_BUSY:
        holder = bound_socket(port, false, true);
        break;
    case SET_FILE_SYNC:
        write_file(dir + "/fail", "");
        limits.env = shim_env({"KV_SHIM_FAIL_FILE=" + dir + "/fail", "KV_SHIM_FAIL_NAME=File0.txt"});
        break;
    case LISTEN_TAKEN:
        // Bound beside the server's (both may, while neither listens); it
        // listens while the server syncs its set files, so the server's
        // listen finds the port taken.
        holder = bound_socket(port, true, false);
        limits.env = shim_env({"KV_SHIM_SYNC_DELAY_US=250000"});
        break;
    case STATS_PORT_HELD: {
        holder = bound_socket(0, false, true);
        int stats = port_of(holder);
        settings += cat("stats_port=", stats, "\n");
        err.replace(err.find("STATS"), 5, std::to_string(stats));
        break;
    }
    }
    if (c.setup != SET_FILE_SYNC) {
        ASSERT_GE(holder, 0);
    }
    write_file(dir + "/settings.conf", settings);
    server_proc s = spawn_server(dir, false, limits);
    ASSERT_GT(s.pid, 0);
    if (c.setup == LISTEN_TAKEN) {
        // The server's socket is made just before its bind, and its set files
        // are synced (0.5 s at least) before it listens.
        EXPECT_TRUE(wait_until([&] { return count_fds(s.pid, "socket:") >= 1; }));
        usleep(200000);
        ASSERT_EQ(listen(holder, 1), 0);
    }
    int status = wait_server(s, 10000);
    if (status == -1) {
        ADD_FAILURE() << "still running; stderr:\n" << read_file(s.err_path);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    }
    EXPECT_NE(read_file(s.err_path).find(err), std::string::npos) << read_file(s.err_path);
    EXPECT_EQ(read_file(s.out_path), "");
    stop_server(s);
    if (holder >= 0)
        close(holder);
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatalStart, ::testing::ValuesIn(fatal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every entry of dir with its content, but the logs the test's server writes.
std::map<std::string, std::string> folder_entries(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "stdout.log" && name != "stderr.log")
            entries[name] = read_file(dir + "/" + name);
    }
    if (d != nullptr)
        closedir(d);
    return entries;
}

std::string record(const std::string &key, const std::string &value)
{
    std::string r(RECORD_SIZE, '\0');
    r.replace(0, key.size(), key);
    r.replace(FIELD_SIZE, value.size(), value);
    return r;
}

// A set file or the journal locked by a running server, and a set file
// missing: the refused start creates nothing and leaves the folder as it was.
TEST(ServerStartupFolder, ARefusedStartLeavesTheFolderAsItWas)
{
    for (const char *held_name : {"File1.txt", "kv.journal"}) {
        SCOPED_TRACE(held_name);
        std::string dir = make_temp_dir();
        int port = free_port();
        write_settings(dir, port, 4, 1);
        write_file(dir + "/settings.conf", read_file(dir + "/settings.conf") + "sync_writes=1\njournal_kib=64\n");
        write_file(dir + "/File1.txt", record("a", "kept"));
        write_file(dir + "/kv.journal", "");
        int held = open((dir + "/" + held_name).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        auto before = folder_entries(dir);

        server_proc s = spawn_server(dir, false);
        int status = wait_server(s, 10000);
        if (status == -1)
            stop_server(s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_EQ(read_file(s.out_path), cat("\n[", held_name, " is in use by another server]\n"));
        EXPECT_EQ(folder_entries(dir), before);
        close(held);
        remove_tree(dir);
    }
}

// A journal that is not a plain file (here a FIFO, whose read would never
// return) refuses the start, whatever sync_writes says, and creates nothing.
TEST(ServerStartupFolder, AJournalThatIsNotAPlainFileRefusesTheStart)
{
    std::string dir = make_temp_dir();
    write_settings(dir, free_port(), 4, 1);
    ASSERT_EQ(mkfifo((dir + "/kv.journal").c_str(), 0600), 0);
    auto names = [&] { // only names: a read of the FIFO would wait for a writer
        std::vector<std::string> found;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (std::string(e->d_name) != "stdout.log" && std::string(e->d_name) != "stderr.log")
                found.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        std::sort(found.begin(), found.end());
        return found;
    };
    auto before = names();
    server_proc s = spawn_server(dir, false);
    int status = wait_server(s, 10000);
    if (status == -1)
        stop_server(s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(read_file(s.out_path), "\n[Unable to Open kv.journal]\n");
    EXPECT_EQ(names(), before);
    remove_tree(dir);
}

// kvtool compact renames its new set file over the old one's name. A server
// whose lock lands on the replaced file opens the new one instead: it serves
// what the new one holds, and its writes go where the name leads.
TEST(ServerStartupFolder, ASetFileReplacedAsItIsLockedIsOpenedAgain)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 1);
    write_file(dir + "/File0.txt", record("bb", "old"));
    write_file(dir + "/File0.txt.compact", record("bb", "compacted"));
    server_limits limits;
    limits.env = shim_env({"KV_SHIM_REPLACE_ON_LOCK=" + dir + "/File0.txt.compact"});
    server_proc s = start_server(dir, port, false, limits);
    ASSERT_GT(s.pid, 0);
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    message rep = exchange(fd, make_request(OP_GET, "bb")); // answered once the set files are open
    ASSERT_EQ(file_size(dir + "/File0.txt.compact"), -1) << "the replacement did not happen";
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(value_of(rep), "compacted");
    EXPECT_EQ(exchange(fd, make_request(OP_PUT, "dd", "new")).status, 200);
    EXPECT_EQ(read_file(dir + "/File0.txt"), record("bb", "compacted") + record("dd", "new"));
    close(fd);
    stop_server(s);
    remove_tree(dir);
}

// Started with standard descriptors closed, the server must not let its pipes
// or sockets take them: the log and perror would then write into a worker's
// hand-off pipe. It opens them on /dev/null and serves as usual.
TEST(ServerStartupDescriptors, ClosedStandardDescriptorsAreOpenedOnDevNull)
{
    struct {
        const char *name;
        int closed; // bit n: descriptor n
    } cases[] = {{"stdin and stdout", 0b011}, {"stdout and stderr", 0b110}, {"all three", 0b111}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        int port = free_port();
        write_settings(dir, port, 4, 2);
        server_limits limits;
        limits.closed_std = c.closed;
        server_proc s = start_server(dir, port, false, limits);
        ASSERT_GT(s.pid, 0);
        for (int n = 0; n <= 2; n++) {
            if (!(c.closed & (1 << n)))
                continue;
            char link[256] = {};
            ssize_t len = readlink(cat("/proc/", s.pid, "/fd/", n).c_str(), link, sizeof link - 1);
            EXPECT_EQ(std::string(link, len > 0 ? (size_t)len : 0), "/dev/null") << "descriptor " << n;
        }
        // Connections on both workers, each with logged requests.
        for (int conn = 0; conn < 3; conn++) {
            int fd = connect_port(port);
            ASSERT_GE(fd, 0);
            std::string key = cat("k", conn);
            EXPECT_EQ(exchange(fd, make_request(OP_PUT, key, "v")).status, STATUS_OK);
            message got = exchange(fd, make_request(OP_GET, key));
            EXPECT_EQ(got.status, STATUS_OK);
            EXPECT_EQ(value_of(got), "v");
            close(fd);
        }
        int status;
        EXPECT_EQ(waitpid(s.pid, &status, WNOHANG), 0) << "the server is still running";
        stop_server(s);
        remove_tree(dir);
    }
}

} // namespace
