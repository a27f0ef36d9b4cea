// settings.conf and its reader, shared by the server and the client.
#pragma once

#include <cstdint>

struct config {
    int32_t listening_port; // used modulo 65536
    int32_t cache_size;
    int32_t thread_pool_size;
    int32_t sync_writes; // 1: a write is acknowledged once on stable storage; server only
    int32_t bind_loopback; // 0: listen on every interface; 1: on 127.0.0.1 only
    int32_t log_requests; // 1 (also when missing): a log line per hand-off and per request; 0: none
    int32_t stats_port; // 0: no metrics; 1-65535: the metrics' HTTP port; server only
    int32_t journal_kib; // size of the journal with sync_writes=1, in KiB; 0: the default; server only
    int32_t pool_per_cpu; // 1: the last thread_pool_size line said 0 as a number (one worker per CPU)
};

// Reads "settings.conf" in the current directory into *settings.
// Returns -1 when the file cannot be opened (*settings untouched); otherwise
// zero-fills *settings (log_requests excepted: it starts at 1), parses the file and returns the result of closing it
// (0, or negative on failure). Callers print "Invalid config file!" on < 0.
//
// Line rules: a line starting with '#' ends the file. Leading '=' are skipped;
// the name runs to the next '=', the value from after that run of '=' to the
// next '=' or the end of the line. Names match exactly; values convert as atoi.
// Unknown names, and a known name with nothing after it, are ignored; later
// lines override earlier ones.
int read_config(config *settings);

// As read_config, from the file at path.
int read_config_path(const char *path, config *settings);
