// The client program: settings, connection, interactive shell, load worker.
#pragma once

#include <cstddef>

#include "KVMessageFormat.h"
#include "KVSettings.h"
#include "kvstore.h"

// The client's settings, read once at start: listening_port, and for TLS
// client_tls, tls_port, tls_ca_file, client_cert_file, client_key_file and
// tls_server_name.
extern config settings;

// The 36 characters random text is drawn from.
extern const char alphanum[];

// The packaged settings, read when the working directory has no settings.conf.
extern const char client_system_settings[];

// The program's entry point, with main's arguments. Without arguments it
// reads ./settings.conf, or client_system_settings when there is no
// ./settings.conf. "--settings FILE" reads FILE instead; "--port N" (1-65535)
// sets the port (tls_port with TLS), and without --settings no file is read;
// "--tls" connects in TLS (client_tls=1); "--tls-ca-file FILE",
// "--client-cert-file FILE", "--client-key-file FILE" and "--tls-server-name
// NAME" set the TLS settings of those names, over the file's. Returns -1 after "Invalid config
// file!" (with --settings, "Invalid config file FILE!") when the settings
// cannot be read, or after the line of check_client_settings; 2 after a usage
// line on stderr for an unknown argument, a missing value or a bad port; 0
// after the usage on stdout for --help; otherwise runs the shell (connected
// or not) and returns 0 when it ends.
int client_main(int argc, char **argv);

// The client's own settings: client_tls 0 or 1; with client_tls=1, tls_port
// 1-65535, text settings neither empty nor too long, and client_cert_file and
// client_key_file both or neither. 0, or -1 after one line on stdout naming
// the setting, its value and what it allows ("Invalid client_tls 2: allowed
// values are 0 and 1").
int check_client_settings(const config *s);

// Connects to 127.0.0.1: in plain TCP at settings.listening_port (low 16
// bits), or with client_tls=1 in TLS at settings.tls_port, the server's
// certificate checked against tls_ca_file (the system's CAs without it) and
// tls_server_name (127.0.0.1's IP address entry without it), showing
// client_cert_file and client_key_file when given. Returns the handle; when
// it failed (kv_handle_failed), after one line naming the step: "\n Socket
// creation error ", "\nConnection Failed ", or for TLS "\nConnection Failed:
// " and the handle's error text, with OpenSSL's reason. The socket is never
// one of the standard descriptors 0, 1 and 2. The caller closes the handle.
kv_handle *client_init();

// The shell: prompts, reads stdin line by line and runs each get/put/del line
// against the handle (which may have failed: every operation then reports
// -1). When the connection breaks during the session (the server gone, a TLS
// error), the handle's error text goes to stderr once; stdout keeps its
// lines. Ends at end of input or at a line whose first byte is not 'g', 'p'
// or 'd'.
void interactive(kv_handle *handle);

// Results of parse_shell_line.
enum {
    LINE_OK = 0,
    LINE_NO_KEY,         // no fifth byte, or the key text is empty
    LINE_KEY_TOO_LONG,   // key of more than 255 characters
    LINE_VALUE_TOO_LONG, // value of more than 255 characters
};

// Reads the key and value out of one shell line: len bytes at line, its
// newline not included (a newline inside still ends a scan). The key runs
// from the fifth byte up to the first zero byte, space or newline after it;
// when it ended at a space, the value runs from after that space up to the
// first zero byte, ':' or newline. key and value (256 bytes each) are
// zero-filled first and receive the texts only on LINE_OK.
int parse_shell_line(const char *line, size_t len, char *key, char *value);

// The shell's line notice for a parse_shell_line result other than LINE_OK.
const char *shell_line_notice(int result);

enum {
    SHELL_READ_SIZE = 4096, // bytes asked of one read
    // Bytes of a line kept for parsing; the rest of a longer line is dropped.
    // A key or value long enough to need more bytes is over-long anyway.
    SHELL_LINE_KEPT = 4 + FIELD_SIZE + 1 + FIELD_SIZE,
};

// Buffered line input on a descriptor.
struct shell_input {
    int fd;
    bool at_end; // end of input or a failed read was seen
    size_t pos, end; // unread bytes are buf[pos, end)
    char buf[SHELL_READ_SIZE];
};

void shell_input_init(shell_input *in, int fd);

// Takes the next line, whatever its length, as one line. Copies its first
// bytes (at most cap, the newline not included) into line and their count
// into *len, and returns 1; a last line without a newline counts. Returns 0
// at end of input or on a failed read (EINTR is retried).
int read_shell_line(shell_input *in, char *line, size_t cap, size_t *len);

// Writes len characters of alphanum into s, each from a fresh rand(), then a
// zero byte at s[len]. rand() is never seeded here.
void gen_random(char *s, int len);

// Load worker, as a thread body that client_main does not start. args points
// at a std::atomic<int32_t> request counter owned by the starter: set to 0,
// then incremented after every request. Opens its own connection; returns
// nullptr at once if that fails, otherwise sends random puts and gets (one to
// two) forever.
void *seige(void *args);
