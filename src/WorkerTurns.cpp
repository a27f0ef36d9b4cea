// Turns for workers that share CPUs.
#include "WorkerTurns.h"

#include "ProcessExit.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <semaphore.h>
#include <sys/epoll.h>

// The scheduler shares a CPU per thread, and a busy worker keeps it for a
// whole slice (a tick, 4 ms) while the others' connections wait; yielding
// after each batch shortens that wait but makes the busiest workers lose the
// CPU to every worker that wakes, so connections on a worker that holds more
// of them starve. So while workers share CPUs, a worker serves a batch (one read
// of each ready connection) only in its turn. At most one turn per CPU is out
// at a time; a worker that wants one while none is free waits in line. A
// worker ending its turn with nobody in line first looks which other workers
// have events and puts them in line (they may not have run yet to ask), so
// it cannot take the turn again while another worker's connections wait.
// Each worker with work then serves one batch per round, and no reply waits
// more than a round. A worker waiting for its turn holds no lock and no turn,
// so the line always moves; turns guard no data, so one waits at most
// TURN_WAIT_MS.
enum { TURN_WAIT_MS = 10 };
int turns_epfd = -1; // every worker's epoll set, readable while that worker has events; made before the workers start
static std::mutex turn_lock;
static int turns_free;                // guarded by turn_lock; the CPU count before the workers start
static int turn_line[MAX_WORKERS];    // guarded by turn_lock: turn_line[(turn_head + k) % MAX_WORKERS], k < turn_waiting
static int turn_head, turn_waiting;   // guarded by turn_lock
static bool turn_queued[MAX_WORKERS]; // guarded by turn_lock: in line, or given the turn and not yet taken it
static bool turn_left[MAX_WORKERS];   // guarded by turn_lock: the worker has ended; never put in line again
static bool turn_held[MAX_WORKERS];   // guarded by turn_lock: serving its batch; it asks again after it
static sem_t turn_given[MAX_WORKERS]; // posted when the turn passes to that worker

// Before the workers start: cpus turns for workers workers.
void start_turns(int cpus, int workers)
{
    turns_free = cpus;
    for (int i = 0; i < workers; i++)
        sem_init(&turn_given[i], 0, 0);
    turns_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (turns_epfd < 0) {
        perror("epoll_create1: turns");
        fatal_exit(EXIT_FATAL);
    }
}

// Takes worker w out of the line. False when it is not there (it was given
// the turn, or never lined up). The caller holds turn_lock.
static bool leave_line(int w)
{
    for (int k = 0; k < turn_waiting; k++) {
        if (turn_line[(turn_head + k) % MAX_WORKERS] != w)
            continue;
        for (int j = k; j + 1 < turn_waiting; j++)
            turn_line[(turn_head + j) % MAX_WORKERS] = turn_line[(turn_head + j + 1) % MAX_WORKERS];
        turn_waiting--;
        turn_queued[w] = false;
        return true;
    }
    return false;
}

// Adds worker w to the end of the line. The caller holds turn_lock.
static void line_up(int w)
{
    turn_line[(turn_head + turn_waiting) % MAX_WORKERS] = w;
    turn_waiting++;
    turn_queued[w] = true;
}

// Returns once worker me has a turn, or after TURN_WAIT_MS in line with one
// beyond the CPU count: turns only share out CPU time, and a turn given to a
// worker that is slow to come for it (descheduled, or put in line for events
// it had already served) must not stop every other. The caller holds no lock
// and no turn.
void take_turn(int me)
{
    {
        std::lock_guard<std::mutex> guard(turn_lock);
        if (!turn_queued[me]) {
            if (turns_free > 0 && turn_waiting == 0) {
                turns_free--;
                turn_held[me] = true;
                return;
            }
            line_up(me);
        }
    }
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += TURN_WAIT_MS * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    int r;
    while ((r = sem_clockwait(&turn_given[me], CLOCK_MONOTONIC, &until)) != 0 && errno == EINTR) // stopped and continued
        ;
    if (r != 0) {
        bool lined;
        {
            std::lock_guard<std::mutex> guard(turn_lock);
            lined = leave_line(me);
            if (lined) {
                turns_free--;
                turn_held[me] = true;
            }
        }
        if (lined)
            return;
        // Given meanwhile: the post is there or on its way.
        while (sem_wait(&turn_given[me]) != 0 && errno == EINTR)
            ;
    }
    std::lock_guard<std::mutex> guard(turn_lock);
    turn_queued[me] = false;
    turn_held[me] = true;
}

// Ends worker me's turn, handing it to the first worker in line, if any, and
// every other turn free to the workers behind: a worker lined up here while
// another CPU's turn is free would otherwise leave that CPU idle until the
// line empties. The caller holds no lock.
void end_turn(int me)
{
    int next[MAX_WORKERS], given = 0;
    {
        std::lock_guard<std::mutex> guard(turn_lock);
        turn_held[me] = false;
        turns_free++;
        if (turn_waiting == 0) {
            epoll_event ready[MAX_WORKERS];
            int n = epoll_wait(turns_epfd, ready, MAX_WORKERS, 0);
            for (int i = 0; i < n; i++) {
                int w = (int)ready[i].data.u32;
                if (w != me && !turn_queued[w] && !turn_held[w] && !turn_left[w])
                    line_up(w);
            }
        }
        while (turns_free > 0 && turn_waiting > 0) {
            next[given++] = turn_line[turn_head];
            turn_head = (turn_head + 1) % MAX_WORKERS;
            turn_waiting--;
            turns_free--;
        }
    }
    for (int i = 0; i < given; i++)
        sem_post(&turn_given[next[i]]);
}

// Worker me, whose epoll set is epfd, ends: it is never put in line again,
// and leaves the line, passing on a turn it was already given. The caller
// holds no lock and no turn.
void leave_turns(int me, int epfd)
{
    bool given = false;
    {
        std::lock_guard<std::mutex> guard(turn_lock);
        turn_left[me] = true;
        epoll_ctl(turns_epfd, EPOLL_CTL_DEL, epfd, nullptr);
        given = turn_queued[me] && !leave_line(me);
    }
    if (given) {
        take_turn(me);
        end_turn(me);
    }
}
