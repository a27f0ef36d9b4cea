/*
 * Hands control straight to client_main and makes its return value the exit status.
 */
#include "KVClient.h"

int main()
{
    return client_main();
}
