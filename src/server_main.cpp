/*
 * Takes no command-line arguments; the exit status is whatever server_main returns.
 */
#include "KVServer.h"

int main()
{
    return server_main();
}
