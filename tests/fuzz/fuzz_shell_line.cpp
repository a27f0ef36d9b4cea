// Arbitrary bytes on the shell's standard input, arriving in arbitrary pieces,
// through its line splitting and line parsing (no connection).
//
// Input: byte 0 seeds the piece sizes and picks the room kept per line (the
// shell's own, or a few bytes so that cutting is exercised); the rest is what
// the user types. The pieces go through a pipe in packet mode, so each read
// the shell makes returns exactly one piece.
// Checks: the lines come out in order, each the typed line cut to the room
// kept, a last line without a newline included; end of input stays the end.
// Every line parses to one of the known results; the key and value fields
// hold at most 255 characters, zeros after them, and are taken from where the
// line says; a rejected line leaves both fields zero; with the shell's room,
// the kept part of a line parses exactly like the whole line. Each line is
// parsed from a buffer of its exact size, so a read past it is caught.
#include "KVClient.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

static bool all_zero(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

static bool ends_key(const std::string &line, size_t at)
{
    return at == line.size() || line[at] == '\0' || line[at] == ' ' || line[at] == '\n';
}

static bool ends_value(const std::string &line, size_t at)
{
    return at == line.size() || line[at] == '\0' || line[at] == ':' || line[at] == '\n';
}

struct parsed {
    int result;
    char key[FIELD_SIZE];
    char value[FIELD_SIZE];
};

// Parses from a heap copy of exactly the line's bytes, fields on the heap too.
static parsed parse_exact(const std::string &line)
{
    std::vector<char> bytes(line.begin(), line.end());
    char *key = (char *)malloc(FIELD_SIZE), *value = (char *)malloc(FIELD_SIZE);
    check(key != nullptr && value != nullptr, "out of memory");
    memset(key, 'X', FIELD_SIZE);
    memset(value, 'X', FIELD_SIZE);
    parsed p;
    p.result = parse_shell_line(bytes.data(), bytes.size(), key, value);
    memcpy(p.key, key, FIELD_SIZE);
    memcpy(p.value, value, FIELD_SIZE);
    free(key);
    free(value);
    return p;
}

static void check_parse(const std::string &line, const parsed &p)
{
    check(p.result == LINE_OK || p.result == LINE_NO_KEY || p.result == LINE_KEY_TOO_LONG ||
              p.result == LINE_VALUE_TOO_LONG,
          "known result");
    if (p.result != LINE_OK) {
        check(all_zero(p.key, FIELD_SIZE) && all_zero(p.value, FIELD_SIZE), "rejected line leaves zero fields");
        return;
    }
    size_t klen = (size_t)field_len(p.key), vlen = (size_t)field_len(p.value);
    check(klen >= 1 && klen <= FIELD_SIZE - 1, "key of 1 to 255 characters");
    check(vlen <= FIELD_SIZE - 1, "value of at most 255 characters");
    check(all_zero(p.key + klen, FIELD_SIZE - klen), "zeros after the key");
    check(all_zero(p.value + vlen, FIELD_SIZE - vlen), "zeros after the value");

    check(line.size() >= 4 + klen && memcmp(line.data() + 4, p.key, klen) == 0, "key taken from the fifth byte");
    size_t key_end = 4 + klen;
    check(ends_key(line, key_end), "key ends at zero, space, newline or the end");
    for (size_t i = 5; i < key_end; i++)
        check(!ends_key(line, i), "key stops at its first end");

    if (key_end == line.size() || line[key_end] != ' ') {
        check(vlen == 0, "no value unless the key ended at a space");
        return;
    }
    size_t value_start = key_end + 1;
    check(line.size() >= value_start + vlen && memcmp(line.data() + value_start, p.value, vlen) == 0,
          "value taken after the space");
    check(ends_value(line, value_start + vlen), "value ends at zero, colon, newline or the end");
    for (size_t i = value_start; i < value_start + vlen; i++)
        check(!ends_value(line, i), "value stops at its first end");
}

static bool same_parse(const parsed &a, const parsed &b)
{
    return a.result == b.result && memcmp(a.key, b.key, FIELD_SIZE) == 0 && memcmp(a.value, b.value, FIELD_SIZE) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    uint32_t seed = data[0];
    const char *typed = (const char *)data + 1;
    size_t typed_len = size - 1;
    size_t cap = (seed & 1) == 0 ? (size_t)SHELL_LINE_KEPT : 1 + (seed >> 1) % 16;

    // The typed lines: split at each newline; a non-empty rest is a line too.
    std::vector<std::string> expected;
    size_t from = 0;
    for (size_t i = 0; i < typed_len; i++) {
        if (typed[i] == '\n') {
            expected.emplace_back(typed + from, i - from);
            from = i + 1;
        }
    }
    if (from < typed_len)
        expected.emplace_back(typed + from, typed_len - from);

    // Every piece is one packet of a pipe large enough to take them all
    // without blocking: up to 32 small pieces, then the rest (which the
    // kernel splits into packets of at most 4096 bytes).
    int p[2];
    check(pipe2(p, O_DIRECT | O_CLOEXEC) == 0, "packet pipe");
    check(fcntl(p[1], F_SETPIPE_SZ, 1 << 20) >= (1 << 20), "pipe room");
    size_t sent = 0;
    uint32_t r = seed * 2654435761u + 1;
    for (int piece = 0; piece < 32 && sent < typed_len; piece++) {
        r = r * 1103515245u + 12345u;
        size_t n = 1 + (r >> 16) % 64;
        if (n > typed_len - sent)
            n = typed_len - sent;
        check(write(p[1], typed + sent, n) == (ssize_t)n, "piece written");
        sent += n;
    }
    if (sent < typed_len)
        check(write(p[1], typed + sent, typed_len - sent) == (ssize_t)(typed_len - sent), "rest written");
    close(p[1]);

    shell_input in;
    shell_input_init(&in, p[0]);
    char *line = (char *)malloc(cap);
    check(line != nullptr, "out of memory");
    size_t taken = 0, len = 0;
    while (read_shell_line(&in, line, cap, &len) == 1) {
        check(taken < expected.size(), "no more lines than typed");
        const std::string &whole = expected[taken];
        check(len <= cap, "line within its room");
        std::string kept(line, len);
        check(kept == whole.substr(0, cap), "line is the typed line, in order, cut to its room");
        parsed got = parse_exact(kept);
        check_parse(kept, got);
        if (cap == (size_t)SHELL_LINE_KEPT && whole.size() > kept.size())
            check(same_parse(got, parse_exact(whole)), "the kept part parses like the whole line");
        taken++;
    }
    check(taken == expected.size(), "every typed line taken");
    check(read_shell_line(&in, line, cap, &len) == 0, "end of input stays the end");
    free(line);
    close(p[0]);
    return 0;
}
