/* Stores, reads and deletes one key on a running server, from C:
 *   kv_example_c [host [port]]     (defaults 127.0.0.1 and 8080)
 * TLS and timeouts come from the environment, when set:
 *   KV_TLS=1               connect in TLS
 *   KV_TLS_CA_FILE         the CAs that verify the server (default: the system's)
 *   KV_TLS_CERT_FILE, KV_TLS_KEY_FILE   a client certificate and its key
 *   KV_TLS_SERVER_NAME     the name the server's certificate must carry (default: host)
 *   KV_CONNECT_TIMEOUT_MS, KV_REQUEST_TIMEOUT_MS   (default 0: none)
 * Exits 0 when every reply is the expected one, 1 otherwise. */
#include <kvstore/kvstore.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int env_number(const char *name)
{
    const char *text = getenv(name);
    return text != NULL ? atoi(text) : 0;
}

int main(int argc, char **argv)
{
    struct kv_options options;
    kv_options_init(&options, sizeof options);
    options.host = argc > 1 ? argv[1] : "127.0.0.1";
    options.port = argc > 2 ? atoi(argv[2]) : 8080;
    options.tls = env_number("KV_TLS") == 1;
    options.tls_ca_file = getenv("KV_TLS_CA_FILE");
    options.tls_cert_file = getenv("KV_TLS_CERT_FILE");
    options.tls_key_file = getenv("KV_TLS_KEY_FILE");
    options.tls_server_name = getenv("KV_TLS_SERVER_NAME");
    options.connect_timeout_ms = env_number("KV_CONNECT_TIMEOUT_MS");
    options.request_timeout_ms = env_number("KV_REQUEST_TIMEOUT_MS");

    kv_handle *h;
    if (kv_open(&options, &h) != 0) {
        fprintf(stderr, "kv_example_c: %s\n", kv_handle_error(h));
        kv_handle_close(h);
        return 1;
    }

    /* Whole 256-byte fields: text, then zeros (the initialiser zero-fills). */
    char key[KV_FIELD_SIZE] = "greeting.c", value[KV_FIELD_SIZE] = "hello from C";

    int put_status = kv_handle_put(h, key, value);
    printf("put %s -> %d\n", key, put_status);

    memset(value, 0, sizeof value);
    int get_status = kv_handle_get(h, key, value);
    printf("get %s -> %d %.*s\n", key, get_status, KV_FIELD_SIZE, value);

    int del_status = kv_handle_del(h, key);
    printf("del %s -> %d\n", key, del_status);

    int gone_status = kv_handle_get(h, key, value);
    printf("get %s -> %d\n", key, gone_status);

    /* A -1 above: the handle says why. */
    if (kv_handle_failed(h))
        fprintf(stderr, "kv_example_c: %s\n", kv_handle_error(h));
    kv_handle_close(h);
    return put_status == KV_OK && get_status == KV_OK && strcmp(value, "hello from C") == 0 &&
                   del_status == KV_OK && gone_status == KV_NOT_FOUND
               ? 0
               : 1;
}
