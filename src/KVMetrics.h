// The metrics listener (stats_port): GET or HEAD /metrics answers in the
// Prometheus text exposition format 0.0.4, from the figures of KVStats summed
// at each scrape and the process's own (memory, CPU, descriptors). Any other
// path is 404, any other method 405; a request that is malformed, too large
// or not finished within 300 ms is answered 400 or closed by the HTTP server
// (civetweb), which serves at most 8 requests at once on threads of its own, so
// a scrape never runs on, or waits for, a worker. Counters and gauges only:
// never a key or a value.
#pragma once

#include "KVSettings.h"

// False when the server was built without prometheus-cpp and civetweb.
bool metrics_available();

// Starts listening on settings->stats_port, on 127.0.0.1 alone when
// bind_loopback is 1, else on every interface. Call once, after storage_init,
// before the first accept. 0 when listening; -1, with a line on stderr, when
// the port cannot be bound or metrics are not available.
int metrics_start(const config *settings);
