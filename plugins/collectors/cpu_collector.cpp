/*
 * Takes the processor count and total clock from the cpuinfo file and stores them in the cycle
 * record. The file is read again on each execute(), and nothing is kept between ticks.
 */
#include "plugins/collectors/cpu_collector.hpp"

#include <memory>
#include <utility>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/overload.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

CpuInfoCollector::CpuInfoCollector() : CpuInfoCollector(paths::host_path(paths::kProcCpuinfo)) {}
CpuInfoCollector::CpuInfoCollector(std::filesystem::path cpuinfo_path) : cpuinfo_path_(std::move(cpuinfo_path)) {}

Status CpuInfoCollector::execute(ZelData& data) {
  // The result depends on the record's ZEL_VERSION, which must therefore be set before this
  // collector runs.
  const CpuFacts facts = read_cpuinfo(data.ZEL_VERSION, cpuinfo_path_);
  data.totalHz = facts.total_hz;
  data.procs = facts.count;
  log_debug("tessorim_plugins::collectors", "CpuInfoCollector: read /proc/cpuinfo",
            {{"procs", LogValue(data.procs)}, {"total_hz", LogValue(data.totalHz)}});
  return {};
}

std::unique_ptr<Plugin> make_cpu_info_collector(const BuiltinContext&) { return std::make_unique<CpuInfoCollector>(); }

}  // namespace tessorim
