// The 513-byte record that carries every request and every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum {
    FIELD_SIZE = 256,   // a key or value field: text of at most 255 chars, then zeros
    MESSAGE_SIZE = 513, // status byte + key field + value field
};

// Request byte 0. DEL is 2 and PUT is 3.
enum {
    OP_GET = 1,
    OP_DEL = 2,
    OP_PUT = 3,
};

// Reply byte 0. Any other op code is echoed back unchanged.
enum {
    STATUS_OK = 200,
    STATUS_NOT_FOUND = 240,
    STATUS_STORAGE_ERROR = 249, // the set file could not be written
};

// Laid out on the wire exactly as in memory; every member has byte alignment.
struct message {
    unsigned char status;
    char key[FIELD_SIZE];
    char value[FIELD_SIZE];
};
static_assert(sizeof(message) == MESSAGE_SIZE);
static_assert(offsetof(message, status) == 0);
static_assert(offsetof(message, key) == 1);
static_assert(offsetof(message, value) == 257);

// A field's text ends at its first zero byte or at the end of its 256 bytes,
// so a field without a terminator reads as exactly 256 characters.
inline int field_len(const char *field)
{
    return (int)strnlen(field, FIELD_SIZE);
}

// Keys compare byte for byte up to their terminator; bytes after it do not count.
inline bool field_equal(const char *a, const char *b)
{
    int la = field_len(a);
    return la == field_len(b) && memcmp(a, b, (size_t)la) == 0;
}
