#include "KVClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KVClientLibrary.h"

config settings;

const char alphanum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

static_assert(SHELL_LINE_KEPT >= 4 + FIELD_SIZE + 1 + FIELD_SIZE,
              "a kept line must show whether its key and value fit their fields");

int client_init()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    // Started with a standard descriptor closed, the process would get the
    // socket in its place: the shell would then read its commands from the
    // server, or print its prompts into the connection.
    if (sock >= 0 && sock <= STDERR_FILENO) {
        int moved = fcntl(sock, F_DUPFD, STDERR_FILENO + 1);
        close(sock);
        sock = moved;
    }
    if (sock < 0) {
        printf("\n Socket creation error \n");
        return -1;
    }
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)settings.listening_port);
    // The socket stays open on the two failures below; the process keeps one
    // connection attempt for its whole run.
    if (inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) <= 0) {
        printf("\nInvalid address/ Address not supported \n");
        return -1;
    }
    if (connect(sock, (sockaddr *)&addr, sizeof addr) < 0) {
        printf("\nConnection Failed \n");
        return -1;
    }
    return sock;
}

int parse_shell_line(const char *line, size_t len, char *key, char *value)
{
    memset(key, 0, FIELD_SIZE);
    memset(value, 0, FIELD_SIZE);
    if (len < 5)
        return LINE_NO_KEY;
    size_t key_end = 5; // the fifth byte belongs to the key whatever it is
    while (key_end < len && line[key_end] != '\0' && line[key_end] != ' ' && line[key_end] != '\n')
        key_end++;
    size_t key_len = key_end - 4;
    if (key_len > FIELD_SIZE - 1)
        return LINE_KEY_TOO_LONG;
    if (line[4] == '\0')
        return LINE_NO_KEY;

    size_t value_start = key_end + 1, value_end = value_start;
    if (key_end < len && line[key_end] == ' ') {
        while (value_end < len && line[value_end] != '\0' && line[value_end] != ':' && line[value_end] != '\n')
            value_end++;
        if (value_end - value_start > FIELD_SIZE - 1)
            return LINE_VALUE_TOO_LONG;
        memcpy(value, line + value_start, value_end - value_start);
    }
    memcpy(key, line + 4, key_len);
    return LINE_OK;
}

const char *shell_line_notice(int result)
{
    switch (result) {
    case LINE_KEY_TOO_LONG:
        return "Key too long (max 255 characters)";
    case LINE_VALUE_TOO_LONG:
        return "Value too long (max 255 characters)";
    default:
        return "Key missing";
    }
}

void shell_input_init(shell_input *in, int fd)
{
    in->fd = fd;
    in->at_end = false;
    in->pos = 0;
    in->end = 0;
}

int read_shell_line(shell_input *in, char *line, size_t cap, size_t *len)
{
    size_t kept = 0;
    bool started = false;
    for (;;) {
        if (in->pos == in->end) {
            ssize_t n = in->at_end ? 0 : read(in->fd, in->buf, sizeof in->buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                in->at_end = true;
                *len = kept;
                return started ? 1 : 0;
            }
            in->pos = 0;
            in->end = (size_t)n;
        }
        started = true;
        const char *from = in->buf + in->pos;
        size_t avail = in->end - in->pos;
        const char *newline = (const char *)memchr(from, '\n', avail);
        size_t take = newline != nullptr ? (size_t)(newline - from) : avail;
        size_t copy = take < cap - kept ? take : cap - kept;
        memcpy(line + kept, from, copy);
        kept += copy;
        in->pos += take;
        if (newline != nullptr) {
            in->pos++;
            *len = kept;
            return 1;
        }
    }
}

