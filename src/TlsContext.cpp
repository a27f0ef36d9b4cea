// The TLS port's certificates and their reload; see TlsContext.h.
#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

namespace {

std::mutex context_lock;
SSL_CTX *current; // guarded by context_lock; one reference is this module's
std::atomic<int64_t> expiry;
config loaded; // main thread only: the settings the context is built from

// The reason OpenSSL gives for the failure it queued first (the cause; those
// after it say what failed because of it), and the queue emptied.
const char *openssl_reason()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e != 0 && ERR_SYSTEM_ERROR(e))
        return strerror(ERR_GET_REASON(e)); // fopen's errno
    const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

// OpenSSL opens a folder and reads it as an empty file ("no start line").
bool is_folder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void say(char *why, int which, const config *s, const char *reason)
{
    snprintf(why, TLS_WHY_SIZE, "%s \"%s\": %s", setting_name(which), setting_path(s, which), reason);
}

int64_t not_after(SSL_CTX *ctx)
{
    X509 *cert = SSL_CTX_get0_certificate(ctx);
    tm t{};
    if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1)
        return 0;
    return (int64_t)timegm(&t);
}

// OpenSSL fills a certificate's cached extensions (its key identifiers among
// them) the first time a check needs them, behind a flag it reads without a
// lock; every worker's handshakes check the same CA and server certificates,
// so they are filled here, before the context is shared.
void warm_certificates(SSL_CTX *ctx)
{
    X509_check_purpose(SSL_CTX_get0_certificate(ctx), -1, 0);
    STACK_OF(X509) *chain = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1)
        for (int i = 0; i < sk_X509_num(chain); i++)
            X509_check_purpose(sk_X509_value(chain, i), -1, 0);
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
        X509 *ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (ca != nullptr)
            X509_check_purpose(ca, -1, 0);
    }
}

// A context from the files s names: TLS 1.2 and 1.3 only, the system's
// cipher policy, no compression, no renegotiation, no session resumption
// (every connection shows and has checked its certificate), kernel TLS when
// tls_ktls=1 and the kernel takes it. Null, with the refusal in why, when a
// file cannot be used.
SSL_CTX *build(const config *s, char *why)
{
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        snprintf(why, TLS_WHY_SIZE, "TLS: %s", openssl_reason());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    uint64_t options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                       SSL_OP_IGNORE_UNEXPECTED_EOF;
    if (s->tls_ktls == 1)
        options |= SSL_OP_ENABLE_KTLS;
    SSL_CTX_set_options(ctx, options);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // The reply queue moves and grows between the retries of one write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int failed = -1;
    for (int which : {SETTING_TLS_CERT_FILE, SETTING_TLS_KEY_FILE, SETTING_TLS_CA_FILE})
        if (is_folder(setting_path(s, which))) {
            say(why, which, s, strerror(EISDIR));
            SSL_CTX_free(ctx);
            return nullptr;
        }
    if (SSL_CTX_use_certificate_chain_file(ctx, setting_path(s, SETTING_TLS_CERT_FILE)) != 1)
        failed = SETTING_TLS_CERT_FILE;
    else if (SSL_CTX_use_PrivateKey_file(ctx, setting_path(s, SETTING_TLS_KEY_FILE), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        failed = SETTING_TLS_KEY_FILE;
    else if (setting_path(s, SETTING_TLS_CA_FILE)[0] != '\0') {
        STACK_OF(X509_NAME) *names = nullptr;
        if (SSL_CTX_load_verify_locations(ctx, setting_path(s, SETTING_TLS_CA_FILE), nullptr) != 1 ||
            (names = SSL_load_client_CA_file(setting_path(s, SETTING_TLS_CA_FILE))) == nullptr)
            failed = SETTING_TLS_CA_FILE;
        else
            SSL_CTX_set_client_CA_list(ctx, names);
    }
    if (failed >= 0) {
        say(why, failed, s, openssl_reason());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    warm_certificates(ctx);
    // The chain and the validity dates of the client's certificate are
    // checked against tls_ca_file; with tls_auth_clients=0 none is asked for.
    SSL_CTX_set_verify(ctx, s->tls_auth_clients == 1 ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                                     : SSL_VERIFY_NONE,
                       nullptr);
    return ctx;
}

} // namespace

int tls_context_load(const config *settings, char *why)
{
    SSL_CTX *ctx = build(settings, why);
    if (ctx == nullptr)
        return -1;
    loaded = *settings;
    expiry.store(not_after(ctx));
    std::lock_guard<std::mutex> guard(context_lock);
    current = ctx;
    return 0;
}

void tls_context_reload()
{
    static char why[TLS_WHY_SIZE];
    SSL_CTX *ctx = build(&loaded, why);
    if (ctx == nullptr) {
        fprintf(stderr, "TLS reload failed, the certificates in use stay: %s\n", why);
        fflush(stderr);
        return;
    }
    int64_t until = not_after(ctx);
    SSL_CTX *old;
    {
        std::lock_guard<std::mutex> guard(context_lock);
        old = current;
        current = ctx;
    }
    expiry.store(until);
    SSL_CTX_free(old); // freed once its last connection is
    char date[32] = "?";
    time_t t = (time_t)until;
    tm utc{};
    if (gmtime_r(&t, &utc) != nullptr)
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
    printf("TLS certificates reloaded from %s (valid until %s UTC)\n", setting_path(&loaded, SETTING_TLS_CERT_FILE),
           date);
    fflush(stdout);
}

SSL_CTX *tls_context_take()
{
    std::lock_guard<std::mutex> guard(context_lock);
    if (current != nullptr)
        SSL_CTX_up_ref(current);
    return current;
}

int64_t tls_certificate_expiry()
{
    return expiry.load(std::memory_order_relaxed);
}
