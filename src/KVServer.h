// The server: start-up, the accept loop, the worker pool and request dispatch.
#pragma once

#include "KVMessageFormat.h"
#include "KVSettings.h"

enum {
    MAX_WORKERS = 50, // size of the pipes table
};

// The server's entry point. Returns -1 on unreadable or out-of-range settings;
// otherwise never returns (fatal errors exit with status 1).
int server_main();

// Prints the refusal line and returns -1 when a setting is out of range, else 0.
int check_server_settings(const config *settings);

// Thread body of one worker; args points at its pipe pair (read end first).
void *worker(void *args);

// Performs the request in m against cache and storage and turns m into its
// reply in place. The log line goes to the calling thread's log buffer.
// Requests on one key are serialised across the cache and the storage step.
void dispatch(message *m, int sock);

// Writes the calling thread's buffered log lines to stdout as whole lines.
void log_flush();
