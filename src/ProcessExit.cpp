/*
 * Runs an optional registered hook, flushes stdio, then ends the process.
 */
#include "ProcessExit.h"

#include <cstdio>
#include <unistd.h>

static void (*before_exit)(); // set before the other threads start

void fatal_exit_flush(void (*flush)())
{
    before_exit = flush;
}

void fatal_exit(int status)
{
    if (before_exit != nullptr)
        before_exit();
    // _exit discards unwritten stdio buffers, so both flushes must precede it.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
