// The client program: settings, connection, interactive shell, load worker.
#pragma once

#include <cstddef>

#include "KVMessageFormat.h"
#include "KVSettings.h"

// The client's settings, read once at start; only listening_port is used.
extern config settings;

// The 36 characters random text is drawn from.
extern const char alphanum[];

// The packaged settings, read when the working directory has no settings.conf.
extern const char client_system_settings[];

// The program's entry point, with main's arguments. Without arguments it
// reads ./settings.conf, or client_system_settings when there is no
// ./settings.conf. "--settings FILE" reads FILE instead; "--port N" (1-65535)
// sets the port, and without --settings no file is read. Returns -1 after
// "Invalid config file!" (with --settings, "Invalid config file FILE!") when
// the settings cannot be read; 2 after a usage line on stderr for an unknown
// argument, a missing value or a bad port; 0 after the usage on stdout for
// --help; otherwise runs the shell (connected or not) and returns 0 when it
// ends.
int client_main(int argc, char **argv);

// Connects to 127.0.0.1 at settings.listening_port (low 16 bits). Returns the
// socket, or -1 after printing one line naming the step that failed. The
// socket is never one of the standard descriptors 0, 1 and 2, even when the
// process started with some of them closed.
int client_init();

// The shell: prompts, reads stdin line by line and runs each get/put/del line
// against sock (which may be -1: every operation then reports -1). Ends at
// end of input or at a line whose first byte is not 'g', 'p' or 'd'.
void interactive(int sock);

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
