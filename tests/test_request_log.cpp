// The request log lines built by hand must be byte for byte those of the
// printf formats they replace, for every field shape of text; control bytes
// are escaped so that no key or value can end its line or fake another.
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RequestLog.h"
#include "test_util.h"

static std::string printf_line(const message &m, int sock)
{
    char buf[2048];
    int n = 0;
    if (m.status == OP_GET)
        n = snprintf(buf, sizeof buf, "[GET][Socket:%d] Key:%.*s\n", sock, field_len(m.key), m.key);
    else if (m.status == OP_PUT)
        n = snprintf(buf, sizeof buf, "[PUT][Socket:%d] Key:%.*s Value:%.*s\n", sock, field_len(m.key), m.key,
                     field_len(m.value), m.value);
    else if (m.status == OP_DEL)
        n = snprintf(buf, sizeof buf, "[DEL][Socket:%d] Key:%.*s\n", sock, field_len(m.key), m.key);
    return std::string(buf, (size_t)n);
}

TEST(RequestLog, EqualsThePrintfFormats)
{
    message full = make_request(OP_PUT, "", "");
    memset(full.key, 'k', FIELD_SIZE); // no terminator: read as 256 characters
    memset(full.value, 'v', FIELD_SIZE);
    message bytes_after = make_request(OP_GET, "ab", "");
    bytes_after.key[5] = 'x'; // after the terminator: not part of the text
    struct {
        message m;
        int sock;
    } cases[] = {
        {make_request(OP_GET, "color"), 7},
        {make_request(OP_PUT, "color", "blue"), 12},
        {make_request(OP_DEL, "color"), 0},
        {make_request(OP_GET, ""), 1},
        {make_request(OP_PUT, "k", ""), 1000000},
        {make_request(OP_PUT, "k v", "a b:c"), INT_MAX},
        {make_request(OP_DEL, std::string(255, 'z')), -1},
        {make_request(OP_PUT, std::string(255, 'z'), std::string(255, 'y')), INT_MIN},
        {full, 99},
        {bytes_after, 5},
    };
    for (auto &c : cases) {
        char out[REQUEST_LOG_MAX];
        size_t n = format_request_log(out, &c.m, c.sock);
        EXPECT_EQ(std::string(out, n), printf_line(c.m, c.sock)) << "op " << (int)c.m.status << " sock " << c.sock;
    }
    full.status = 9;
    char out[REQUEST_LOG_MAX];
    EXPECT_EQ(format_request_log(out, &full, 3), 0u); // unknown op codes are not logged
}

TEST(RequestLog, ControlBytesAreEscapedSoNoFieldFakesALine)
{
    std::string every_control;
    for (int c = 1; c < 0x20; c++)
        every_control += (char)c;
    every_control += '\x7f';
    std::string escaped_controls;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : every_control)
        escaped_controls += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    struct {
        message m;
        std::string line;
    } cases[] = {
        {make_request(OP_PUT, "k\n[DEL][Socket:42] Key:admin", "v"),
         "[PUT][Socket:3] Key:k\\x0a[DEL][Socket:42] Key:admin Value:v\n"},
        {make_request(OP_GET, "a\rb\tc\x1b[2J"), "[GET][Socket:3] Key:a\\x0db\\x09c\\x1b[2J\n"},
        {make_request(OP_PUT, "k", "line\nbreak\x7f"), "[PUT][Socket:3] Key:k Value:line\\x0abreak\\x7f\n"},
        {make_request(OP_DEL, every_control), "[DEL][Socket:3] Key:" + escaped_controls + "\n"},
        // In the last few bytes, after a whole word of text.
        {make_request(OP_GET, "abcdefgh\x01"), "[GET][Socket:3] Key:abcdefgh\\x01\n"},
        {make_request(OP_PUT, "k", "abcdefghij\x7f"), "[PUT][Socket:3] Key:k Value:abcdefghij\\x7f\n"},
        // Every other byte as it is: a backslash, a space, UTF-8, 0x80 and 0xff.
        {make_request(OP_PUT, "a\\x0a b", "caf\xc3\xa9 \x80\xff"),
         "[PUT][Socket:3] Key:a\\x0a b Value:caf\xc3\xa9 \x80\xff\n"},
    };
    for (auto &c : cases) {
        char out[REQUEST_LOG_MAX];
        size_t n = format_request_log(out, &c.m, 3);
        EXPECT_EQ(std::string(out, n), c.line);
    }
    // The longest line: two whole fields of control bytes, four bytes each.
    message worst = make_request(OP_PUT, "", "");
    memset(worst.key, 1, FIELD_SIZE);
    memset(worst.value, '\n', FIELD_SIZE);
    char out[REQUEST_LOG_MAX];
    size_t n = format_request_log(out, &worst, INT_MIN);
    EXPECT_EQ(n, (size_t)REQUEST_LOG_MAX);
    std::string line(out, n);
    EXPECT_EQ(line.find('\n'), n - 1) << "one line";
}

