// Fuzzes the system-ID extraction from the registration file and the
// short form of the package version: no crash, and an ID is never empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/host_identity.hpp"
#include "fuzz/fuzz_check.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = tessorim::parse_system_id(text)) {
    check(!id->empty(), "a found system ID is not empty");
    check(text.find(*id) != std::string_view::npos, "the system ID is a piece of the file", *id);
    check(id->front() != ' ' && id->back() != ' ' && id->front() != '\n' && id->back() != '\n',
          "the system ID is trimmed", *id);
  }
  const std::string version = tessorim::short_version(text);
  check(text.starts_with(version), "the short version is a prefix of the version", version);
  return 0;
}
