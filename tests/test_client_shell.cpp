// The shell: its line parser and line reader in process, then the real
// `client` binary fed through a pipe, stdout compared byte for byte: without
// a server, against a scripted peer, and against the real `server`.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "KVClient.h"
#include "fake_peer.h"
#include "fake_tls_peer.h"
#include "test_util.h"

namespace {

using std::string;

// ---- parse_shell_line ----

struct parse_row {
    const char *name;
    // Held as a string with its own length, so that rows can carry zero bytes. Those rows pass the
    // length to the constructor, since a plain literal would stop at the first zero.
    string line;
    int result;
    // The key expected in the field, empty in each row whose result is a refusal. That includes
    // "get k " with 300 characters after it, where the key alone would have been fine: a refusal
    // leaves both fields cleared.
    string key;
    string value;
};

string a(size_t n, char c = 'a') { return string(n, c); }

// Each row gives one line and the result and both fields it must produce. The rows fix a layout by
// position: four bytes for the verb and its space, the key from the fifth byte up to a space, zero
// byte or newline, then the value up to a colon, zero byte or newline. So "gimme k" skips "gimm",
// takes "e" as the key and "k" as the value, and "get  x" has the key " x", because a space in the
// fifth byte does not end the key.
TEST(ShellParse, Table)
{
    const parse_row rows[] = {
        {"get", "get k", LINE_OK, "k", ""},
        {"put", "put color blue", LINE_OK, "color", "blue"},
        {"value with spaces", "put k hello world", LINE_OK, "k", "hello world"},
        {"value stops at colon", "put k a:b", LINE_OK, "k", "a"},
        {"no value", "put k", LINE_OK, "k", ""},
        {"space then nothing", "put k ", LINE_OK, "k", ""},
        {"del with text after key", "del k extra", LINE_OK, "k", "extra"},
        {"verb not examined", "gimme k", LINE_OK, "e", "k"},
        {"fifth byte is key whatever it is", "get  x", LINE_OK, " x", ""},
        {"fifth byte space, then value", "put  x y", LINE_OK, " x", "y"},
        {"key ends at zero byte, no value", string("put k\0v", 7), LINE_OK, "k", ""},
        {"value ends at zero byte", string("put k v\0w", 9), LINE_OK, "k", "v"},
        {"newline inside ends key", "get k\nput x y", LINE_OK, "k", ""},
        {"newline inside ends value", "put k v\nw", LINE_OK, "k", "v"},
        {"empty", "", LINE_NO_KEY, "", ""},
        {"verb only", "get", LINE_NO_KEY, "", ""},
        {"verb and space", "get ", LINE_NO_KEY, "", ""},
        {"fifth byte zero", string("get \0k", 6), LINE_NO_KEY, "", ""},
        {"key of 255", "get " + a(255), LINE_OK, a(255), ""},
        {"key of 256", "get " + a(256), LINE_KEY_TOO_LONG, "", ""},
        {"key of 256 then value", "put " + a(256) + " v", LINE_KEY_TOO_LONG, "", ""},
        {"value of 255", "put k " + a(255, 'v'), LINE_OK, "k", a(255, 'v')},
        {"key and value of 255", "put " + a(255) + " " + a(255, 'v'), LINE_OK, a(255), a(255, 'v')},
        {"value of 256", "put k " + a(256, 'v'), LINE_VALUE_TOO_LONG, "", ""},
        {"value of 256 then colon", "put k " + a(256, 'v') + ":x", LINE_VALUE_TOO_LONG, "", ""},
        {"long text after colon ignored", "put k v:" + a(1000), LINE_OK, "k", "v"},
        {"long value on get line", "get k " + a(300), LINE_VALUE_TOO_LONG, "", ""},
    };
    for (const parse_row &r : rows) {
        char key[FIELD_SIZE], value[FIELD_SIZE];
        // Both fields start full of 'X', so a byte the parser leaves unwritten shows up in the
        // comparisons below, also in the rows where it refuses the line.
        memset(key, 'X', sizeof key);
        memset(value, 'X', sizeof value);
        EXPECT_EQ(parse_shell_line(r.line.data(), r.line.size(), key, value), r.result) << r.name;
        // Whole fields: the text, then zeros to the end.
        EXPECT_EQ(string(key, FIELD_SIZE), r.key + string(FIELD_SIZE - r.key.size(), '\0')) << r.name;
        // Comparing FIELD_SIZE bytes rather than a C string also catches old bytes behind the
        // terminator, which a comparison up to the first zero would miss.
        EXPECT_EQ(string(value, FIELD_SIZE), r.value + string(FIELD_SIZE - r.value.size(), '\0')) << r.name;
    }
}

// The longest prefix that matters is 4 + 255 + 1 + 256 = 516 bytes: verb and space, the longest
// key, a space, and the value byte that makes the value too long. Cut at 515, the line with a
// 255-byte key and 256 bytes of value would pass as a 255-byte value, so SHELL_LINE_KEPT must not
// drop below 516.
TEST(ShellParse, KeptPrefixParsesLikeTheWholeLine)
{
    // The shell keeps SHELL_LINE_KEPT bytes of a line; cutting there never
    // changes the outcome.
    const string lines[] = {
        "put " + a(255) + " " + a(255, 'v') + a(50, 'w'),
        "put " + a(255) + " " + a(254, 'v') + ":" + a(50),
        "put " + a(254) + " " + a(256, 'v') + ":" + a(50),
        "put " + a(255) + " " + a(256, 'v') + ":" + a(50),
        "put k " + a(600, 'v'),
        "get " + a(600),
        "put k v:" + a(600),
    };
    for (const string &line : lines) {
        // Guards the test itself: a line no longer than SHELL_LINE_KEPT would not be cut, and the
        // call on the prefix would read past its end. The shortest lines here have 565 bytes, so a
        // larger SHELL_LINE_KEPT needs longer lines.
        ASSERT_GT(line.size(), (size_t)SHELL_LINE_KEPT);
        char k1[FIELD_SIZE], v1[FIELD_SIZE], k2[FIELD_SIZE], v2[FIELD_SIZE];
        int whole = parse_shell_line(line.data(), line.size(), k1, v1);
        int kept = parse_shell_line(line.data(), SHELL_LINE_KEPT, k2, v2);
        EXPECT_EQ(whole, kept) << line.size();
        // The fields must agree as well as the result, since a cut inside a key or value could
        // leave different text under the same result code.
        EXPECT_EQ(memcmp(k1, k2, FIELD_SIZE), 0);
        EXPECT_EQ(memcmp(v1, v2, FIELD_SIZE), 0);
    }
}

// The shell prints these texts followed by a newline, and the expected outputs of the ClientShell
// tests repeat them, so a change of wording has to be made in both places.
TEST(ShellParse, Notices)
{
    EXPECT_STREQ(shell_line_notice(LINE_KEY_TOO_LONG), "Key too long (max 255 characters)");
    EXPECT_STREQ(shell_line_notice(LINE_VALUE_TOO_LONG), "Value too long (max 255 characters)");
    EXPECT_STREQ(shell_line_notice(LINE_NO_KEY), "Key missing");
}

// ---- read_shell_line ----

// Writes the chunks into a pipe (pause_ms apart, from a thread) and returns
// every line read_shell_line gives with room for cap bytes.
std::vector<string> lines_of(const std::vector<string> &chunks, size_t cap = 64, int pause_ms = 0)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Writing from a second thread lets the chunks exceed what the pipe can hold, since the caller
    // reads meanwhile. The thread uses chunks and p by reference, which is why it is joined before
    // the function returns.
    std::thread writer([&] {
        for (const string &c : chunks) {
            if (pause_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            EXPECT_EQ(write(p[1], c.data(), c.size()), (ssize_t)c.size());
        }
        // Closing the write end is what the reader sees as the end of input. Without it the last
        // read_shell_line would wait forever.
        close(p[1]);
    });
    shell_input in;
    shell_input_init(&in, p[0]);
    std::vector<string> got;
    std::vector<char> line(cap);
    size_t len;
    // A result of 1 means a line was stored, with its length in len and no need for a terminator.
    // Building the string from pointer and length keeps zero bytes that are part of the line.
    while (read_shell_line(&in, line.data(), cap, &len) == 1)
        got.emplace_back(line.data(), len);
    // The loop stops at anything other than 1, so this further call also tells a plain end of
    // input, 0, from any other result.
    EXPECT_EQ(read_shell_line(&in, line.data(), cap, &len), 0) << "end of input stays the end";
    writer.join();
    close(p[0]);
    return got;
}

using lines = std::vector<string>;

// The single write may reach the reader in one read, so what follows the first newline has to be
// kept in the shell_input for the next calls. The final newline ends "q" and does not start a
// fourth, empty line.
TEST(ShellInput, SeveralLinesInOneRead) { EXPECT_EQ(lines_of({"get a\nget b\nq\n"}), (lines{"get a", "get b", "q"})); }

TEST(ShellInput, LastLineWithoutNewline) { EXPECT_EQ(lines_of({"get a\nget b"}), (lines{"get a", "get b"})); }

TEST(ShellInput, NoInputNoLine) { EXPECT_EQ(lines_of({}), lines{}); }

// Each newline ends a line even when nothing stands before it, so the two newlines give two empty
// lines before "x". The shell relies on telling them from the end of input, although both end the
// session.
TEST(ShellInput, EmptyLinesAreLines) { EXPECT_EQ(lines_of({"\n\nx"}), (lines{"", "", "x"})); }

TEST(ShellInput, LineSplitAcrossReads)
{
    // The pauses make it likely that each chunk arrives in a read of its own. A command is then
    // cut in the middle of its value, and again between verb and key, and must be joined from the
    // pieces.
    EXPECT_EQ(lines_of({"put k hel", "lo\nget", " k\n"}, 64, 30), (lines{"put k hello", "get k"}));
}

TEST(ShellInput, ZeroBytesStayInTheLine) { EXPECT_EQ(lines_of({string("a\0b\nc", 5)}), (lines{string("a\0b", 3), "c"})); }

TEST(ShellInput, LineLongerThanReadBufferIsOneLineCutToCap)
{
    string longline = "put k " + a(3 * SHELL_READ_SIZE + 7, 'v');
    // The line spans more than three read buffers, yet only its first SHELL_LINE_KEPT bytes are
    // stored. The rest must be read and dropped up to the newline, or the leftover would come back
    // as further lines before "get k".
    lines got = lines_of({longline + "\nget k\n"}, SHELL_LINE_KEPT);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], longline.substr(0, SHELL_LINE_KEPT));
    EXPECT_EQ(got[1], "get k");
}

