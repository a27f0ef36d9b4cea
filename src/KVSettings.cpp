#include "KVSettings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Applies one line as read (newline included, if any).
static void apply_line(config *settings, const char *line, size_t len)
{
    const char *end = line + len;
    const char *p = line;
    while (p < end && *p == '=')
        p++;
    const char *name = p;
    while (p < end && *p != '=')
        p++;
    std::string key(name, (size_t)(p - name));
    while (p < end && *p == '=')
        p++;
    const char *value = p;
    while (p < end && *p != '=')
        p++;
    if (value == p)
        return; // a name with nothing after it
    std::string text(value, (size_t)(p - value));
    // atoi is (int)strtol; calling strtol keeps the conversion defined for huge numbers.
    char *digits_end;
    long wide = strtol(text.c_str(), &digits_end, 10);
    int32_t number = (int32_t)wide;

    if (key == "listening_port")
        settings->listening_port = number;
    else if (key == "cache_size")
        settings->cache_size = number;
    else if (key == "thread_pool_size") {
        settings->thread_pool_size = number;
        // Only a written 0 asks for a worker per CPU: a value that is no
        // number, has more after its digits (0x10, 0.5) or wraps to 0 is
        // refused as a missing line is.
        settings->pool_per_cpu = digits_end != text.c_str() && wide == 0 &&
                                 digits_end[strspn(digits_end, " \t\r\n")] == '\0';
    }
    else if (key == "sync_writes")
        settings->sync_writes = number;
    else if (key == "bind_loopback")
        settings->bind_loopback = number;
    else if (key == "log_requests")
        settings->log_requests = number;
    else if (key == "stats_port")
        settings->stats_port = number;
    else if (key == "journal_kib")
        settings->journal_kib = number;
}

int read_config_path(const char *path, config *settings)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    memset(settings, 0, sizeof *settings);
    settings->log_requests = 1; // the request log is on unless a line turns it off

    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        if (len > 0 && line[0] == '#')
            break;
        apply_line(settings, line, (size_t)len);
    }
    free(line);
    // A file that opens but cannot be read (a directory, an I/O error) is as
    // unusable as a missing one: its settings were never seen.
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        return -1;
    return 0;
}

int read_config(config *settings)
{
    return read_config_path("settings.conf", settings);
}
