// The 21 built-in plugins as data: the names by which the pipeline, the
// --plugins option, the loop's timing and its failure throttle know them,
// their order numbers and periods, and one factory per entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/config.hpp"
#include "core/plugin.hpp"
#include "core/report_scope.hpp"

namespace tessorim {

class DbPool;

// What a built-in's constructor may take: the settings and the daemon's
// one database handle (absent in tests and tools without a database).
struct BuiltinContext {
  const Config& config;
  const DbPool* db = nullptr;
  // The crash-report scope that plugins tag their own reports with; none
  // means plain log events.
  ReportScope* report_scope = nullptr;
};

// Builds one built-in plugin; never fails.
using BuiltinFactory = std::unique_ptr<Plugin> (*)(const BuiltinContext& context);

// The fixed answers of one built-in. `period` absent means every tick;
// `period_from_plugin` marks the one plugin (StatsNotifier) whose period
// its constructor computes, so the table holds none for it.
struct BuiltinPluginInfo {
  std::string_view name;
  uint32_t order;
  std::optional<uint64_t> period;
  bool period_from_plugin = false;
};

// Positions in the table, in construction (and default run) order.
enum class BuiltinId : size_t {
  ZelCollector,
  DomainRegistryCollector,
  CpuInfoCollector,
  UsernamesCollector,
  ZelUsageAnalyzer,
  ZelUsageAggregator,
  DomainUsageAggregator,
  DbVexSaver,
  MySQLTopFileSaver,
  FileSaver,
  KolvarenixTopFileSaver,
  DBSaver,
  DomainHistorySaver,
  DbUsernamesSaver,
  DBSaverX60,
  DomainSaverX60,
  ZelLimitsBurster,
  QMCollector,
  SnapshotSaver,
  StatsNotifier,
  HistoryCleaner,
};

inline constexpr uint64_t kHourlyPeriod = 3600;

inline constexpr std::array<BuiltinPluginInfo, 21> kBuiltinPlugins = {{
    {"ZelCollector", 1000, std::nullopt},
    {"DomainRegistryCollector", 1100, std::nullopt},
    {"CpuInfoCollector", 2000, std::nullopt},
    {"UsernamesCollector", 3000, kHourlyPeriod},
    {"ZelUsageAnalyzer", 4000, std::nullopt},
    {"ZelUsageAggregator", 5000, std::nullopt},
    {"DomainUsageAggregator", 5100, std::nullopt},
    {"DbVexSaver", 6000, std::nullopt},
    {"MySQLTopFileSaver", 6500, std::nullopt},
    {"FileSaver", 7000, std::nullopt},
    {"KolvarenixTopFileSaver", 8000, std::nullopt},
    {"DBSaver", 9000, std::nullopt},
    {"DomainHistorySaver", 9100, std::nullopt},
    {"DbUsernamesSaver", 10000, kHourlyPeriod},
    {"DBSaverX60", 11000, kHourlyPeriod},
    {"DomainSaverX60", 11100, kHourlyPeriod},
    {"ZelLimitsBurster", 11400, std::nullopt},
    {"QMCollector", 11500, std::nullopt},
    {"SnapshotSaver", 12000, 5},
    {"StatsNotifier", 13000, std::nullopt, true},
    {"HistoryCleaner", 14000, kHourlyPeriod},
}};

// The fixed answers of one built-in; its plugin class returns these from
// name(), order() and period().
constexpr const BuiltinPluginInfo& builtin_info(BuiltinId id) { return kBuiltinPlugins[static_cast<size_t>(id)]; }

// One row of the construction table: the answers and the factory, which is
// null while that plugin is not part of the build yet.
struct BuiltinPluginEntry {
  BuiltinPluginInfo info;
  BuiltinFactory factory = nullptr;
};

// The table in construction order.
std::span<const BuiltinPluginEntry> builtin_plugin_table();

// The table row of a built-in name (exact, case-sensitive), or nullptr.
const BuiltinPluginEntry* find_builtin_plugin(std::string_view name);

}  // namespace tessorim
