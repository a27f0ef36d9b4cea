// Stores, reads and deletes one key on a running server, from C++:
//   kv_example [options] [host [port]]     (defaults 127.0.0.1 and 8080)
// Options:
//   --tls                  connect in TLS
//   --ca FILE              the CAs that verify the server (default: the system's)
//   --cert FILE --key FILE a client certificate and its key
//   --server-name NAME     the name the server's certificate must carry (default: host)
//   --connect-timeout MS, --request-timeout MS   (default 0: none)
// Exits 0 when every reply is the expected one, 1 otherwise (2 for a bad option).
#include <kvstore/kvstore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    kv_options options;
    kv_options_init(&options, sizeof options);
    const char *positional[2] = {"127.0.0.1", "8080"};
    int given = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        bool takes_value = arg[0] == '-' && strcmp(arg, "--tls") != 0;
        if (takes_value && i + 1 == argc) {
            fprintf(stderr, "kv_example: %s needs a value\n", arg);
            return 2;
        }
        if (strcmp(arg, "--tls") == 0)
            options.tls = 1;
        else if (strcmp(arg, "--ca") == 0)
            options.tls_ca_file = argv[++i];
        else if (strcmp(arg, "--cert") == 0)
            options.tls_cert_file = argv[++i];
        else if (strcmp(arg, "--key") == 0)
            options.tls_key_file = argv[++i];
        else if (strcmp(arg, "--server-name") == 0)
            options.tls_server_name = argv[++i];
        else if (strcmp(arg, "--connect-timeout") == 0)
            options.connect_timeout_ms = atoi(argv[++i]);
        else if (strcmp(arg, "--request-timeout") == 0)
            options.request_timeout_ms = atoi(argv[++i]);
        else if (arg[0] != '-' && given < 2)
            positional[given++] = arg;
        else {
            fprintf(stderr, "kv_example: unknown argument %s\n", arg);
            return 2;
        }
    }
    options.host = positional[0];
    options.port = atoi(positional[1]);

    kv_handle *h = nullptr;
    if (kv_open(&options, &h) != 0) {
        fprintf(stderr, "kv_example: %s\n", kv_handle_error(h));
        kv_handle_close(h);
        return 1;
    }

    // The calls send and fill whole 256-byte fields: text, then zeros.
    char key[KV_FIELD_SIZE] = "greeting", value[KV_FIELD_SIZE] = "hello from kv_example";

    int put_status = kv_handle_put(h, key, value);
    printf("put %s -> %d\n", key, put_status);

    memset(value, 0, sizeof value);
    int get_status = kv_handle_get(h, key, value);
    printf("get %s -> %d %.*s\n", key, get_status, KV_FIELD_SIZE, value);

    int del_status = kv_handle_del(h, key);
    printf("del %s -> %d\n", key, del_status);

    int gone_status = kv_handle_get(h, key, value);
    printf("get %s -> %d\n", key, gone_status);

    // A -1 above: the handle says why.
    if (kv_handle_failed(h))
        fprintf(stderr, "kv_example: %s\n", kv_handle_error(h));
    kv_handle_close(h);
    bool ok = put_status == KV_OK && get_status == KV_OK && strcmp(value, "hello from kv_example") == 0 &&
              del_status == KV_OK && gone_status == KV_NOT_FOUND;
    return ok ? 0 : 1;
}
