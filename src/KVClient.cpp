#include "KVClient.h"
int client_main() { return 0; }
