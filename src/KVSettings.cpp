#include "KVSettings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const setting_names[SETTING_COUNT] = {
    "listening_port", "cache_size", "thread_pool_size", "sync_writes",
    "bind_loopback",  "log_requests", "stats_port",     "journal_kib",
    "tls_port",       "tls_auth_clients", "tls_handshake_timeout", "tls_ktls", "client_tls",
    "tls_cert_file",  "tls_key_file", "tls_ca_file",    "client_cert_file", "client_key_file", "tls_server_name",
};

const char blanks[] = " \t\r\n";

int32_t config::*const members[SETTING_COUNT] = {
    &config::listening_port, &config::cache_size,   &config::thread_pool_size, &config::sync_writes,
    &config::bind_loopback,  &config::log_requests, &config::stats_port,       &config::journal_kib,
    &config::tls_port,       &config::tls_auth_clients, &config::tls_handshake_timeout, &config::tls_ktls,
    &config::client_tls,
    // The text settings have no number.
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int setting_of(const std::string &name)
{
    for (int i = 0; i < SETTING_COUNT; i++)
        if (name == setting_names[i])
            return i;
    return -1;
}

// Keeps text, blanks at both ends dropped, in out (SETTING_TEXT_SIZE bytes),
// its end replaced by "..." when it does not fit.
void keep_text(char *out, const std::string &text)
{
    size_t first = text.find_first_not_of(blanks);
    size_t len = 0;
    if (first != std::string::npos)
        len = text.find_last_not_of(blanks) + 1 - first;
    else
        first = 0;
    if (len < SETTING_TEXT_SIZE) {
        memcpy(out, text.data() + first, len);
        out[len] = '\0';
        return;
    }
    memcpy(out, text.data() + first, SETTING_TEXT_SIZE - 4);
    memcpy(out + SETTING_TEXT_SIZE - 4, "...", 4);
}

// Appends text to out, in double quotes, with its control bytes as \xHH.
void quote(std::string &out, const char *text, size_t len)
{
    out += '"';
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    out += '"';
}

void warn(FILE *warnings, const char *path, long line_number, const std::string &name, const char *what)
{
    // Cut as a value is kept (keep_text): a line of any length gets a line of bounded length.
    std::string cut = name.size() < SETTING_TEXT_SIZE ? name : name.substr(0, SETTING_TEXT_SIZE - 4) + "...";
    std::string shown;
    quote(shown, cut.data(), cut.size());
    fprintf(warnings, "%s line %ld: %s %s; ignored\n", path, line_number, shown.c_str(), what);
}

// A text setting's value: value to the next '=' (at stop) or the line's end
// (end), trailing blanks and CR dropped.
void apply_path(config *settings, int which, const char *value, const char *stop, const char *end)
{
    int i = which - SETTING_FIRST_PATH;
    std::string text(value, (size_t)(stop - value));
    text.erase(text.find_last_not_of(blanks) + 1);
    settings->written[which] = 1;
    settings->whole_number[which] = 0;
    keep_text(settings->text[which], text);
    std::string rest(stop, (size_t)(end - stop));
    settings->path_cut[i] = rest.find_first_not_of(blanks) != std::string::npos;
    settings->path_long[i] = text.size() >= SETTING_PATH_SIZE;
    if (settings->path_long[i])
        text.clear();
    memcpy(settings->path[i], text.c_str(), text.size() + 1);
}

// Applies one line as read (newline included, if any).
void apply_line(config *settings, const char *line, size_t len, FILE *warnings, const char *path,
                long line_number)
{
    const char *end = line + len;
    const char *p = line;
    while (p < end && *p == '=')
        p++;
    const char *name = p;
    while (p < end && *p != '=')
        p++;
    std::string key(name, (size_t)(p - name));
    bool has_equals = p < end;
    while (p < end && *p == '=')
        p++;
    const char *value = p;
    while (p < end && *p != '=')
        p++;
    int which = setting_of(key);
    if (value == p || which < 0) {
        // Ignored: unknown, or a name with nothing after it. Said so unless
        // the line is blank (or all '=').
        if (warnings == nullptr)
            return;
        std::string bare = key;
        if (!has_equals)
            bare.erase(bare.find_last_not_of("\r\n") + 1); // the line's end is not part of the name
        if (bare.find_first_not_of(blanks) == std::string::npos)
            return;
        warn(warnings, path, line_number, bare, setting_of(bare) >= 0 ? "has no value" : "is not a setting");
        return;
    }
    if (which >= SETTING_FIRST_PATH) {
        apply_path(settings, which, value, p, end);
        return;
    }
    std::string text(value, (size_t)(p - value));
    // atoi is (int)strtol; calling strtol keeps the conversion defined for huge numbers.
    char *digits_end;
    errno = 0;
    long wide = strtol(text.c_str(), &digits_end, 10);
    bool in_range = errno != ERANGE && wide >= INT32_MIN && wide <= INT32_MAX;
    size_t digits = (size_t)(digits_end - text.c_str());
    bool blanks_after = digits_end[strspn(digits_end, blanks)] == '\0'; // up to a zero byte, as atoi reads
    // A zero byte is not a blank: a whole number has only blanks after it to the line's end.
    bool whole = digits > 0 && in_range && text.find_first_not_of(blanks, digits) == std::string::npos;

    settings->*members[which] = (int32_t)wide;
    settings->written[which] = 1;
    settings->whole_number[which] = whole;
    keep_text(settings->text[which], text);
    // Only a written 0 asks for a worker per CPU: a value that is no number,
    // has more after its digits (0x10, 0.5) or wraps to 0 is refused as a
    // missing line is.
    if (which == SETTING_THREAD_POOL_SIZE)
        settings->pool_per_cpu = digits > 0 && wide == 0 && blanks_after;
}

} // namespace

int read_config_warning(const char *path, config *settings, FILE *warnings)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;
    memset(settings, 0, sizeof *settings);
    settings->log_requests = 1; // the request log is on unless a line turns it off
    settings->tls_auth_clients = 1; // a TLS port asks for client certificates unless a line says not
    settings->tls_ktls = 1;

    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    long line_number = 0;
    while ((len = getline(&line, &cap, f)) >= 0) {
        line_number++;
        if (len > 0 && line[0] == '#')
            break;
        apply_line(settings, line, (size_t)len, warnings, path, line_number);
    }
    free(line);
    // A file that opens but cannot be read (a directory, an I/O error) is as
    // unusable as a missing one: its settings were never seen.
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        return -1;
    return 0;
}

int read_config_path(const char *path, config *settings)
{
    return read_config_warning(path, settings, nullptr);
}

int read_config(config *settings)
{
    return read_config_path("settings.conf", settings);
}

void setting_shown(const config *settings, int which, char *out)
{
    const char *text = settings->text[which];
    if (which >= SETTING_FIRST_PATH) {
        std::string shown;
        quote(shown, text, strlen(text));
        snprintf(out, SETTING_SHOWN_SIZE, "%s", shown.c_str());
    } else if (!settings->written[which]) {
        snprintf(out, SETTING_SHOWN_SIZE, "%d", settings->*members[which]);
    } else if (settings->whole_number[which]) {
        snprintf(out, SETTING_SHOWN_SIZE, "%s", text);
    } else {
        std::string shown;
        quote(shown, text, strlen(text));
        snprintf(out, SETTING_SHOWN_SIZE, "%s", shown.c_str());
    }
}
