// settings.conf and its reader, shared by the server and the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The settings by name, in the order of the members of config.
enum setting_id {
    SETTING_LISTENING_PORT,
    SETTING_CACHE_SIZE,
    SETTING_THREAD_POOL_SIZE,
    SETTING_SYNC_WRITES,
    SETTING_BIND_LOOPBACK,
    SETTING_LOG_REQUESTS,
    SETTING_STATS_PORT,
    SETTING_JOURNAL_KIB,
    SETTING_TLS_PORT,
    SETTING_TLS_AUTH_CLIENTS,
    SETTING_TLS_HANDSHAKE_TIMEOUT,
    SETTING_TLS_KTLS,
    SETTING_CLIENT_TLS,
    // Texts from here on: each runs to the end of its line (see config::path).
    SETTING_TLS_CERT_FILE,
    SETTING_TLS_KEY_FILE,
    SETTING_TLS_CA_FILE,
    SETTING_CLIENT_CERT_FILE,
    SETTING_CLIENT_KEY_FILE,
    SETTING_TLS_SERVER_NAME,
    SETTING_COUNT,
    SETTING_FIRST_PATH = SETTING_TLS_CERT_FILE,
    SETTING_PATHS = SETTING_COUNT - SETTING_FIRST_PATH,
};

enum {
    // Room for a value's text as written: longer texts are kept cut, ending in "...".
    SETTING_TEXT_SIZE = 64,
    // Room for a value as a refusal line shows it (setting_shown).
    SETTING_SHOWN_SIZE = 4 * SETTING_TEXT_SIZE + 3,
    // Room for a path setting's text: longer ones are refused, not cut.
    SETTING_PATH_SIZE = 4096,
};

enum {
    MAX_WORKERS = 50, // the largest thread_pool_size: the server's per-worker tables are this size
};

struct config {
    int32_t listening_port; // used modulo 65536
    int32_t cache_size;
    int32_t thread_pool_size;
    int32_t sync_writes; // 1: a write is acknowledged once on stable storage; server only
    int32_t bind_loopback; // 0: listen on every interface; 1: on 127.0.0.1 only
    int32_t log_requests; // 1 (also when missing): a log line per hand-off and per request; 0: none
    int32_t stats_port; // 0: no metrics; 1-65535: the metrics' HTTP port; server only
    int32_t journal_kib; // size of the journal with sync_writes=1, in KiB; 0: the default; server only
    int32_t tls_port; // 0: no TLS listener; 1-65535: a second port that speaks TLS; server only
    int32_t tls_auth_clients; // 1 (also when missing): a client needs a certificate signed by tls_ca_file
    int32_t tls_handshake_timeout; // ms a TLS handshake may take; missing or 0: 10000; server only
    int32_t tls_ktls; // 1 (also when missing): kernel TLS where the kernel offers it; 0: never
    int32_t client_tls; // the client's: 1 to connect with TLS; read, not used, by the server
    int32_t pool_per_cpu; // 1: the last thread_pool_size line said 0 as a number (one worker per CPU)
    // Per setting_id, from the last line that set it:
    uint8_t written[SETTING_COUNT]; // 1: a line set it; 0: none did (the member holds its default)
    // 1: its value was a decimal number within int32_t with nothing but
    // blanks (space, tab, CR, LF) after it; 0: anything else
    uint8_t whole_number[SETTING_COUNT];
    // its value as written, blanks at both ends and the newline dropped,
    // zero-terminated (cut to fit); empty when none did
    char text[SETTING_COUNT][SETTING_TEXT_SIZE];
    // The text settings (SETTING_FIRST_PATH on), by id - SETTING_FIRST_PATH:
    // the rest of the line after the '=' run, trailing blanks and CR dropped
    // (leading ones are kept: they are part of the name); empty when no line
    // set it. A path cannot hold '=': a line whose value does is marked in
    // path_cut (and path holds the part before it).
    char path[SETTING_PATHS][SETTING_PATH_SIZE];
    uint8_t path_cut[SETTING_PATHS];   // 1: the value held another '='
    uint8_t path_long[SETTING_PATHS];  // 1: the value did not fit in SETTING_PATH_SIZE (path empty)
};

// The text of path setting `which` (SETTING_FIRST_PATH <= which < SETTING_COUNT).
inline const char *setting_path(const config *settings, int which)
{
    return settings->path[which - SETTING_FIRST_PATH];
}

// Reads "settings.conf" in the current directory into *settings.
// Returns -1 when the file cannot be opened (*settings untouched); otherwise
// zero-fills *settings (log_requests, tls_auth_clients and tls_ktls excepted:
// they start at 1), parses the file and returns the result of closing it
// (0, or negative on failure). Callers print "Invalid config file!" on < 0.
//
// Line rules: a line starting with '#' ends the file. Leading '=' are skipped;
// the name runs to the next '=', the value from after that run of '=' to the
// next '=' or the end of the line. Names match exactly; values convert as atoi,
// but for the text settings (paths), whose value is kept as text.
// Unknown names, and a known name with nothing after it, are ignored; later
// lines override earlier ones. Nothing is printed.
int read_config(config *settings);

// As read_config, from the file at path.
int read_config_path(const char *path, config *settings);

// As read_config_path; in addition, when warnings is not null, each line that
// is ignored although it is not blank gets one line there, naming the file,
// the line's number and its name as written (a long one cut as values are,
// ending in "..."): "<path> line <n>: "<name>" is
// not a setting; ignored" (syncwrites=1, cache-size=20, "sync_writes =1"), or
// "... has no value; ignored" for a setting's name with no '=' after it.
int read_config_warning(const char *path, config *settings, FILE *warnings);

// Writes into out (room for SETTING_SHOWN_SIZE bytes, zero-terminated) the
// value of setting `which` as a refusal line shows it: the text as written
// when it is a whole number, the number the member holds when no line set
// it, and otherwise the text in double quotes, its bytes below 0x20 and 0x7f
// as "\xHH" (so that "yes", "256M" and an empty value can be told apart from
// a number).
void setting_shown(const config *settings, int which, char *out);
