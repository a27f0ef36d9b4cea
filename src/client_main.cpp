/*
 * Runs client_main on the command line; its result becomes the exit status.
 */
#include "KVClient.h"

int main(int argc, char **argv)
{
    return client_main(argc, argv);
}
