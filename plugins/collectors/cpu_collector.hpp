// The CPU collector: records the host's processor count and total clock
// in the cycle record on every tick, for the usage analyzer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "plugins/builtin_plugin.hpp"

namespace tessorim {

class CpuInfoCollector : public BuiltinPlugin<"CpuInfoCollector"> {
 public:
  // Reads the host's "/proc/cpuinfo".
  CpuInfoCollector();
  explicit CpuInfoCollector(std::filesystem::path cpuinfo_path);

  // Sets procs and totalHz for the record's ZEL_VERSION; never fails (an
  // unreadable file gives one processor at 1 GHz).
  Status execute(ZelData& data) override;

 private:
  std::filesystem::path cpuinfo_path_;
};

}  // namespace tessorim
