// Fuzzes the reader of an Apache title line: an accepted title has exactly
// five values, none holding a space, a line feed or a NUL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "plugins/snapshots/proctitle.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tessorim::TitleLine line = tessorim::parse_title_line(bytes);
  if (line.verdict != tessorim::TitleVerdict::Accepted) {
    check(line.values.empty(), "a refused title has no values");
    return 0;
  }
  check(line.values.size() == 5, "an accepted title has five values");
  for (const auto& v : line.values)
    check(v.find_first_of(std::string_view(" \n\0", 3)) == std::string::npos, "values hold no separator", v);
  return 0;
}