TEST(ShellInput, LongLineArrivingInPieces)
{
    // With room for 10 bytes the first line keeps "get " and six of its 10000 letters. Its
    // remainder arrives partly in a later chunk, so the reader has to remember between reads that
    // it is still dropping. The "x" behind the newline then begins a new line, completed by "y".
    lines got = lines_of({"get " + a(5000), a(5000) + "\nx", "y\n"}, 10, 20);
    EXPECT_EQ(got, (lines{"get aaaaaa", "xy"}));
}

// ---- the client binary ----

bool write_whole(int fd, const string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

struct run_result {
    string out;
    string err;
    int exit_code = -1; // -1 when it did not exit by itself in time
};

// Runs the client in dir with the chunks written to its stdin pipe (pause_ms
// apart), then stdin closed. closed_fd >= 0: the client starts with that
// standard descriptor closed instead. Every wait is bounded; a client still
// running after the deadline is killed.
run_result run_client(const string &dir, const std::vector<string> &chunks, int pause_ms = 30, int closed_fd = -1,
                      const std::vector<string> &args = {})
{
    // The pointers refer to the strings in args, which therefore must not change before execv. The
    // list and err_path are built before the fork, so that the child allocates nothing: in a
    // process with several threads, another one might hold the allocator's lock at the fork.
    std::vector<char *> argv{(char *)"client"};
    for (const string &arg : args)
        argv.push_back((char *)arg.c_str());
    argv.push_back(nullptr);
    run_result r;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return r;
    }
    // The child opens this path after changing to dir, and the parent reads it without doing so.
    // Both reach the same file only when dir is an absolute path. For the same reason
    // KV_CLIENT_BIN must not be relative.
    string err_path = dir + "/client_stderr.log";
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across fork and execv, and the parent ignores SIGPIPE
        // from its first run on. Without this reset later clients would start with it ignored, and
        // a send that raises SIGPIPE would go unnoticed.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        close(in[0]);
        // The child must give up its copy of the write end: a client holding the writing side of
        // its own stdin would never see the end of input.
        close(in[1]);
        close(out[0]);
        close(out[1]);
        // Done after the dup2 calls, so that the chosen standard descriptor is really free when
        // the client starts and becomes the lowest number available to its next open or socket.
        if (closed_fd >= 0)
            close(closed_fd);
        execv(KV_CLIENT_BIN, argv.data());
        _exit(127);
    }
    // With the parent's copy of the read end closed, writing to a client that has ended fails
    // instead of blocking once the pipe is full. Closing out[1] does the same for the other
    // direction: the read below returns 0 once the client has closed its stdout.
    close(in[0]);
    close(out[1]);
    // The client may end before reading all its input: no SIGPIPE here.
    signal(SIGPIPE, SIG_IGN);
    // Input is fed from its own thread while this one drains stdout. In a single thread, a client
    // blocked on a full output pipe and a test blocked on a full input pipe would wait for each
    // other.
    std::thread feeder([&] {
        for (size_t i = 0; i < chunks.size(); i++) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            // A failed write means the client has ended or closed its stdin, as it does after "q"
            // with input left over. That is a normal outcome, so the feeder stops without
            // reporting it.
            if (!write_whole(in[1], chunks[i]))
                break;
        }
        close(in[1]);
    });
    // One deadline covers both reading the output and waiting for the exit. The time left is
    // worked out anew before each poll, so a client that keeps printing cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        // 0 is the end of the output, which comes at once when the client was started with stdout
        // closed. It does not prove that the client has exited, so the exit is waited for
        // separately below.
        if (n <= 0)
            break;
        r.out.append(buf, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    // waitpid has no timeout, so it is asked without blocking every 5 milliseconds until the
    // deadline has passed.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "client did not end in time";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            // Joined after the kill: the feeder may be blocked writing to a client that does not
            // read, and it is the client's death that makes the write fail. exit_code keeps its -1
            // on this path.
            feeder.join();
            r.err = read_file(err_path);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    feeder.join();
    // A client ended by a signal has no exit code. It is reported here and keeps -1, so the
    // caller's check of the code fails as well.
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else
        ADD_FAILURE() << "client died by signal " << WTERMSIG(status);
    r.err = read_file(err_path);
    return r;
}

