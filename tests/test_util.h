// Helpers for tests: temporary folders, the real server started and stopped by
// its PID, and raw 513-byte records over loopback sockets.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "KVMessageFormat.h"

// Texts and integers joined into one string: cat("k", 7) is "k7". Key names
// are built this way because "k" + std::to_string(7) makes g++ 12 report a
// false -Wrestrict inside libstdc++'s operator+ in optimised builds.
inline void cat_part(std::string &s, std::string_view text) { s += text; }
inline void cat_part(std::string &s, long long n) { s += std::to_string(n); }
template <typename... Parts> std::string cat(const Parts &...parts)
{
    std::string s;
    (cat_part(s, parts), ...);
    return s;
}

std::string make_temp_dir();
void remove_tree(const std::string &dir);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
long file_size(const std::string &path); // -1 when missing

// A loopback port that was free a moment ago.
int free_port();
void write_settings(const std::string &dir, int port, int cache_size, int threads);

// Resource limits the server is started under; 0 leaves a limit as inherited.
struct server_limits {
    int nofile = 0;  // RLIMIT_NOFILE; an ASan build's leak check at exit is then off (it needs descriptors)
    long fsize = 0;  // RLIMIT_FSIZE in bytes
    std::vector<std::string> env; // NAME=value entries replacing the test's own
    int closed_std = 0; // bit n set: descriptor n (0, 1, 2) is closed when the server starts
    long sigpending = -1; // RLIMIT_SIGPENDING (0: no signal of this user's carries its own data)
};

// The environment that loads the sync-recording shim into the server, with
// extra NAME=value entries for it.
std::vector<std::string> shim_env(const std::vector<std::string> &extra = {});

struct server_proc {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    int out_fd = -1;    // read end of the server's stdout when piped, else -1
    std::string out_path; // stdout file when not piped
    std::string err_path; // stderr always goes to a file
};

// Starts the built server in dir (which must hold settings.conf for port) and
// waits until it accepts. stdout goes to a pipe when pipe_stdout, else to
// dir/stdout.log. Returns pid -1 if it did not come up within the time limit.
// The server inherits no descriptor of the test beyond 0, 1 and 2, and starts
// with SIGPIPE and SIGXFSZ at their default (fatal) dispositions.
server_proc start_server(const std::string &dir, int port, bool pipe_stdout = false,
                         const server_limits &limits = {});
// Starts it without waiting; for servers that are expected to refuse to run.
server_proc spawn_server(const std::string &dir, bool pipe_stdout, const server_limits &limits = {});
// SIGKILLs the server by PID, reaps it and fails the test if a sanitizer
// reported anything on its stderr.
void stop_server(server_proc &s);
// Waits up to timeout_ms for the server to exit by itself; its wait status, or -1.
int wait_server(server_proc &s, int timeout_ms);
// Fails the test unless the server exits by itself within timeout_ms, with
// status 0 (fatally when it is still running).
void expect_clean_exit(server_proc &s, int timeout_ms);

// The server's stdout so far: for a pipe, appends what can be read now to acc;
// for a file, sets acc to its contents.
void read_output(server_proc &s, std::string &acc);
// read_output until acc holds needle or timeout_ms passes.
bool wait_output(server_proc &s, std::string &acc, const std::string &needle, int timeout_ms = 5000);

int connect_port(int port); // -1 on failure or when not connected within 5 s
bool send_all(int fd, const void *buf, size_t len);
// Reads exactly len bytes unless the peer closes or timeout_ms passes.
bool recv_all(int fd, void *buf, size_t len, int timeout_ms = 5000);

// Polls cond every few milliseconds until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000);
// Entries of /proc/pid/fd whose link starts with prefix ("socket:", "" for all); -1 if unreadable.
int count_fds(pid_t pid, const std::string &prefix = "");
// Threads of process pid (entries of /proc/pid/task); -1 if unreadable.
int count_threads(pid_t pid);
// The descriptor of the epoll instance in process pid whose interest list holds
// fd (so each worker is known by its epoll descriptor); -1 if none does.
int epoll_holding(pid_t pid, int fd);
// Write-family system calls process pid has made so far (syscw of /proc/pid/io); -1 if unreadable.
long write_calls(pid_t pid);
// True once process pid is stopped (state T) within timeout_ms.
bool wait_stopped(pid_t pid, int timeout_ms = 5000);
// True when the peer closes fd (end of stream or reset) within timeout_ms
// with no further byte arriving before.
bool wait_peer_closed(int fd, int timeout_ms = 5000);

using field = std::array<char, FIELD_SIZE>;
// A zero-filled field holding text (cut to 256 bytes, so 256 characters leave
// no terminator).
field make_field(const std::string &text);

// A positive integer from the environment variable name, else fallback.
int env_int(const char *name, int fallback);

// A whole 256-byte field from raw bytes (shorter input is zero-padded, longer cut).
void set_field(char *field, const std::string &bytes);
message make_request(int op, const std::string &key, const std::string &value = "");
// One exchange; a reply with status 0 and empty fields on failure.
message exchange(int fd, const message &request);
std::string key_of(const message &m);
std::string value_of(const message &m);

// clients connections at once, each sending batches of pipelined requests on
// keys of its own (PUTs, GETs that must see them, DELs, GETs that must miss)
// in one write and checking every reply, until batches are done on each or
// stop is set. The count of wrong or missing replies.
long pipelined_load(int port, int clients, int batches, const std::atomic<bool> *stop = nullptr);

// kvtool's command line run in this process, with its output and errors.
struct tool_result {
    int rc;
    std::string out, err;
};
tool_result run_tool(std::vector<std::string> args);
