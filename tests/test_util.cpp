/*
 * Runs a server binary as a child process and lets a test drive and observe it from outside. A
 * folder and its settings file come first; start_server then forks through spawn_server and probes
 * with connect_port until a connection succeeds. Requests travel as fixed-size records over that
 * loopback port, while /proc, the output files and the wait status show what the process does.
 * server_proc carries the state between calls: whoever reaps the child sets pid to -1, and
 * stop_server also closes the stdout pipe. Waits are bounded by steady-clock deadlines, so a
 * change of the system time does not stretch them.
 */
#include "test_util.h"

#include "KVClientLibrary.h"
#include "SetFileTool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters inside this same
    // string, which is why tmpl is what gets returned.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
    char *made = mkdtemp(tmpl.data());
    if (made == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    return tmpl;
}

void remove_tree(const std::string &dir)
{
    std::error_code ignored;
    // Names of five characters or fewer are refused, so an empty string, "/" or "/tmp" can never
    // be deleted as a whole. The error_code overload keeps a failed clean-up from throwing.
    if (dir.size() > 5)
        std::filesystem::remove_all(dir, ignored);
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// Reads to the end of the stream instead of asking for a size first, because /proc files report
// size 0. A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

long file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return (long)st.st_size;
}

int free_port()
{
    // Binding to port 0 makes the kernel choose a port, and getsockname reads the choice back into
    // a. The socket is closed before returning so that the server can bind the same number.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

void write_settings(const std::string &dir, int port, int cache_size, int threads)
{
    write_file(dir + "/settings.conf", cat("listening_port=", port, "\ncache_size=", cache_size,
                                           "\nthread_pool_size=", threads, "\n"));
}

server_proc spawn_server(const std::string &dir, bool pipe_stdout, const server_limits &limits)
{
    server_proc s;
    s.dir = dir;
    s.err_path = dir + "/stderr.log";
    s.out_path = pipe_stdout ? "" : dir + "/stdout.log";
    int p[2] = {-1, -1};
    // With no pipe there is no fork either: the result keeps pid -1 and out_fd -1.
    if (pipe_stdout && pipe(p) != 0)
        return s;
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> env_text;
    // Tells whether limits.env overrides an inherited variable. The comparison includes the '=',
    // so "FOO=1" compares four characters and replaces FOO but not FOOBAR. Entries must therefore
    // contain an '='.
    auto replaced = [&](const char *entry) {
        for (const std::string &e : limits.env) {
            size_t eq = e.find('=');
            if (strncmp(entry, e.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    for (char **e = environ; *e != nullptr; e++) {
        // The leak check at exit opens /proc files: a server short of
        // descriptors could not run it and would report that instead.
        if (limits.nofile > 0 && strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            continue;
        if (!replaced(*e))
            env_text.push_back(*e);
    }
    env_text.insert(env_text.end(), limits.env.begin(), limits.env.end());
    if (limits.nofile > 0) {
        // Puts back the entry skipped in the loop above with one more option at its end: "a=1"
        // becomes "a=1:detect_leaks=0". Coming last, it wins over an earlier detect_leaks.
        const char *asan = getenv("ASAN_OPTIONS");
        env_text.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                           "detect_leaks=0");
    }
    // These pointers lead into the strings of env_text, so env_text must not change from here
    // until execve. The closing null marks the end of the list.
    std::vector<char *> env;
    for (std::string &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves without running the test process's exit handlers or flushing its copied
        // stdio buffers, which would print pending output twice.
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int out = pipe_stdout ? p[1] : open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // Must come after both dup2 calls, since out and err themselves normally lie in the range
        // being closed.
        close_range(3, ~0u, 0); // the pipe's spare ends and any socket of the test
        // Done last among the descriptor steps, so a freed number is not taken again by one of the
        // opens above. A closed_std of 5 (binary 101) closes 0 and 2 and keeps 1.
        for (int n = 0; n <= 2; n++)
            if (limits.closed_std & (1 << n))
                close(n);
        // Applied once the log files are open, because a small limit could make those opens fail.
        // Soft and hard limit are both set, so an unprivileged server cannot raise it again.
        if (limits.nofile > 0) {
            rlimit r{(rlim_t)limits.nofile, (rlim_t)limits.nofile};
            setrlimit(RLIMIT_NOFILE, &r);
        }
        // Default dispositions, so what the server does with these is its own doing.
        signal(SIGPIPE, SIG_DFL);
        // An ignored signal stays ignored across execve, unlike a caught one, so a setting
        // inherited from the test would otherwise reach the server.
        signal(SIGXFSZ, SIG_DFL);
        if (limits.fsize > 0) {
            rlimit r{(rlim_t)limits.fsize, (rlim_t)limits.fsize};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        if (limits.sigpending >= 0) {
            rlimit r{(rlim_t)limits.sigpending, (rlim_t)limits.sigpending};
            setrlimit(RLIMIT_SIGPENDING, &r);
        }
        char *argv[] = {(char *)"server", nullptr};
        execve(KV_SERVER_BIN, argv, env.data());
        // Reached only when execve fails; start_server then reports an exit at start-up.
        _exit(127);
    }
    if (pipe_stdout) {
        // The parent must give up its write end, or reading the pipe would never reach end of
        // stream after the server exits.
        close(p[1]);
        s.out_fd = p[0];
    }
    s.pid = pid;
    return s;
}

server_proc start_server(const std::string &dir, int port, bool pipe_stdout, const server_limits &limits)
{
    server_proc s = spawn_server(dir, pipe_stdout, limits);
    s.port = port;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        // Looked at before each probe, so a server that refuses to run is reported at once with
        // its stderr instead of after the full 20 seconds.
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
            ADD_FAILURE() << "server exited at start-up: " << read_file(s.err_path);
            // waitpid has reaped the child, and its number may be reused; -1 keeps stop_server
            // from signalling another process.
            s.pid = -1;
            return s;
        }
        int fd = connect_port(port);
        // The probe is a real connection, so the server has seen one client come and go before the
        // test opens its own.
        if (fd >= 0) {
            close(fd);
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "server did not start listening";
    stop_server(s);
    return s;
}

// Called after the child is reaped, when it can write no more to the log. EXPECT rather than
// ASSERT lets the caller go on with its clean-up.
static void check_sanitizer_reports(const server_proc &s)
{
    std::string err = read_file(s.err_path);
    for (const char *word : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(err.find(word), std::string::npos) << "server stderr:\n" << err;
}

// May be called again, or after wait_server: with pid and out_fd at -1 both halves are skipped.
// SIGKILL cannot be caught and also ends a stopped process, so the blocking waitpid gets its
// result.
void stop_server(server_proc &s)
{
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        int status;
        waitpid(s.pid, &status, 0);
        check_sanitizer_reports(s);
    }
    s.pid = -1;
    if (s.out_fd >= 0)
        close(s.out_fd);
    s.out_fd = -1;
}

// Returns the raw wait status, so exit code 1 arrives as 256 and needs the W macros. On timeout
// pid is kept and the server still has to be stopped. out_fd stays open in either case, so the
// last output can still be read.
int wait_server(server_proc &s, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
            check_sanitizer_reports(s);
            s.pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void expect_clean_exit(server_proc &s, int timeout_ms)
{
    int status = wait_server(s, timeout_ms);
    ASSERT_NE(status, -1) << "still running";
    // WIFEXITED is needed as well: a death by SIGKILL has wait status 9, for which WEXITSTATUS
    // alone would give 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                              << read_file(s.err_path);
}

int connect_port(int port)
{
    // Non-blocking connect, so a full accept queue (SYN retries) cannot hang a test.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        pollfd pfd{fd, POLLOUT, 0};
        // errno is tested first, before poll can overwrite it. Becoming writable only means that
        // the attempt has ended; SO_ERROR tells whether it succeeded or, say, was refused.
        if (errno != EINPROGRESS || poll(&pfd, 1, 5000) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    // Back to blocking mode with the other flags kept, since only the connect itself had to be
    // non-blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without Nagle's algorithm a small record goes out at once instead of waiting for the
    // acknowledgement of earlier data.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const void *buf, size_t len)
{
    return send_whole(fd, buf, len);
}

static int ms_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout would make poll wait forever.
    return left.count() > 0 ? (int)left.count() : 0;
}

bool recv_all(int fd, void *buf, size_t len, int timeout_ms)
{
    char *p = (char *)buf;
    // One deadline covers the whole read, so a peer that trickles single bytes cannot extend it.
    // After a false return the bytes already taken are gone from the socket, and the stream may
    // stand in the middle of a record.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (len > 0) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the deadline, so cond runs at least once even with a timeout of 0.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void read_output(server_proc &s, std::string &acc)
{
    if (s.out_fd < 0) {
        acc = read_file(s.out_path);
        return;
    }
    // Polling with timeout 0 keeps read from blocking on an empty pipe. At end of stream poll
    // still reports the descriptor, and the 0 from read ends the loop. Data read here has left the
    // pipe, so pass the same acc on each call.
    for (;;) {
        pollfd pfd{s.out_fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) != 1)
            return;
        char buf[4096];
        ssize_t n = read(s.out_fd, buf, sizeof buf);
        if (n <= 0)
            return;
        acc.append(buf, (size_t)n);
    }
}

bool wait_output(server_proc &s, std::string &acc, const std::string &needle, int timeout_ms)
{
    return wait_until(
        [&] {
            // acc grows across rounds, so a needle split between two reads is still found. Text
            // already in acc counts too: clear it first to wait for a new occurrence on a pipe.
            read_output(s, acc);
            return acc.find(needle) != std::string::npos;
        },
        timeout_ms);
}

static int count_entries(const std::string &path, const std::string &prefix)
{
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // readlink adds no terminator; the zeroed buffer and the size less one guarantee it. An
        // empty prefix skips readlink altogether, which /proc/pid/task needs because its entries
        // are directories, not links.
        char link[256] = {};
        if (prefix.empty() ||
            (readlink((path + "/" + e->d_name).c_str(), link, sizeof link - 1) > 0 &&
             strncmp(link, prefix.c_str(), prefix.size()) == 0))
            n++;
    }
    closedir(d);
    return n;
}

int count_fds(pid_t pid, const std::string &prefix)
{
    return count_entries(cat("/proc/", pid, "/fd"), prefix);
}

int count_threads(pid_t pid)
{
    return count_entries(cat("/proc/", pid, "/task"), "");
}

// fd is a number in the descriptor table of process pid, not in that of the test.
int epoll_holding(pid_t pid, int fd)
{
    std::string base = cat("/proc/", pid);
    DIR *d = opendir((base + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char link[256] = {};
        if (readlink((base + "/fd/" + e->d_name).c_str(), link, sizeof link - 1) <= 0 ||
            strcmp(link, "anon_inode:[eventpoll]") != 0)
            continue;
        // One "tfd: <fd> events: ..." line per registered descriptor.
        std::istringstream info(read_file(base + "/fdinfo/" + e->d_name));
        std::string line;
        while (found < 0 && std::getline(info, line)) {
            // atoi skips the padding after the colon, so "tfd:        9 events: ..." gives 9. The
            // result is the name of the /proc entry, which is the epoll descriptor's own number.
            if (line.compare(0, 4, "tfd:") == 0 && atoi(line.c_str() + 4) == fd)
                found = atoi(e->d_name);
        }
        if (found >= 0)
            break;
    }
    closedir(d);
    return found;
}

long write_calls(pid_t pid)
{
    std::istringstream io(read_file(cat("/proc/", pid, "/io")));
    std::string line;
    while (std::getline(io, line)) {
        // A line "syscw: 42" gives 42. Tests compare two readings, as the count runs from the
        // start of the process.
        if (line.compare(0, 6, "syscw:") == 0)
            return atol(line.c_str() + 6);
    }
    return -1;
}

bool wait_stopped(pid_t pid, int timeout_ms)
{
    return wait_until(
        [&] {
            // "pid (comm) S ...": the state follows the last ')'.
            std::string stat = read_file(cat("/proc/", pid, "/stat"));
            // Searched from the end because the command name may itself contain spaces or ')'. If
            // the process is gone the text is empty, nothing is found and the condition is false.
            size_t paren = stat.rfind(')');
            return paren != std::string::npos && stat.compare(paren + 1, 3, " T ") == 0;
        },
        timeout_ms);
}

bool wait_peer_closed(int fd, int timeout_ms)
{
    pollfd pfd{fd, POLLIN, 0};
    int r;
    do
        r = poll(&pfd, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r != 1)
        return false;
    char byte;
    // Takes one byte if there is one, and then the answer is false. Read all expected replies
    // first, since unread data hides the close.
    ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    // atoi gives 0 for text that is not a number, so that falls back just as "0" and "-3" do.
    return v && atoi(v) > 0 ? atoi(v) : fallback;
}

void set_field(char *field, const std::string &bytes)
{
    // Clearing first pads short input and wipes old contents; field must have room for FIELD_SIZE
    // bytes.
    memset(field, 0, FIELD_SIZE);
    memcpy(field, bytes.data(), std::min(bytes.size(), (size_t)FIELD_SIZE));
}

field make_field(const std::string &text)
{
    field f;
    set_field(f.data(), text);
    return f;
}

message make_request(int op, const std::string &key, const std::string &value)
{
    message m;
    // The operation code travels in the same byte as a reply's status, so pipelined_load also
    // builds its expected replies here, with 200 or 240 as op.
    m.status = (unsigned char)op;
    set_field(m.key, key);
    set_field(m.value, value);
    return m;
}

message exchange(int fd, const message &request)
{
    message reply;
    memset(&reply, 0, sizeof reply);
    // A reply cut off halfway is wiped again, so a caller never sees a partial record; status 0
    // stands for failure.
    if (!send_all(fd, &request, sizeof request) || !recv_all(fd, &reply, sizeof reply))
        memset(&reply, 0, sizeof reply);
    return reply;
}

std::string key_of(const message &m)
{
    // The length comes from field_len because a key that fills the whole field has no terminator
    // to stop at.
    return std::string(m.key, (size_t)field_len(m.key));
}

std::string value_of(const message &m)
{
    return std::string(m.value, (size_t)field_len(m.value));
}

std::vector<std::string> shim_env(const std::vector<std::string> &extra)
{
    // An ASan runtime wants to be loaded first; the shim only passes calls on.
    const char *asan = getenv("ASAN_OPTIONS");
    // spawn_server drops inherited variables that are named here, so the test's own ASAN_OPTIONS
    // must be copied into the new entry to survive.
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + KV_SYNC_SHIM,
        std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

tool_result run_tool(std::vector<std::string> args)
{
    // args is a copy, so the caller's vector stays as it was. The name must go in before argv is
    // built, because inserting moves the strings that argv points into.
    args.insert(args.begin(), "kvtool");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    FILE *err = open_memstream(&err_buf, &err_len);
    int rc = tool_run((int)args.size(), argv.data(), out, err);
    // Closing flushes the memory streams and settles buffer and length, so the results are copied
    // only afterwards. The buffers come from malloc and are freed here.
    fclose(out);
    fclose(err);
    tool_result r{rc, std::string(out_buf, out_len), std::string(err_buf, err_len)};
    free(out_buf);
    free(err_buf);
    return r;
}

long pipelined_load(int port, int clients, int batches, const std::atomic<bool> *stop)
{
    enum { KEYS = 16 };
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        // c is captured by value because the loop goes on changing it. The other captures are
        // references, valid because the threads are joined before the function returns.
        threads.emplace_back([&, c] {
            int fd = connect_port(port);
            if (fd < 0) {
                wrong += (long)batches * 4 * KEYS;
                return;
            }
            // stop is looked at only between batches, so a batch already sent still has its
            // replies checked.
            for (int b = 0; b < batches && (stop == nullptr || !stop->load()); b++) {
                // want[k] is the expected reply to out[k], so replies must come in request order.
                // A batch has 48 records: 16 PUT and GET pairs, then 8 DEL and GET pairs.
                std::vector<message> out, want;
                for (int i = 0; i < KEYS; i++) {
                    // Client 0 in batch 3 writes "v3-2" under "c0k2". With the batch number in the
                    // value, a GET that returns an earlier batch's value is noticed.
                    std::string key = cat("c", c, "k", i), value = cat("v", b, "-", i);
                    out.push_back(make_request(OP_PUT, key, value));
                    want.push_back(make_request(200, key, value));
                    out.push_back(make_request(OP_GET, key));
                    want.push_back(make_request(200, key, value));
                }
                // Only even keys are deleted; the odd ones remain and are overwritten by the next
                // batch, so PUT meets both absent and present keys.
                for (int i = 0; i < KEYS; i += 2) {
                    std::string key = cat("c", c, "k", i);
                    out.push_back(make_request(OP_DEL, key));
                    want.push_back(make_request(200, key));
                    out.push_back(make_request(OP_GET, key));
                    want.push_back(make_request(240, key));
                }
                if (!send_all(fd, out.data(), out.size() * sizeof(message))) {
                    wrong += (long)out.size();
                    break;
                }
                for (size_t k = 0; k < want.size(); k++) {
                    message rep{};
                    if (!recv_all(fd, &rep, sizeof rep)) {
                        // Counts this reply and those after it as missing: failing at k = 40 of 48
                        // adds 8.
                        wrong += (long)(want.size() - k);
                        break;
                    }
                    // A GET that misses leaves the value field as sent; only hits carry one.
                    if (rep.status != want[k].status || key_of(rep) != key_of(want[k]) ||
                        (want[k].status == 200 && out[k].status == OP_GET && value_of(rep) != value_of(want[k])))
                        wrong++;
                }
            }
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    return wrong.load();
}