// The shell prints this before it waits for each line, also before the one that turns out to be
// the end of input. Two commands therefore give three prompts, and a session ended by "q" has none
// after it.
const string P = "interactive> ";

struct shell_row {
    const char *name;
    std::vector<string> input; // chunks, each one write
    string expected;           // stdout after the connect step
};

// Each row starts a new client, one after the other, so rows given a server see the keys that
// earlier rows stored or deleted. connect_output is what the client prints before its first
// prompt: empty when it connects, the failure text when it does not.
void run_rows(const string &dir, const string &connect_output, const std::vector<shell_row> &rows,
              server_proc *server = nullptr)
{
    for (const shell_row &r : rows) {
        run_result got = run_client(dir, r.input);
        EXPECT_EQ(got.out, connect_output + r.expected) << r.name;
        EXPECT_EQ(got.exit_code, 0) << r.name;
        EXPECT_EQ(got.err, "") << r.name;
        int status;
        if (server != nullptr) {
            // waitpid gives 0 while the child is still running. This ties a server that died to
            // the row that ended it, and the return from the assertion skips the remaining rows.
            ASSERT_EQ(waitpid(server->pid, &status, WNOHANG), 0) << "server gone after " << r.name;
        }
    }
}

TEST(ClientShell, MissingSettingsFile)
{
    // Without ./settings.conf the client falls back to the packaged settings.
    if (access("/etc/kvstore/settings.conf", F_OK) == 0)
        GTEST_SKIP() << "/etc/kvstore/settings.conf exists on this machine";
    string dir = make_temp_dir();
    run_result got = run_client(dir, {"get k\n"});
    EXPECT_EQ(got.out, "Invalid config file!\n");
    // An exit status keeps just its low eight bits, so -1 and 255 look the same here.
    EXPECT_EQ(got.exit_code, 255);
    EXPECT_EQ(got.err, "");
    remove_tree(dir);
}

