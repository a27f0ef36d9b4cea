/* Stores, reads and deletes one key on a running server, from C:
 *   kv_example_c [host [port]]     (defaults 127.0.0.1 and 8080)
 * TLS and timeouts come from the environment, when set (a value that is no
 * whole number stops it):
 *   KV_TLS=1               connect in TLS
 *   KV_TLS_CA_FILE         the CAs that verify the server (default: the system's)
 *   KV_TLS_CERT_FILE, KV_TLS_KEY_FILE   a client certificate and its key
 *   KV_TLS_SERVER_NAME     the name the server's certificate must carry (default: host)
 *   KV_CONNECT_TIMEOUT_MS, KV_REQUEST_TIMEOUT_MS   (default 0: none)
 * Exits 0 when every reply is the expected one, 1 otherwise. */
#include <kvstore/kvstore.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A whole number from the environment into *out, 0 when unset. Any other
 * text is refused (-1, after a line on stderr): KV_TLS=yes must not read as
 * 0 and quietly connect in plain TCP. */
static int env_number(const char *name, int *out)
{
    const char *text = getenv(name);
    char *end;
    long n;
    *out = 0;
    if (text == NULL)
        return 0;
    errno = 0;
    n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 0 || n > INT_MAX) {
        fprintf(stderr, "kv_example_c: %s=%s is not a whole number\n", name, text);
        return -1;
    }
    *out = (int)n;
    return 0;
}

int main(int argc, char **argv)
{
    struct kv_options options;
    kv_options_init(&options, sizeof options);
    options.host = argc > 1 ? argv[1] : "127.0.0.1";
    options.port = argc > 2 ? atoi(argv[2]) : 8080;
    /* A KV_TLS other than 0 or 1 is refused by kv_open. */
    if (env_number("KV_TLS", &options.tls) != 0 ||
        env_number("KV_CONNECT_TIMEOUT_MS", &options.connect_timeout_ms) != 0 ||
        env_number("KV_REQUEST_TIMEOUT_MS", &options.request_timeout_ms) != 0)
        return 1;
    options.tls_ca_file = getenv("KV_TLS_CA_FILE");
    options.tls_cert_file = getenv("KV_TLS_CERT_FILE");
    options.tls_key_file = getenv("KV_TLS_KEY_FILE");
    options.tls_server_name = getenv("KV_TLS_SERVER_NAME");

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
