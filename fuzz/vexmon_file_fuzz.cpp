// Fuzzes the top viewer's vexator sources: the snapshot file reader and
// the merge of the top tool's output. Neither fails, and every figure they
// leave is a finite number, since the viewer sorts by them. A cause may be
// any text, the empty one included (the viewer reads it as no restriction).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/helpers/vexmon_sources.hpp"
#include "fuzz/fuzz_check.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessorim::vexmon::VexFiguresByUser users = tessorim::vexmon::parse_vexmon_data(text);
  tessorim::vexmon::merge_vexmon_output(users, text);
  for (const auto& [name, stats] : users) {
    check(std::isfinite(stats.cpu) && std::isfinite(stats.io), "every figure is finite", name);
  }
  (void)tessorim::vexmon::parse_size(text.substr(0, 32));
  (void)tessorim::vexmon::parse_restriction(text.substr(0, 64));
  return 0;
}
