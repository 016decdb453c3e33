// Fuzzes the decoding of domain names handed out by the container
// library: the result is always valid UTF-8, valid input comes out
// unchanged, and decoding twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain_map.hpp"
#include "fuzz/fuzz_check.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = tessorim::decode_zed_name(bytes);
  check(tessorim::fuzz::is_utf8(decoded), "a decoded name is valid UTF-8", decoded);
  if (tessorim::fuzz::is_utf8(bytes)) check(decoded == bytes, "a valid name is unchanged", bytes);
  check(tessorim::decode_zed_name(decoded) == decoded, "decoding is idempotent", decoded);
  check(decoded.size() <= 3 * size, "each byte becomes at most one replacement");
  return 0;
}
