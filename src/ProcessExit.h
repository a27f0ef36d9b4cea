#pragma once

// How the server ends on a fatal error.
//
// Exit statuses: EXIT_FATAL for a failure that a restart may mend (a port in
// use, a failed system call, a disk that failed a sync); EXIT_NO_RESTART for
// a start refused for a reason that only the operator can mend (a refused or
// missing settings.conf, a damaged journal, a cache too large to allocate).
// The systemd unit lists EXIT_NO_RESTART in RestartPreventExitStatus=, so it
// is not retried in a loop.
enum { EXIT_FATAL = 1, EXIT_NO_RESTART = 255 };

// Ends the process with `status` at once, after flushing stdout and stderr.
// Any thread may call it, at any point after start-up began. Unlike exit(),
// it runs no static destructors: other threads (workers, the journal's
// commit and checkpoint threads) may still be using those objects, and a
// destructor that waits for such a thread would never return.
[[noreturn]] void fatal_exit(int status);

// Makes fatal_exit call flush first (the server's request log: lines already
// handed on are written out, within a bound). flush may be called from any
// thread that ends the process, and must not wait without a bound. Set once,
// before any other thread starts.
void fatal_exit_flush(void (*flush)());
