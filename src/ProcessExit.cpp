#include "ProcessExit.h"

#include <cstdio>
#include <unistd.h>

void fatal_exit(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
