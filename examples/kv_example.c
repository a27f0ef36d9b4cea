/* Stores, reads and deletes one key on a running server, from C:
 *   kv_example_c [host [port]]     (defaults 127.0.0.1 and 8080)
 * Exits 0 when every reply is the expected one, 1 otherwise. */
#include <kvstore/kvstore.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    int port = argc > 2 ? atoi(argv[2]) : 8080;
    int sock = kv_connect(host, port);
    if (sock < 0) {
        fprintf(stderr, "kv_example_c: cannot connect to %s:%d\n", host, port);
        return 1;
    }

    /* Whole 256-byte fields: text, then zeros (the initialiser zero-fills). */
    char key[KV_FIELD_SIZE] = "greeting.c", value[KV_FIELD_SIZE] = "hello from C";

    int put_status = kv_put(sock, key, value);
    printf("put %s -> %d\n", key, put_status);

    memset(value, 0, sizeof value);
    int get_status = kv_get(sock, key, value);
    printf("get %s -> %d %.*s\n", key, get_status, KV_FIELD_SIZE, value);

    int del_status = kv_del(sock, key);
    printf("del %s -> %d\n", key, del_status);

    int gone_status = kv_get(sock, key, value);
    printf("get %s -> %d\n", key, gone_status);

    kv_close(sock);
    return put_status == KV_OK && get_status == KV_OK && strcmp(value, "hello from C") == 0 &&
                   del_status == KV_OK && gone_status == KV_NOT_FOUND
               ? 0
               : 1;
}