// The options choose the port: each row's client must reach the peer, and
// the folder's settings.conf (a port nothing listens on) must not win.
TEST(ClientOptions, ChooseThePort)
{
    struct row {
        const char *name;
        std::vector<string> args; // "PEER" stands for the peer's port
        bool local_settings;      // a ./settings.conf naming another port
    };
    const row rows[] = {
        {"--port alone, no settings file anywhere", {"--port", "PEER"}, false},
        {"--port over ./settings.conf", {"--port", "PEER"}, true},
        {"--settings over ./settings.conf", {"--settings", "other.conf"}, true},
        {"--port over --settings", {"--settings", "wrong.conf", "--port", "PEER"}, false},
    };
    for (const row &r : rows) {
        string dir = make_temp_dir();
        fake_peer peer({}, 249);
        peer.start();
        // Stands for the wrong choice: a client that connected here would print the connection
        // failure and [-1] in place of the peer's [249].
        int elsewhere = free_port();
        if (r.local_settings)
            write_settings(dir, elsewhere, 4, 2);
        write_file(dir + "/other.conf", cat("listening_port=", peer.port(), "\n"));
        write_file(dir + "/wrong.conf", cat("listening_port=", elsewhere, "\n"));
        std::vector<string> args = r.args;
        for (string &arg : args)
            if (arg == "PEER")
                arg = std::to_string(peer.port());
        run_result got = run_client(dir, {"put k v\n"}, 30, -1, args);
        EXPECT_EQ(got.out, P + "[249]\n" + P) << r.name;
        EXPECT_EQ(got.exit_code, 0) << r.name;
        EXPECT_EQ(got.err, "") << r.name;
        peer.join();
        EXPECT_EQ(peer.requests().size(), 1u) << r.name;
        remove_tree(dir);
    }
}