// Performs one parsed line and prints its outcome.
static void run_command(int sock, char verb, char *key, char *value, char *error)
{
    int status;
    switch (verb) {
    case 'g':
        status = get(sock, key, value, error);
        printf("[%d]", status);
        if (status == STATUS_OK)
            printf(" Value recieved: %.*s\n", field_len(value), value);
        else
            printf(" Error: %.*s\n", field_len(error), error);
        break;
    case 'p':
        status = put(sock, key, value, error);
        printf("[%d]\n", status);
        break;
    case 'd':
        status = del(sock, key, error);
        printf("[%d]", status);
        if (status == STATUS_OK)
            printf(" Deleted successfully %.*s\n", field_len(value), value);
        else
            printf(" Error: %.*s\n", field_len(error), error);
        break;
    }
}

void interactive(int sock)
{
    shell_input in;
    shell_input_init(&in, STDIN_FILENO);
    char line[SHELL_LINE_KEPT];
    char key[FIELD_SIZE], value[FIELD_SIZE], error[FIELD_SIZE];
    for (;;) {
        memset(error, 0, sizeof error);
        printf("interactive> ");
        fflush(stdout);
        size_t len;
        if (read_shell_line(&in, line, sizeof line, &len) != 1)
            return;
        char verb = len > 0 ? line[0] : '\0';
        if (verb != 'g' && verb != 'p' && verb != 'd')
            return;
        int parsed = parse_shell_line(line, len, key, value);
        if (parsed != LINE_OK)
            printf("%s\n", shell_line_notice(parsed));
        else
            run_command(sock, verb, key, value, error);
    }
}

const char client_system_settings[] = "/etc/kvstore/settings.conf";

static void client_usage(FILE *to)
{
    fprintf(to, "usage: kvstore-client [--settings FILE] [--port N]\n"
                "  --settings FILE  read the port from FILE, not ./settings.conf\n"
                "  --port N         connect to 127.0.0.1 port N (1-65535); no settings file is read\n");
}

// Returns the port named by text, or 0 when it is not a whole number 1-65535.
static int parse_port(const char *text)
{
    char *end;
    errno = 0;
    long port = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535)
        return 0;
    return (int)port;
}

int client_main(int argc, char **argv)
{
    const char *path = nullptr;
    int port = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            client_usage(stdout);
            return 0;
        }
        bool takes_value = strcmp(argv[i], "--settings") == 0 || strcmp(argv[i], "--port") == 0;
        if (!takes_value || i + 1 == argc) {
            fprintf(stderr, takes_value ? "%s needs a value\n" : "unknown argument %s\n", argv[i]);
            client_usage(stderr);
            return 2;
        }
        if (argv[i][2] == 's') {
            path = argv[++i];
        } else if ((port = parse_port(argv[++i])) == 0) {
            fprintf(stderr, "Invalid --port %s: allowed range is 1 to 65535\n", argv[i]);
            return 2;
        }
    }
    if (path != nullptr) {
        if (read_config_path(path, &settings) < 0) {
            printf("Invalid config file %s!\n", path);
            return -1;
        }
    } else if (port == 0) {
        // An installed client run outside the server's folder uses the
        // packaged settings; with a ./settings.conf it runs as it always did.
        struct stat st;
        bool local = lstat("settings.conf", &st) == 0 || errno != ENOENT;
        if (read_config_path(local ? "settings.conf" : client_system_settings, &settings) < 0) {
            printf("Invalid config file!\n");
            return -1;
        }
    }
    if (port != 0)
        settings.listening_port = port;
    interactive(client_init());
    return 0;
}

void gen_random(char *s, int len)
{
    for (int i = 0; i < len; i++)
        s[i] = alphanum[rand() % 36];
    s[len] = '\0';
}

void *seige(void *args)
{
    std::atomic<int32_t> *count = (std::atomic<int32_t> *)args;
    count->store(0);
    int sock = client_init();
    if (sock < 0)
        return nullptr;
    char key[FIELD_SIZE], value[FIELD_SIZE], error[FIELD_SIZE];
    memset(key, 0, sizeof key);
    memset(value, 0, sizeof value);
    memset(error, 0, sizeof error);
    for (;;) {
        gen_random(key, 10);
        gen_random(value, 10);
        if (rand() % 3 == 0)
            put(sock, key, value, error);
        else
            get(sock, key, value, error);
        count->fetch_add(1, std::memory_order_relaxed);
    }
}
