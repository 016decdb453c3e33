// Fuzzes the readers of /proc/cpuinfo and of /proc/stat's aggregate line:
// no crash on any text, and the processor count of both readers agrees.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/overload.hpp"
#include "fuzz/fuzz_check.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tessorim::CpuFacts counted = tessorim::count_processors(text);
  const tessorim::CpuFacts clocked = tessorim::cpu_mhz(text);
  check(counted.count == clocked.count, "both readers count the same processors");
  (void)tessorim::parse_proc_stat_cpu(text.substr(0, text.find('\n')));
  return 0;
}
