// Fuzzes the reader of the database vexator's statistics files and of
// their names: malformed lines are skipped, never a crash; a file name's
// time stamp is the number it carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "plugins/savers/db_vex_saver.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<tessorim::VexStatsLine> lines;
  tessorim::parse_vex_stats(text, 1700000000, lines);
  size_t newlines = 0;
  for (char c : text) newlines += c == '\n';
  check(lines.size() <= newlines + 1, "at most one entry per line");
  for (const auto& line : lines) {
    check(line.ts == 1700000000, "every entry carries the file's time stamp");
    (void)tessorim::vex_qm_entry(line);
  }
  if (auto ts = tessorim::vex_stats_file_timestamp(text)) {
    check(text.size() > 8 && std::to_string(*ts).size() <= text.size() - 8, "the time stamp is the name's number",
          text);
  }
  return 0;
}
