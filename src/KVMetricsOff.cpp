// Built in place of KVMetrics.cpp when prometheus-cpp or civetweb is missing:
// the server then refuses a non-zero stats_port at start-up.
#include "KVMetrics.h"

#include <cstdio>

bool metrics_available()
{
    return false;
}

int metrics_start(const config *)
{
    fprintf(stderr, "metrics: this server was built without prometheus-cpp\n");
    return -1;
}