// Mistakes on the command line exit with 2 and explain themselves on stderr. A settings file that
// cannot be used exits with 255 and one line on stdout, and "." covers a name that exists but is a
// directory. No prompt may appear in either case, although a command is waiting on stdin.
TEST(ClientOptions, RefusedWithoutRunningTheShell)
{
    struct row {
        std::vector<string> args;
        int exit_code;
        string out, err_first_line;
    };
    const row rows[] = {
        {{"--port", "0"}, 2, "", "Invalid --port 0: allowed range is 1 to 65535"},
        {{"--port", "65536"}, 2, "", "Invalid --port 65536: allowed range is 1 to 65535"},
        {{"--port", "80x"}, 2, "", "Invalid --port 80x: allowed range is 1 to 65535"},
        {{"--port"}, 2, "", "--port needs a value"},
        {{"--settings"}, 2, "", "--settings needs a value"},
        {{"get"}, 2, "", "unknown argument get"},
        {{"--settings", "missing.conf"}, 255, "Invalid config file missing.conf!\n", ""},
        {{"--settings", "."}, 255, "Invalid config file .!\n", ""},
    };
    string dir = make_temp_dir();
    for (const row &r : rows) {
        run_result got = run_client(dir, {"get k\n"}, 30, -1, r.args);
        string name = r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
        EXPECT_EQ(got.exit_code, r.exit_code) << name;
        EXPECT_EQ(got.out, r.out) << name;
        // Just the first line of stderr is compared, so more text may follow it. With stderr
        // empty, find gives npos and substr returns the empty string.
        EXPECT_EQ(got.err.substr(0, got.err.find('\n')), r.err_first_line) << name;
    }
    run_result help = run_client(dir, {}, 30, -1, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // help begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: kvstore-client [--settings FILE] [--port N] [--tls] [--tls-ca-file FILE]\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    remove_tree(dir);
}

TEST(ClientShell, NoServerRunning)
{
    string dir = make_temp_dir();
    write_settings(dir, free_port(), 4, 2);
    // A failed connection is announced once and does not end the shell. It still prompts and
    // parses, and a command that would need the server reports -1, while lines refused by the
    // parser show their notice and no status.
    const string refused = "\nConnection Failed \n";
    run_rows(dir, refused,
             {
                 {"operations fail with -1", {"get k\nput k v\ndel k\n"},
                  P + "[-1] Error: \n" + P + "[-1]\n" + P + "[-1] Error: \n" + P},
                 {"end of input at once", {}, P},
                 {"over-long key is refused before sending",
                  {"get " + a(256) + "\nget " + a(255) + "\n"},
                  P + "Key too long (max 255 characters)\n" + P + "[-1] Error: \n" + P},
                 {"over-long value", {"put k " + a(256, 'v') + "\n"}, P + "Value too long (max 255 characters)\n" + P},
                 {"short line", {"get\nd\n"}, P + "Key missing\n" + P + "Key missing\n" + P},
                 {"line longer than the read buffer is one line",
                  {"put k " + a(3 * SHELL_READ_SIZE, 'g') + "\nget k\n"},
                  P + "Value too long (max 255 characters)\n" + P + "[-1] Error: \n" + P},
                 {"q ends", {"q\nget k\n"}, P},
             });
    remove_tree(dir);
}

TEST(ClientShell, AgainstScriptedPeerShowsOtherStatuses)
{
    string dir = make_temp_dir();
    fake_peer peer({}, 249); // every request answered 249, as on a storage write failure
    peer.start();
    write_settings(dir, peer.port(), 4, 2);
    run_result got = run_client(dir, {"put k v\nget k\ndel k\n"});
    // put shows the status alone; get and del print no error text for it.
    EXPECT_EQ(got.out, P + "[249]\n" + P + "[249] Error: \n" + P + "[249] Error: \n" + P);
    EXPECT_EQ(got.exit_code, 0);
    peer.join();
    EXPECT_EQ(peer.requests().size(), 3u);
    remove_tree(dir);
}

TEST(ClientShell, PeerHangingUpMidSessionGivesMinusOneWithoutKillingTheClient)
{
    string dir = make_temp_dir();
    // The script holds one reply, after which the peer closes the connection. The first get
    // succeeds, and the three later commands must each report -1 and come back to the prompt.
    fake_peer peer({fake_reply{{record_bytes(200, "k", "v")}, true}});
    peer.start();
    write_settings(dir, peer.port(), 4, 2);
    // The child runs with SIGPIPE at its default, so a send that raised it would
    // end the client by signal (reported by run_client).
    run_result got = run_client(dir, {"get k\nput k v\nget k\ndel k\n"});
    EXPECT_EQ(got.out, P + "[200] Value recieved: v\n" + P + "[-1]\n" + P + "[-1] Error: \n" + P + "[-1] Error: \n" + P);
    EXPECT_EQ(got.exit_code, 0);
    peer.join();
    remove_tree(dir);
}

TEST(ClientShell, ClosedStdinEndsTheShell)
{
    // The connection must not take descriptor 0: the shell would then wait
    // for commands from the server.
    // The real server is the peer here, since it never hangs up by itself.
    string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 2);
    server_proc server = start_server(dir, port);
    ASSERT_GT(server.pid, 0);
    // A new descriptor takes the lowest free number, which is 0 here. If the connection got it,
    // the client would wait for a server that sends nothing, until run_client's deadline. One
    // prompt and exit code 0 show that it found the end of input instead.
    run_result got = run_client(dir, {}, 30, STDIN_FILENO);
    EXPECT_EQ(got.out, P);
    EXPECT_EQ(got.exit_code, 0);
    stop_server(server);
    remove_tree(dir);
}

