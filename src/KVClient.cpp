/*
 * Turns settings and command-line options into one connection, then drives it either from lines
 * typed on standard input or from an endless random load. The start-up path parses the options,
 * loads at most one settings file, lays the options over it, and checks the merged result before
 * connecting. The typed path reads a bounded line, splits it into fixed-size zero-filled fields,
 * sends one request and prints its status. Both paths take their connection from the same global
 * settings, which must therefore be complete before the first connection is made.
 */
#include "KVClient.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "KVClientLibrary.h"

// Filled by client_main, then read by client_init without a lock, including from seige, which has
// the shape of a thread body. Nothing may change it once such threads run.
config settings;

const char alphanum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The longest acceptable line is 4 bytes of verb and space, a key of FIELD_SIZE - 1, a separator
// and a value of FIELD_SIZE - 1. Keeping room for one byte more in each field means that a line
// cut by read_shell_line still reaches parse_shell_line visibly too long, and is refused instead
// of being sent with a shortened value.
static_assert(SHELL_LINE_KEPT >= 4 + FIELD_SIZE + 1 + FIELD_SIZE,
              "a kept line must show whether its key and value fit their fields");

// A text setting, or nullptr when no line set it.
static const char *text_or_null(const config *s, int which)
{
    return s->written[which] ? setting_path(s, which) : nullptr;
}