// log_requests=0 drops the hand-off and request lines and nothing else; the
// lines that are written are all out by the time a stopped server has exited.
TEST(RequestLog, LogRequestsSettingAndFlushAtStop)
{
    struct {
        const char *setting;
        bool lines;
    } cases[] = {{"", true}, {"log_requests=1\n", true}, {"log_requests=0\n", false}};
    for (const auto &c : cases) {
        std::string dir = make_temp_dir();
        int port = free_port();
        write_file(dir + "/settings.conf",
                   cat("listening_port=", port, "\ncache_size=4\nthread_pool_size=2\n", c.setting));
        server_proc s = start_server(dir, port);
        ASSERT_GT(s.pid, 0);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(exchange(fd, make_request(OP_PUT, "color", "blue")).status, 200);
        EXPECT_EQ(exchange(fd, make_request(OP_GET, "color")).status, 200);
        EXPECT_EQ(exchange(fd, make_request(OP_DEL, "color")).status, 200);
        close(fd);
        ASSERT_EQ(kill(s.pid, SIGTERM), 0);
        int status = wait_server(s, 8000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.setting;
        std::string out = read_file(dir + "/stdout.log");
        if (c.lines) {
            for (const char *line : {"[Worker thread] New client assigned at socket ", "[PUT][Socket:",
                                     "] Key:color Value:blue\n", "[GET][Socket:", "[DEL][Socket:"})
                EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
        } else {
            EXPECT_EQ(out, "");
        }
        remove_tree(dir);
    }
}

// log_requests=0 under pipelined load from several clients at once: every
// reply is right and stdout stays empty, hand-off lines included.
TEST(RequestLog, LogRequestsOffUnderPipelinedLoad)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_file(dir + "/settings.conf",
               cat("listening_port=", port, "\ncache_size=16\nthread_pool_size=3\nlog_requests=0\n"));
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(pipelined_load(port, 6, 50), 0);
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 8000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(dir + "/stdout.log"), "");
    stop_server(s);
    remove_tree(dir);
}

// Lines of many pipelining connections spread over the workers, long enough
// to go round each worker's log ring many times: every line comes out whole
// and in its connection's order, each one without waiting for traffic that
// comes later, and none is missing after the stop.
TEST(RequestLog, PipelinedConnectionsLogEveryLineWholeAndInOrder)
{
    std::string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 64, 4);
    server_proc s = start_server(dir, port);
    ASSERT_GT(s.pid, 0);
    const int conns = 8, batches = 80, batch = 16;
    std::string pad(150, 'p');
    // Request n of connection c: a GET every third, else a PUT; its line from "] Key:" on.
    auto is_get = [](int n) { return n % 3 == 0; };
    auto tail_of = [&](int c, int n) {
        return cat("] Key:c", c, "-", n, pad) + (is_get(n) ? std::string() : cat(" Value:v", n));
    };
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < conns; c++)
        clients.emplace_back([&, c] {
            int fd = connect_port(port);
            if (fd < 0) {
                failures++;
                return;
            }
            for (int b = 0; b < batches; b++) {
                std::string bytes;
                for (int i = 0; i < batch; i++) {
                    int n = b * batch + i;
                    message m = is_get(n) ? make_request(OP_GET, cat("c", c, "-", n, pad))
                                          : make_request(OP_PUT, cat("c", c, "-", n, pad), cat("v", n));
                    bytes.append((const char *)&m, MESSAGE_SIZE);
                }
                std::string replies(bytes.size(), '\0');
                if (!send_all(fd, bytes.data(), bytes.size()) || !recv_all(fd, replies.data(), replies.size())) {
                    failures++;
                    break;
                }
            }
            close(fd);
        });
    for (std::thread &t : clients)
        t.join();
    ASSERT_EQ(failures.load(), 0);
    // Every line is handed on by the end of the batch that served it: all
    // come out while the server runs on, idle.
    std::string out;
    int last = batches * batch - 1;
    for (int c = 0; c < conns; c++)
        EXPECT_TRUE(wait_output(s, out, tail_of(c, last) + "\n")) << c;
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = wait_server(s, 8000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    out = read_file(dir + "/stdout.log");
    std::vector<int> next(conns, 0);
    int assigned = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.rfind("[Worker thread] New client assigned at socket ", 0) == 0) {
            assigned++;
            continue;
        }
        size_t key = line.find("] Key:c");
        ASSERT_NE(key, std::string::npos) << line;
        int c = std::stoi(line.substr(key + 7));
        ASSERT_TRUE(c >= 0 && c < conns) << line;
        int n = next[c]++;
        EXPECT_EQ(line.substr(key), tail_of(c, n)) << line;
        EXPECT_EQ(line.rfind(is_get(n) ? "[GET][Socket:" : "[PUT][Socket:", 0), 0u) << line;
    }
    EXPECT_GE(assigned, conns); // and start_server's probe
    for (int c = 0; c < conns; c++)
        EXPECT_EQ(next[c], batches * batch) << c;
    remove_tree(dir);
}

// A standard output that fails (a full file system, here the file-size
// limit; a pipe nobody reads any more) loses the lines and nothing else: every
// request is answered, and the stop still ends with status 0.
TEST(RequestLog, FailingStdoutStopsNothing)
{
    for (bool closed_pipe : {false, true}) {
        SCOPED_TRACE(closed_pipe ? "closed pipe" : "file-size limit");
        std::string dir = make_temp_dir();
        int port = free_port();
        write_settings(dir, port, 8, 2);
        server_limits limits;
        if (!closed_pipe)
            limits.fsize = 64 * 1024; // the set files stay far below it: the requests are GETs
        server_proc s = start_server(dir, port, closed_pipe, limits);
        ASSERT_GT(s.pid, 0);
        if (closed_pipe) {
            close(s.out_fd);
            s.out_fd = -1;
        }
        std::string key(200, 'k');
        for (int c = 0; c < 2; c++) {
            int fd = connect_port(port);
            ASSERT_GE(fd, 0);
            for (int i = 0; i < 1000; i++) { // about 230 kB of lines
                message r = exchange(fd, make_request(OP_GET, cat(key, i)));
                ASSERT_EQ(r.status, STATUS_NOT_FOUND) << "request " << i;
            }
            close(fd);
        }
        ASSERT_EQ(kill(s.pid, SIGTERM), 0);
        int status = wait_server(s, 8000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!closed_pipe) {
            EXPECT_LE(file_size(dir + "/stdout.log"), 64 * 1024);
        }
        remove_tree(dir);
    }
}
