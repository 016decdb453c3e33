// libcurl, loaded on first use: the daemon sends mail and crash reports
// through it only when they are configured, and the library with its TLS,
// directory and Kerberos libraries costs megabytes of resident pages.
#pragma once

// Calls go through the table below, which the type-checking macros of
// curl.h would rewrite.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

#include "core/error.hpp"
#include "core/shared_library.hpp"

namespace tessorim {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl functions the system calls.
#define TESSORIM_CURL_FUNCTIONS(X)                                                                             \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_perform)          \
  X(curl_easy_strerror) X(curl_easy_escape) X(curl_free) X(curl_slist_append) X(curl_slist_free_all)           \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle)                \
  X(curl_multi_perform) X(curl_multi_poll)

struct CurlApi {
  TESSORIM_LIBRARY_FUNCTIONS(TESSORIM_CURL_FUNCTIONS)

  // Resolves every function, then takes libcurl's global set-up once for
  // the process; the loader's text for a missing function.
  Result<void, std::string> bind_all(const SharedLibrary& library);
};

// The loaded, set-up library, or "the mail and report client library
// libcurl.so.4 could not be loaded: <reason>" (kept for later calls).
Result<const CurlApi*, std::string> load_curl();

}  // namespace tessorim
