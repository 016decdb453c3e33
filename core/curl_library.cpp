#include "core/curl_library.hpp"

namespace tessorim {

Result<void, std::string> CurlApi::bind_all(const SharedLibrary& library) {
#define TESSORIM_CURL_BIND(name) \
  if (auto bound = library.bind(name, #name); !bound.ok()) return bound;
  TESSORIM_CURL_FUNCTIONS(TESSORIM_CURL_BIND)
#undef TESSORIM_CURL_BIND
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::string("curl_global_init failed");
  return {};
}

Result<const CurlApi*, std::string> load_curl() {
  const auto& loaded = process_library<CurlApi>(kCurlLibrary);
  if (loaded.ok()) return loaded.value();
  return "the mail and report client library " + std::string(kCurlLibrary) + " could not be loaded: " +
         loaded.error();
}

}  // namespace tessorim
