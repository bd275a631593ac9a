// The OpenSSL functions the direct GET calls, bound on first use (see core/lazy/library.hpp):
// only an https request opens libssl (and the libcrypto it links).
#include "core/lazy/library.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

// Each entry gives a return type, a name, a parenthesised parameter list and the same parameters
// as call arguments, so the last two must agree in names and order: (SSL* s, int fd) goes with (s,
// fd), and (void) with (). The signatures must match OpenSSL's own. The two functions that free an
// object stand under RELEASE, the others under CALL. SSL_ctrl is listed because OpenSSL's headers
// make calls such as SSL_set_tlsext_host_name macros over it, with no symbol of that name to bind.
// ERR_clear_error belongs with SSL_get_error, which also looks at the thread's error queue: an old
// entry left there would make it misjudge the next result.
#define ORVEX_TLS_FUNCTIONS(CALL, RELEASE, VARIADIC)                                                   \
    CALL(const SSL_METHOD*, TLS_client_method, (void), ())                                             \
    CALL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                      \
    RELEASE(void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))                                                 \
    CALL(int, SSL_CTX_load_verify_locations, (SSL_CTX* ctx, const char* CAfile, const char* CApath),   \
         (ctx, CAfile, CApath))                                                                        \
    CALL(void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback)) \
    CALL(const char*, X509_get_default_cert_file, (void), ())                                          \
    CALL(const char*, X509_get_default_cert_dir, (void), ())                                           \
    CALL(SSL*, SSL_new, (SSL_CTX* ctx), (ctx))                                                         \
    RELEASE(void, SSL_free, (SSL* ssl), (ssl))                                                         \
    CALL(int, SSL_set_fd, (SSL* s, int fd), (s, fd))                                                   \
    CALL(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))           \
    CALL(int, SSL_set1_host, (SSL* s, const char* hostname), (s, hostname))                            \
    CALL(void, SSL_set_hostflags, (SSL* s, unsigned int flags), (s, flags))                            \
    CALL(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))                                        \
    CALL(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc)) \
    CALL(int, SSL_set_alpn_protos, (SSL* ssl, const unsigned char* protos, unsigned int protos_len),   \
         (ssl, protos, protos_len))                                                                    \
    CALL(int, SSL_connect, (SSL* ssl), (ssl))                                                          \
    CALL(int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))                               \
    CALL(int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))                        \
    CALL(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                              \
    CALL(void, ERR_clear_error, (void), ())

// The soname fixes the ABI to OpenSSL 3, which the signatures above have to fit. The X509_ and
// ERR_ functions are defined in libcrypto, so they are reached through libssl's dependency on it.
ORVEX_LAZY_LIBRARY("libssl.so.3", ORVEX_TLS_FUNCTIONS)