TEST(ClientShell, ClosedStdoutKeepsPromptsOffTheConnection)
{
    string dir = make_temp_dir();
    fake_peer peer({}, 200);
    peer.start();
    write_settings(dir, peer.port(), 4, 2);
    run_result got = run_client(dir, {"put k v\nget k\n"}, 30, STDOUT_FILENO);
    EXPECT_EQ(got.exit_code, 0);
    peer.join();
    auto req = peer.requests();
    // Output cannot be checked with stdout closed, so the peer's record is the evidence. Prompt
    // text written to the connection would shift or add to the bytes the peer reads, and the two
    // requests would no longer match in number, operation and key.
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].status, OP_PUT);
    EXPECT_EQ(key_of(req[0]), "k");
    EXPECT_EQ(value_of(req[0]), "v");
    EXPECT_EQ(req[1].status, OP_GET);
    EXPECT_EQ(key_of(req[1]), "k");
    remove_tree(dir);
}

TEST(ClientShell, StorageWriteFailureShowsItsStatus)
{
    string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 2);
    server_limits limits;
    limits.fsize = 100; // less than one record: every append to a set file fails
    server_proc server = start_server(dir, port, false, limits);
    ASSERT_GT(server.pid, 0);
    // Passing the server makes run_rows check that it is still running after the failed appends.
    // The second put shows that it also goes on answering on the same connection.
    run_rows(dir, "", {{"put answered 249", {"put k v\nput other v\n"}, P + "[249]\n" + P + "[249]\n" + P}},
             &server);
    stop_server(server);
    remove_tree(dir);
}

TEST(ClientInit, NoDescriptorLeftPrintsSocketCreationError)
{
    settings.listening_port = free_port(); // a port kv_open takes: the socket is the step that fails
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    testing::internal::CaptureStdout(); // takes its descriptor while there are some
    rlimit low = old;
    // Just the soft limit is lowered, so the old value can be put back without special rights.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    // Takes up each free descriptor until dup fails. With a limit of 64 the usable numbers are 0
    // to 63, and number 2 is in use already, so dup fails after 63 copies at most and the size
    // check is just a stop for the loop.
    for (int fd; held.size() < 64 && (fd = dup(2)) >= 0;)
        held.push_back(fd);
    kv_handle *h = client_init();
    // The copies are closed and the limit restored before the captured text is fetched, since that
    // and the rest of the tests may need descriptors again.
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n Socket creation error \n") << kv_handle_error(h);
    EXPECT_TRUE(kv_handle_failed(h));
    // A failed client_init still returns a handle that carries the error, and it is closed like a
    // working one.
    kv_handle_close(h);
}

