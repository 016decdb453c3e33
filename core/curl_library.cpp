/*
 * Binds the table's functions first, since the global set-up is itself called through one of them,
 * and reports a failure of either step as text.
 */
#include "core/curl_library.hpp"

namespace tessorim {

Result<void, std::string> CurlApi::bind_all(const SharedLibrary& library) {
  if (auto bound = bind_functions(library); !bound.ok()) return bound;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::string("curl_global_init failed");
  return {};
}

Result<const CurlApi*, std::string> load_curl() {
  return load_library<CurlApi>(kCurlLibrary, "the mail and report client library");
}

}  // namespace tessorim
