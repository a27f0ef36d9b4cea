/*
 * Passes the arguments and the process's own output streams to tool_run, whose result becomes the
 * exit status.
 */
#include "SetFileTool.h"

#include <cstdio>

int main(int argc, char **argv)
{
    return tool_run(argc, argv, stdout, stderr);
}