// The shell over TLS prints the lines it prints in plain TCP; a TLS failure
// at connect is one line with OpenSSL's reason, and a connection the server
// breaks off later says why once on stderr.
TEST(ClientShellTls, AgainstATlsPeer)
{
    string dir = make_temp_dir();
    ASSERT_TRUE(make_test_certificates(dir));
    struct row {
        const char *name;
        string settings;          // after listening_port, tls_port and tls_ca_file lines
        std::vector<string> args; // "FILE" stands for the settings file
        bool peer_asks;           // the peer requires a client certificate
        int max_version;
        string out;               // "PORT" stands for the peer's port
        string err;
        int client_certs;         // handshakes in which the peer saw one
    };
    const string creds = "client_cert_file=" + dir + "/client.pem\nclient_key_file=" + dir + "/client.key\n";
    const string lines = P + "[200]\n" + P + "[200] Value recieved: \n" + P + "[200] Deleted successfully \n" + P;
    // The last two rows differ by protocol. In TLS 1.2 the missing client certificate fails the
    // handshake, so the connect step reports it on stdout. In TLS 1.3 the client finishes its side
    // before the server has judged the certificate, so the connection seems made and the alert
    // turns up when the first reply is read. The reason then goes to stderr, once for three failed
    // commands.
    const row rows[] = {
        {"client_tls=1 with a client certificate", "client_tls=1\n" + creds, {}, true, 0, lines, "", 1},
        {"--tls", creds, {"--settings", "FILE", "--tls"}, true, 0, lines, "", 1},
        {"every TLS setting from the options, no settings file", "",
         {"--tls", "--port", "PORT", "--tls-ca-file", dir + "/ca.pem", "--client-cert-file", dir + "/client.pem",
          "--client-key-file", dir + "/client.key", "--tls-server-name", "localhost"},
         true, 0, lines, "", 1},
        {"an option over the file's setting", "client_tls=1\n" + creds,
         {"--settings", "FILE", "--tls-ca-file", dir + "/other-ca.pem"}, true, 0,
         "\nConnection Failed: TLS handshake with 127.0.0.1:PORT failed: certificate verify failed (self-signed "
         "certificate in certificate chain)\n" +
             P + "[-1]\n" + P + "[-1] Error: \n" + P + "[-1] Error: \n" + P,
         "", 0},
        {"tls_server_name", "client_tls=1\ntls_server_name=localhost\n", {}, false, 0, lines, "", 0},
        {"the server's certificate from another CA", "client_tls=1\ntls_ca_file=" + dir + "/other-ca.pem\n", {},
         false, 0,
         "\nConnection Failed: TLS handshake with 127.0.0.1:PORT failed: certificate verify failed (unable to get "
         "local issuer certificate)\n" +
             P + "[-1]\n" + P + "[-1] Error: \n" + P + "[-1] Error: \n" + P,
         "", 0},
        {"no client certificate for a TLS 1.2 peer that requires one", "client_tls=1\n", {}, true, TLS1_2_VERSION,
         "\nConnection Failed: TLS handshake with 127.0.0.1:PORT failed: sslv3 alert handshake failure\n" + P +
             "[-1]\n" + P + "[-1] Error: \n" + P + "[-1] Error: \n" + P,
         "", 0},
        {"no client certificate for a TLS 1.3 peer that requires one", "client_tls=1\n", {}, true, 0,
         P + "[-1]\n" + P + "[-1] Error: \n" + P + "[-1] Error: \n" + P,
         "reading the reply from 127.0.0.1:PORT failed: tlsv13 alert certificate required\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tls_peer_options t;
        t.cert = dir + "/server.pem";
        t.key = dir + "/server.key";
        t.client_ca = r.peer_asks ? dir + "/ca.pem" : "";
        t.max_version = r.max_version;
        fake_tls_peer peer(t);
        ASSERT_TRUE(peer.ok());
        peer.start();
        // listening_port names a port nothing listens on: TLS goes to tls_port.
        write_file(dir + "/tls.conf", cat("listening_port=", free_port(), "\ntls_port=", peer.port(),
                                          "\ntls_ca_file=", dir, "/ca.pem\n", r.settings));
        std::vector<string> args = r.args.empty() ? std::vector<string>{"--settings", "FILE"} : r.args;
        for (string &arg : args)
            if (arg == "FILE")
                arg = dir + "/tls.conf";
            else if (arg == "PORT")
                arg = std::to_string(peer.port());
        // Fills the peer's port into an expected text, which can't be known when the rows are
        // written because each row has a new peer. The loop ends because the digits put in never
        // contain "PORT".
        auto with_port = [&](string text) {
            for (size_t at; (at = text.find("PORT")) != string::npos;)
                text.replace(at, 4, std::to_string(peer.port()));
            return text;
        };
        run_result got = run_client(dir, {"put k v\nget k\ndel k\n"}, 30, -1, args);
        EXPECT_EQ(got.out, with_port(r.out));
        EXPECT_EQ(got.err, with_port(r.err));
        // The shell ends normally even where the TLS handshake failed, as it does after a refused
        // plain connection.
        EXPECT_EQ(got.exit_code, 0);
        peer.join();
        // Tells a handshake in which the client presented its certificate from one that merely
        // succeeded: 0 is also right for a peer that does not ask.
        EXPECT_EQ(peer.client_certs(), r.client_certs);
    }
    remove_tree(dir);
}

// The client's TLS settings are strict: a value it cannot take stops it
// before the shell, with one line.
TEST(ClientShellTls, SettingsItCannotTakeAreRefused)
{
    // Each row breaks one rule and expects one line on stdout. The text quoted back is the value
    // as it was read: the blank in "tls_server_name= " is gone, and "/a=b.pem" shows as "/a", cut
    // at the second '='. With client_tls=1 alone, the missing tls_port counts as 0 and is refused.
    struct row {
        string settings;
        string line;
    } rows[] = {
        {"client_tls=yes\n", "Invalid client_tls \"yes\": allowed values are 0 and 1"},
        {"client_tls=2\n", "Invalid client_tls 2: allowed values are 0 and 1"},
        {"client_tls=1\n", "Invalid tls_port 0: allowed range is 1 to 65535 (client_tls=1 connects there)"},
        {"client_tls=1\ntls_port=70000\n",
         "Invalid tls_port 70000: allowed range is 1 to 65535 (client_tls=1 connects there)"},
        {"client_tls=1\ntls_port=8443x\n",
         "Invalid tls_port \"8443x\": allowed range is 1 to 65535 (client_tls=1 connects there)"},
        {"client_tls=1\ntls_port=8443\nclient_cert_file=c.pem\n",
         "Invalid client_cert_file: given without client_key_file; the two go together"},
        {"client_tls=1\ntls_port=8443\nclient_key_file=c.key\n",
         "Invalid client_key_file: given without client_cert_file; the two go together"},
        {"client_tls=1\ntls_port=8443\ntls_ca_file=\n", "Invalid tls_ca_file \"\": allowed values are a file name"},
        {"client_tls=1\ntls_port=8443\ntls_server_name= \n",
         "Invalid tls_server_name \"\": allowed values are a host name or an IP address"},
        {"client_tls=1\ntls_port=8443\ntls_ca_file=" + a(SETTING_PATH_SIZE) + "\n",
         "Invalid tls_ca_file: a path is at most 4095 bytes, with no zero byte"},
        {"client_tls=1\ntls_port=8443\ntls_ca_file=/a=b.pem\n", "Invalid tls_ca_file \"/a\": a path cannot hold '='"},
    };
    string dir = make_temp_dir();
    for (const row &r : rows) {
        write_file(dir + "/settings.conf", cat("listening_port=", free_port(), "\n", r.settings));
        run_result got = run_client(dir, {"get k\n"});
        // The label is cut to 80 characters because one row's settings contain a path of
        // SETTING_PATH_SIZE letters.
        EXPECT_EQ(got.out, r.line + "\n") << r.settings.substr(0, 80);
        EXPECT_EQ(got.exit_code, 255) << r.settings.substr(0, 80);
    }
    // A plain client leaves the TLS settings to the server that shares the file.
    write_file(dir + "/settings.conf", cat("listening_port=", free_port(), "\nclient_tls=0\nclient_cert_file=c.pem\n"));
    // The certificate without a key would be refused under client_tls=1. Here the client gets as
    // far as the connection attempt, which fails because nothing listens, and then the prompt.
    EXPECT_EQ(run_client(dir, {"q\n"}).out, "\nConnection Failed \n" + P);
    remove_tree(dir);
}

TEST(ClientShell, AgainstServer)
{
    string dir = make_temp_dir();
    int port = free_port();
    write_settings(dir, port, 4, 2);
    server_proc server = start_server(dir, port);
    ASSERT_GT(server.pid, 0);
    string v255 = a(255, 'v'), k255 = a(255, 'k');
    // The rows share one server and must stay in this order: "stored keys outlive the client"
    // finds color deleted by the first row and s stored by the third. Where nothing may be sent, a
    // get afterwards answers 240, which shows that no shortened value was stored. The rows about
    // ending the shell put a get behind the ending line, and its missing output is the proof.
    run_rows(dir, "",
             {
                 {"put get del get",
                  {"put color blue\nget color\ndel color\nget color\n"},
                  P + "[200]\n" + P + "[200] Value recieved: blue\n" + P + "[200] Deleted successfully \n" + P +
                      "[240] Error: Key not found!\n" + P},
                 {"absent key", {"get nothere\ndel nothere\n"},
                  P + "[240] Error: Key not found!\n" + P + "[240] Error: Key not found!\n" + P},
                 {"value with spaces", {"put s hello world\nget s\n"},
                  P + "[200]\n" + P + "[200] Value recieved: hello world\n" + P},
                 {"value stops at colon", {"put c a:b\nget c\n"}, P + "[200]\n" + P + "[200] Value recieved: a\n" + P},
                 {"empty value", {"put e\nget e\n"}, P + "[200]\n" + P + "[200] Value recieved: \n" + P},
                 {"only the first byte of the verb counts", {"put e found\ngimme k\n"},
                  P + "[200]\n" + P + "[200] Value recieved: found\n" + P},
                 {"del prints the text after the key", {"put d v\ndel d gone\n"},
                  P + "[200]\n" + P + "[200] Deleted successfully gone\n" + P},
                 {"255-character key and value travel whole", {"put " + k255 + " " + v255 + "\nget " + k255 + "\n"},
                  P + "[200]\n" + P + "[200] Value recieved: " + v255 + "\n" + P},
                 {"over-long key sends nothing", {"get " + a(256) + "\nget " + a(255) + "\n"},
                  P + "Key too long (max 255 characters)\n" + P + "[240] Error: Key not found!\n" + P},
                 {"over-long value sends nothing", {"put ov " + a(256, 'v') + "\nget ov\n"},
                  P + "Value too long (max 255 characters)\n" + P + "[240] Error: Key not found!\n" + P},
                 {"line longer than the read buffer", {"put lb " + a(3 * SHELL_READ_SIZE, 'g') + "\nget lb\n"},
                  P + "Value too long (max 255 characters)\n" + P + "[240] Error: Key not found!\n" + P},
                 {"last line without newline", {"put n v\nget n"}, P + "[200]\n" + P + "[200] Value recieved: v\n" + P},
                 {"line split across writes", {"put sp hel", "lo\nget sp\n"},
                  P + "[200]\n" + P + "[200] Value recieved: hello\n" + P},
                 {"stored keys outlive the client", {"get color\nget s\n"},
                  P + "[240] Error: Key not found!\n" + P + "[200] Value recieved: hello world\n" + P},
                 {"q ends", {"put q1 v\nq\nget q1\n"}, P + "[200]\n" + P},
                 {"empty line ends", {"put q2 v\n\nget q2\n"}, P + "[200]\n" + P},
                 {"end of input ends", {"put q3 v\n"}, P + "[200]\n" + P},
                 {"any other first byte ends", {"put q4 v\nx\nget q4\n"}, P + "[200]\n" + P},
             },
             &server);
    // The server is stopped before its folder is removed, so that it is not still using files
    // there.
    stop_server(server);
    remove_tree(dir);
}

} // namespace
