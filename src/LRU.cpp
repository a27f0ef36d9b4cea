// Placeholder until the cache lands: every lookup misses.
#include "LRU.h"

#include <cstdio>

void init_cache(int) {}
int cache_get(const char *, char *) { return 0; }
void cache_put(const char *, const char *) {}
int cache_del(const char *) { return 0; }
void print_cache() {}
