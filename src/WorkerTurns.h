// Turns for workers that share CPUs (thread_pool_size above the CPU count):
// a worker serves a batch of events only in its turn, at most one turn per
// CPU out at a time, so every worker with work serves one batch per round.
//
// Owns the turns, the line of workers waiting for one and turns_epfd.
// Threads: the main thread calls start_turns and adds each worker's epoll set
// to turns_epfd before the workers start; then each worker calls take_turn,
// end_turn and leave_turns for itself alone. Locks: turn_lock (inside
// WorkerTurns.cpp) guards the line; a worker calls in here holding no lock,
// and turns guard no data.
#pragma once

#include "KVSettings.h"

// Every worker's epoll set (added by the main thread, data.u32 the worker's
// number), readable while that worker has events; made by start_turns.
extern int turns_epfd;

// Before the workers start: cpus turns for workers workers. A failure to make
// turns_epfd is reported and ends the process (EXIT_FATAL).
void start_turns(int cpus, int workers);
// Returns once worker me has a turn, or after TURN_WAIT_MS in line with one
// beyond the CPU count. The caller holds no lock and no turn.
void take_turn(int me);
// Ends worker me's turn, handing it on to the workers in line (and lining up
// those with events that have not asked yet). The caller holds no lock.
void end_turn(int me);
// Worker me, whose epoll set is epfd, ends: it is never put in line again,
// and a turn it was already given is passed on. The caller holds no lock and
// no turn.
void leave_turns(int me, int epfd);
