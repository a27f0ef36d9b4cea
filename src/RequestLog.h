// The request log: the hand-off line of each connection and the line of each
// request, on stdout, in order per worker.
//
// Owns each thread's ring of formatted lines (made at its first line) and the
// log writer thread that writes every worker's rings to stdout. Threads: each
// worker formats into its own ring and publishes it (log_flush) without a
// lock; the writer alone writes stdout and frees room; the main thread starts
// the writer before the workers and, at the stop or a fatal error, waits for
// it through log_pending. Locks: log_lock (inside RequestLog.cpp) only for
// the writer's sleeps, a worker's wait for room and adding a ring; nothing
// here is called with, or takes, a lock of the cache, the storage or the
// connections.
#pragma once

#include "KVMessageFormat.h"
#include "KVSettings.h"

#include <cstddef>
#include <cstdint>

// log_requests=0 drops the hand-off and request lines; set before the workers start.
extern bool log_requests_on;
// Set by start_log_writer, before the workers start; without it (tests) each
// thread writes its lines itself, at once.
extern bool log_writer_on;

enum {
    // The longest request log line: tag, socket number, two whole fields of
    // control bytes, each written as four.
    REQUEST_LOG_MAX = 13 + 11 + 6 + 4 * FIELD_SIZE + 7 + 4 * FIELD_SIZE + 1,
};

// Writes the log line of request m arriving on sock into out (room for
// REQUEST_LOG_MAX bytes, no terminator added): "[GET][Socket:%d] Key:%s\n",
// "[PUT][Socket:%d] Key:%s Value:%s\n" or "[DEL][Socket:%d] Key:%s\n", each
// text read no further than its field, its bytes below 0x20 and 0x7f written
// as "\xHH" (two lowercase hex digits) and every other byte as it is.
// Returns its length; 0 for an op code that is not logged. Up to 7 bytes after
// the line may be overwritten (fields are copied a word at a time), within the
// REQUEST_LOG_MAX bytes out must have room for.
size_t format_request_log(char *out, const message *m, int sock);

// Hands the calling thread's log lines so far, whole, to the log writer
// thread: one atomic store, and a wake-up only when the writer sleeps or has
// gathered enough. When no writer runs (server_main starts it; tests calling
// dispatch need not), writes them itself.
void log_flush();

// Starts the log writer thread (before the workers start; main thread). A
// failure to start it is reported and ends the process (EXIT_FATAL).
void start_log_writer();
// Bytes handed to the writer (log_flush) and not yet written; any thread.
uint64_t log_pending();
// Formats "[Worker thread] New client assigned at socket <fd>" into the
// calling thread's ring, waiting only while the ring is full; handed on at
// its next log_flush.
void log_assignment(int fd);
// Formats the log line of request m on sock (format_request_log) into the
// calling thread's ring, as log_assignment does.
void log_request(const message *m, int sock);
