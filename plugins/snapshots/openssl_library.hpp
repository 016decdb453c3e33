// OpenSSL, loaded on first use: the snapshot saver needs it only for the
// status account's password line and for LiteSpeed's TLS status page, and
// libssl with libcrypto costs every process about 1.7 MB of resident pages.
#pragma once

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <string>

#include "core/error.hpp"
#include "core/shared_library.hpp"

namespace tessorim {

// libssl's handle reaches libcrypto's functions too: it depends on it.
inline constexpr const char* kOpensslLibrary = "libssl.so.3";

// The OpenSSL functions the snapshot sources call. The setters that
// ssl.h defines as macros are called through SSL_CTX_ctrl and SSL_ctrl.
#define TESSORIM_OPENSSL_FUNCTIONS(X)                                                                       \
  X(SHA1) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) X(TLS_client_method) X(SSL_CTX_new)     \
  X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify) X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_ctrl)    \
  X(SSL_connect) X(SSL_write) X(SSL_read) X(SSL_get_error)

struct OpensslApi {
  TESSORIM_LIBRARY_FUNCTIONS(TESSORIM_OPENSSL_FUNCTIONS)
};

// The loaded functions, or "the TLS library libssl.so.3 could not be
// loaded: <reason>" (kept for later calls).
Result<const OpensslApi*, std::string> load_openssl();

}  // namespace tessorim
