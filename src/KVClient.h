// The client program: settings, connection, interactive shell, load worker.
#pragma once
int client_main();
