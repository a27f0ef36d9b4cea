// The TLS port's certificates: the OpenSSL context that every new TLS
// connection is made from, built from tls_cert_file, tls_key_file and
// tls_ca_file at start-up and built again from the same files on SIGHUP.
//
// Owns the current context and the served certificate's notAfter. Threads:
// the main thread loads and reloads; a worker takes the current context for
// each TLS connection it registers (tls_context_take); the metrics' render
// thread reads the expiry. Locks: context_lock (inside TlsContext.cpp) guards
// the current context, taken once per TLS connection registered and per
// reload, with no other lock held. Contexts are reference counted: a
// connection keeps the context it was made from, so a reload never frees
// one in use.
#pragma once

#include "KVSettings.h"

#include <cstddef>
#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

enum {
    TLS_HANDSHAKE_MIN_MS = 100,
    TLS_HANDSHAKE_MAX_MS = 600000,
    TLS_HANDSHAKE_DEFAULT_MS = 10000, // tls_handshake_timeout missing or 0
    TLS_WHY_SIZE = 512 + SETTING_PATH_SIZE, // room for a refusal line (tls_context_load)
};

// Main thread, at start-up, before any worker takes a context: builds the
// context from settings (tls_port set). 0; or -1 with the reason in why
// (TLS_WHY_SIZE bytes): the setting, its file in double quotes and
// OpenSSL's reason (`tls_key_file "/etc/k.pem": key values mismatch`).
int tls_context_load(const config *settings, char *why);
// Main thread, on SIGHUP: builds a new context from the same files. On
// success new connections use it (open ones keep theirs) and one line says
// so on stdout; on failure the old one stays and one line on stderr says why.
void tls_context_reload();
// The current context with a reference of the caller's own (SSL_CTX_free it).
// Takes context_lock.
SSL_CTX *tls_context_take();
// The served certificate's notAfter, in seconds since the epoch (0 before a
// load). Any thread.
int64_t tls_certificate_expiry();
