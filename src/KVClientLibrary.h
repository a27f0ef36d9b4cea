// The request operations of the shell and the tools: one request record out,
// one reply record back, on a connected socket (kv_connect gives one, or the
// caller's own) or a kv_handle. Not installed: programs outside use kvstore.h.
#pragma once

#include "KVMessageFormat.h"
#include "kvstore.h" // kv_connect, and the C interface these calls share their exchange with

// "Key not found!" then zeros: the only error text the library produces.
extern const char error_msg[FIELD_SIZE];

// Every operation sends the whole 256-byte key field from key (and, for put,
// the value field from value), so callers pass 256-byte buffers zero-filled
// past their text. Each writes all 513 request bytes and reads until a whole
// 513-byte reply has arrived. The result is the reply status (0..255), or -1
// when key is null (a notice line on stdout, nothing sent), when writing or
// reading fails, or when the peer closes before a whole reply; on -1 nothing
// is copied into the caller's buffers. A closed peer never raises SIGPIPE.

// Each also comes on a kv_handle (kvstore.h) instead of a socket, with the
// same results: the shell's connection, with TLS and timeouts when its
// settings ask for them. A failed handle's calls return -1 (its
// kv_handle_error says why).

// GET. Status 240: error_msg is copied into error (256 bytes). Any other
// status, 200 included: the reply's 256-byte value field is copied into value.
// A null value or error is skipped rather than written.
int get(int sockfd, char *key, char *value, char *error);
int get(kv_handle *handle, char *key, char *value, char *error);

// DEL. Status 240: error_msg is copied into error (when not null); otherwise
// nothing is copied.
int del(int sockfd, char *key, char *error);
int del(kv_handle *handle, char *key, char *error);

// PUT. A null value sends an empty value. Nothing is copied into error for
// any status; the caller shows the status (249 means storage could not write).
int put(int sockfd, char *key, char *value, char *error);
int put(kv_handle *handle, char *key, char *value, char *error);

// Sends all len bytes, retrying after signals and never raising SIGPIPE;
// false when the peer is gone or the socket fails.
bool send_whole(int fd, const void *buf, size_t len);

// Fills request as get, del and put send it: byte 0 = op, the whole 256-byte
// key field from key, the value field from value or, when value is null, zeros
// (with a zeroing the compiler may not drop). Load tools that keep many
// connections in flight build their records here too.
void build_request(message *request, int op, const char *key, const char *value);

// Prints the record on stdout: status, key text and value text (each text
// read no further than its field).
void printMessage(message *requestMessage);
