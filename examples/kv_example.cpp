// Stores, reads and deletes one key on a running server:
//   kv_example [host [port]]     (defaults 127.0.0.1 and 8080)
// Exits 0 when every reply is the expected one, 1 otherwise.
#include <kvstore/KVClientLibrary.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The calls send and fill whole 256-byte fields: text, then zeros.
static void set_text(char *field, const char *text)
{
    memset(field, 0, FIELD_SIZE);
    strncpy(field, text, FIELD_SIZE - 1);
}

int main(int argc, char **argv)
{
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 8080;
    int sock = kv_connect(host, port);
    if (sock < 0) {
        fprintf(stderr, "kv_example: cannot connect to %s:%d\n", host, port);
        return 1;
    }

    char key[FIELD_SIZE], value[FIELD_SIZE], error[FIELD_SIZE];
    set_text(key, "greeting");
    set_text(value, "hello from kv_example");
    memset(error, 0, sizeof error);

    int put_status = put(sock, key, value, error);
    printf("put %s -> %d\n", key, put_status);

    memset(value, 0, sizeof value);
    int get_status = get(sock, key, value, error);
    printf("get %s -> %d %.*s\n", key, get_status, field_len(value), value);

    int del_status = del(sock, key, error);
    printf("del %s -> %d\n", key, del_status);

    int gone_status = get(sock, key, value, error);
    printf("get %s -> %d %.*s\n", key, gone_status, field_len(error), error);

    close(sock);
    bool ok = put_status == STATUS_OK && get_status == STATUS_OK && strcmp(value, "hello from kv_example") == 0 &&
              del_status == STATUS_OK && gone_status == STATUS_NOT_FOUND;
    return ok ? 0 : 1;
}
