// Fuzzes the split of a LiteSpeed status reply into report lines: every
// line is a non-blank piece of the body without a line feed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/texts/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/snapshots/litespeed_status.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = tessorim::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& line : tessorim::status_body_lines(reply)) {
    check(line.find('\n') == std::string::npos, "a report line holds no line feed", line);
    check(!tessorim::trim_unicode(line).empty(), "a report line is not blank", line);
    check(reply.find(line) != std::string::npos, "a report line is a piece of the reply", line);
  }
  return 0;
}