// Connects to the local host on the TLS or the plain port. The handle is returned even when the
// connection failed, so callers ask kv_handle_failed before relying on it, and close it either
// way.
kv_handle *client_init()
{
    bool tls = settings.client_tls == 1;
    kv_options o;
    kv_options_init(&o, sizeof o);
    o.host = "127.0.0.1";
    o.port = tls ? settings.tls_port : (uint16_t)settings.listening_port;
    o.tls = tls;
    if (tls) {
        o.tls_ca_file = text_or_null(&settings, SETTING_TLS_CA_FILE);
        o.tls_cert_file = text_or_null(&settings, SETTING_CLIENT_CERT_FILE);
        o.tls_key_file = text_or_null(&settings, SETTING_CLIENT_KEY_FILE);
        o.tls_server_name = text_or_null(&settings, SETTING_TLS_SERVER_NAME);
    }
    kv_handle *h = nullptr;
    // The process keeps one connection attempt for its whole run.
    if (kv_open(&o, &h) != 0) {
        // Saved at once, since the calls that follow may change errno.
        int err = errno;
        // Running out of descriptors, buffers or memory is told apart from a peer that did not
        // accept. In TLS the handle's own text is printed, as the cause may be a certificate or
        // the handshake; a refused connection never got that far and keeps the plain message.
        if (h == nullptr || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
            printf("\n Socket creation error \n");
        else if (tls && err != ECONNREFUSED)
            printf("\nConnection Failed: %s\n", kv_handle_error(h));
        else
            printf("\nConnection Failed \n");
    }
    return h;
}

// Splits "get KEY" or "put KEY VALUE" by position: bytes 0 to 3 are skipped unchecked, and the key
// starts at byte 4. For "put a b" (len 7), key_end stops at 5, so the key is 1 byte; value_start
// is 6 and value_end 7, giving "b". A value ends at ':', a newline, a zero byte or the end of the
// line. The line needs no terminator.
int parse_shell_line(const char *line, size_t len, char *key, char *value)
{
    // Zeroing whole fields also terminates them, because at most FIELD_SIZE - 1 bytes are copied
    // in later.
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
    // Only a space introduces a value. When the key ran to the end of the line or stopped at
    // another terminator, the value stays empty.
    if (key_end < len && line[key_end] == ' ') {
        while (value_end < len && line[value_end] != '\0' && line[value_end] != ':' && line[value_end] != '\n')
            value_end++;
        if (value_end - value_start > FIELD_SIZE - 1)
            return LINE_VALUE_TOO_LONG;
        memcpy(value, line + value_start, value_end - value_start);
    }
    // Copied last, so a line refused for either length leaves both fields zeroed.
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

// Equal pos and end mean an empty buffer, which makes the first read_shell_line call read from fd.
void shell_input_init(shell_input *in, int fd)
{
    in->fd = fd;
    in->at_end = false;
    in->pos = 0;
    in->end = 0;
}

// Returns 1 with the next line, without its newline, or 0 at the end of input. At most cap bytes
// are kept, but the whole line is consumed: with cap 4, "abcdef\n" yields "abcd" and the next call
// starts after the newline. Bytes read beyond the newline wait in the buffer for that call.
int read_shell_line(shell_input *in, char *line, size_t cap, size_t *len)
{
    size_t kept = 0;
    bool started = false;
    for (;;) {
        if (in->pos == in->end) {
            ssize_t n = in->at_end ? 0 : read(in->fd, in->buf, sizeof in->buf);
            if (n < 0 && errno == EINTR)
                continue;
            // A read error ends the input like an end of file. at_end is remembered, so no later
            // call reads fd again; a last line lacking its newline is still delivered as 1, and
            // the call after it returns 0.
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
        // Once the line is full this becomes 0, while pos still advances by take, which discards
        // the excess.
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
static void run_command(kv_handle *h, char verb, char *key, char *value, char *error)
{
    int status;
    switch (verb) {
    case 'g':
        status = get(h, key, value, error);
        printf("[%d]", status);
        if (status == STATUS_OK)
            printf(" Value recieved: %.*s\n", field_len(value), value);
        else
            printf(" Error: %.*s\n", field_len(error), error);
        break;
    case 'p':
        status = put(h, key, value, error);
        printf("[%d]\n", status);
        break;
    case 'd':
        status = del(h, key, error);
        printf("[%d]", status);
        if (status == STATUS_OK)
            printf(" Deleted successfully %.*s\n", field_len(value), value);
        else
            printf(" Error: %.*s\n", field_len(error), error);
        break;
    }
}

void interactive(kv_handle *h)
{
    // A connection that failed at start said so then; one that breaks later
    // says why once, on stderr, so that stdout keeps the lines it always had.
    bool told = kv_handle_failed(h);
    // Holds input read ahead between lines, so it must live as long as the loop.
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
        // Only the first byte selects the command. An empty line or any other letter ends the
        // session, whereas a line with a bad key or value just prints a notice and prompts again.
        char verb = len > 0 ? line[0] : '\0';
        if (verb != 'g' && verb != 'p' && verb != 'd')
            return;
        int parsed = parse_shell_line(line, len, key, value);
        if (parsed != LINE_OK)
            printf("%s\n", shell_line_notice(parsed));
        else
            run_command(h, verb, key, value, error);
        if (!told && kv_handle_failed(h)) {
            // Flushes the command's own output first, so that it comes before the stderr line when
            // both go to the same place.
            fflush(stdout);
            fprintf(stderr, "%s\n", kv_handle_error(h));
            told = true;
        }
    }
}

const char client_system_settings[] = "/etc/kvstore/settings.conf";

// Returns 0 when the client may connect with these settings, or -1 after printing the first
// problem found. It judges the merged result, so it has to run after the command-line options are
// applied.
int check_client_settings(const config *s)
{
    char shown[SETTING_SHOWN_SIZE];
    // Each call overwrites the one shared buffer, so a message can show only one setting.
    auto show = [&](int which) {
        setting_shown(s, which, shown);
        return shown;
    };
    // A value the client cannot take refuses the start: "yes" must not read
    // as 0 and quietly connect in plain TCP.
    auto number_or_absent = [&](int which) { return !s->written[which] || s->whole_number[which]; };
    if (!number_or_absent(SETTING_CLIENT_TLS) || (s->client_tls != 0 && s->client_tls != 1)) {
        printf("Invalid client_tls %s: allowed values are 0 and 1\n", show(SETTING_CLIENT_TLS));
        return -1;
    }
    if (s->client_tls != 1)
        return 0; // the TLS settings may be the server's, and are not the plain client's to judge
    if (!s->written[SETTING_TLS_PORT] || !s->whole_number[SETTING_TLS_PORT] || s->tls_port < 1 ||
        s->tls_port > 65535) {
        printf("Invalid tls_port %s: allowed range is 1 to 65535 (client_tls=1 connects there)\n",
               show(SETTING_TLS_PORT));
        return -1;
    }
    for (int i : {SETTING_TLS_CA_FILE, SETTING_CLIENT_CERT_FILE, SETTING_CLIENT_KEY_FILE, SETTING_TLS_SERVER_NAME}) {
        // The per-path arrays count from the first text setting, while written is indexed by the
        // setting's own number.
        int row = i - SETTING_FIRST_PATH;
        // Tested before the empty case because set_text_setting stores an over-long value as empty
        // text; the other order would report the wrong problem.
        if (s->path_long[row]) {
            printf("Invalid %s: a path is at most %d bytes, with no zero byte\n", setting_name(i), SETTING_PATH_SIZE - 1);
            return -1;
        }
        if (s->path_cut[row]) {
            printf("Invalid %s %s: a path cannot hold '='\n", setting_name(i), show(i));
            return -1;
        }
        if (s->written[i] && setting_path(s, i)[0] == '\0') {
            printf("Invalid %s \"\": allowed values are %s\n", setting_name(i),
                   i == SETTING_TLS_SERVER_NAME ? "a host name or an IP address" : "a file name");
            return -1;
        }
    }
    // Empty values were refused above, so a pair that passes here names two files.
    if (s->written[SETTING_CLIENT_CERT_FILE] != s->written[SETTING_CLIENT_KEY_FILE]) {
        bool cert = s->written[SETTING_CLIENT_CERT_FILE];
        printf("Invalid %s: given without %s; the two go together\n", cert ? "client_cert_file" : "client_key_file",
               cert ? "client_key_file" : "client_cert_file");
        return -1;
    }
    return 0;
}

static void client_usage(FILE *to)
{
    fprintf(to, "usage: kvstore-client [--settings FILE] [--port N] [--tls] [--tls-ca-file FILE]\n"
                "                      [--client-cert-file FILE --client-key-file FILE] [--tls-server-name NAME]\n"
                "  --settings FILE  read the settings from FILE, not ./settings.conf\n"
                "  --port N         connect to 127.0.0.1 port N (1-65535); no settings file is read\n"
                "  --tls            connect in TLS (client_tls=1): to tls_port, or to --port N\n"
                "  --tls-ca-file, --client-cert-file, --client-key-file, --tls-server-name\n"
                "                   the TLS settings of the same names, over the file's\n");
}

// The options that set a text setting, over the settings file's line.
const struct {
    const char *flag;
    int which;
} text_options[] = {
    {"--tls-ca-file", SETTING_TLS_CA_FILE},
    {"--client-cert-file", SETTING_CLIENT_CERT_FILE},
    {"--client-key-file", SETTING_CLIENT_KEY_FILE},
    {"--tls-server-name", SETTING_TLS_SERVER_NAME},
};

// The text setting an option sets, or -1.
static int text_option_of(const char *arg)
{
    for (const auto &t : text_options)
        if (strcmp(arg, t.flag) == 0)
            return t.which;
    return -1;
}

// Sets a text setting as a settings line would.
static void set_text_setting(config *s, int which, const char *text)
{
    // Text of SETTING_PATH_SIZE bytes or more has no room for its terminator. It is replaced by an
    // empty string and flagged in path_long, which check_client_settings later refuses by name.
    size_t len = strlen(text);
    bool fits = len < SETTING_PATH_SIZE;
    int row = which - SETTING_FIRST_PATH;
    memcpy(s->path[row], fits ? text : "", fits ? len + 1 : 1);
    s->written[which] = 1;
    s->whole_number[which] = 0;
    s->path_cut[row] = 0; // an option's value is taken whole
    s->path_long[row] = !fits;
    snprintf(s->text[which], SETTING_TEXT_SIZE, "%s", fits ? text : "");
}

// Returns the port named by text, or 0 when it is not a whole number 1-65535.
static int parse_port(const char *text)
{
    char *end;
    // strtol reports overflow only through errno, so it must be cleared beforehand.
    errno = 0;
    long port = strtol(text, &end, 10);
    // An empty text leaves end at text, and "80x" leaves it at 'x'; both give 0. Zero can stand
    // for failure because it is outside the accepted range.
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535)
        return 0;
    return (int)port;
}

// Returns 0 after a session or --help, 2 for bad arguments, and -1 when the settings cannot be
// read or are refused. A connection that fails does not change the result.
int client_main(int argc, char **argv)
{
    const char *path = nullptr;
    int port = 0;
    bool tls = false;
    // Option values wait here, indexed by setting number, until the file has been read; applied
    // earlier, they could be overwritten by it. The last of a repeated option wins.
    const char *texts[SETTING_COUNT] = {};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            client_usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--tls") == 0) {
            tls = true;
            continue;
        }
        int text = text_option_of(argv[i]);
        bool takes_value = strcmp(argv[i], "--settings") == 0 || strcmp(argv[i], "--port") == 0 || text >= 0;
        // An option that needs a value but stands last is caught here, so each ++i below stays
        // within argv.
        if (!takes_value || i + 1 == argc) {
            fprintf(stderr, takes_value ? "%s needs a value\n" : "unknown argument %s\n", argv[i]);
            client_usage(stderr);
            return 2;
        }
        if (text >= 0) {
            texts[text] = argv[++i];
        } else if (strcmp(argv[i], "--settings") == 0) {
            path = argv[++i];
        } else if ((port = parse_port(argv[++i])) == 0) {
            fprintf(stderr, "Invalid --port %s: allowed range is 1 to 65535\n", argv[i]);
            return 2;
        }
    }
    // With both --settings and --port the file is read and the port then replaces its number;
    // --port alone skips every file.
    if (path != nullptr) {
        if (read_config_path(path, &settings) < 0) {
            printf("Invalid config file %s!\n", path);
            return -1;
        }
    } else if (port == 0) {
        // An installed client run outside the server's folder uses the
        // packaged settings; with a ./settings.conf it runs as it always did.
        struct stat st;
        // Only a name that does not exist selects the packaged file. A dangling link or an lstat
        // that fails otherwise counts as local, so its read error is reported instead of other
        // settings being used silently.
        bool local = lstat("settings.conf", &st) == 0 || errno != ENOENT;
        if (read_config_path(local ? "settings.conf" : client_system_settings, &settings) < 0) {
            printf("Invalid config file!\n");
            return -1;
        }
    }
    // Sets the value alone, so a client_tls line that is not a number is still refused by the
    // check below.
    if (tls)
        settings.client_tls = 1;
    for (int i = SETTING_FIRST_PATH; i < SETTING_COUNT; i++)
        if (texts[i] != nullptr)
            set_text_setting(&settings, i, texts[i]);
    // Comes after --tls is applied, because client_tls decides which of the two ports the number
    // replaces. The TLS check also demands the written and whole_number marks.
    if (port != 0 && settings.client_tls == 1) {
        settings.tls_port = port; // as a tls_port line with that number would
        settings.written[SETTING_TLS_PORT] = 1;
        settings.whole_number[SETTING_TLS_PORT] = 1;
    } else if (port != 0) {
        settings.listening_port = port;
    }
    if (check_client_settings(&settings) != 0)
        return -1;
    kv_handle *h = client_init();
    interactive(h);
    kv_handle_close(h);
    return 0;
}

// Writes len characters and a terminator, so s needs len + 1 bytes. The 36 counts the 26 letters
// and 10 digits of alphanum, leaving out its closing zero byte.
void gen_random(char *s, int len)
{
    for (int i = 0; i < len; i++)
        s[i] = alphanum[rand() % 36];
    s[len] = '\0';
}

// Load loop with the signature of a thread function; args points to its request counter. It
// returns only if the connection fails at the start, leaving the count at 0. Otherwise it never
// ends, so the counter must outlive the thread.
void *seige(void *args)
{
    std::atomic<int32_t> *count = (std::atomic<int32_t> *)args;
    count->store(0);
    kv_handle *h = client_init();
    if (kv_handle_failed(h)) {
        kv_handle_close(h);
        return nullptr;
    }
    char key[FIELD_SIZE], value[FIELD_SIZE], error[FIELD_SIZE];
    memset(key, 0, sizeof key);
    memset(value, 0, sizeof value);
    memset(error, 0, sizeof error);
    for (;;) {
        gen_random(key, 10);
        gen_random(value, 10);
        // About one request in three is a put, the others are gets.
        if (rand() % 3 == 0)
            put(h, key, value, error);
        else
            get(h, key, value, error);
        // Counts requests completed, whatever their status. Relaxed order is enough, since the
        // number publishes no other data.
        count->fetch_add(1, std::memory_order_relaxed);
    }
}
