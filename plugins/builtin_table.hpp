// The built-in plugins as data, one row each: the name by which the
// pipeline, the --plugins option, the loop's timing and its failure
// throttle know it, its order number and period, its factory and what it
// needs done once at the daemon's start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The pairs a built-in reads from its own file in the plugin settings
// directory at the daemon's start, for the raw settings its factory reads
// later. Never fails.
using BuiltinSettingsReader = std::unordered_map<std::string, std::string> (*)(std::string_view plugin_settings_dir);

// Why the daemon cannot start with a built-in on this host: the headline
// of the failed start and its cause.
struct BuiltinStartProblem {
  std::string headline;
  std::string cause;
};

// A built-in's check of the host, run once at the daemon's start before
// any plugin is built; a problem stops the start.
using BuiltinStartCheck = std::optional<BuiltinStartProblem> (*)();

// One row of the table: the fixed answers, the factory (null while that
// plugin is not part of the build yet) and the optional start-up steps.
struct BuiltinPluginEntry {
  BuiltinPluginInfo info;
  BuiltinFactory factory = nullptr;
  BuiltinSettingsReader read_settings = nullptr;
  BuiltinStartCheck start_check = nullptr;
};

// The factory of each built-in, defined in its plugin's own source. Each
// builds its plugin with the host's real sources and never fails; the
// database savers return none when the daemon has no database handle.

// Collectors.
std::unique_ptr<Plugin> make_zel_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_registry_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_cpu_info_collector(const BuiltinContext& context);
// Takes server_id and collect_usernames from the settings.
std::unique_ptr<Plugin> make_usernames_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_qm_collector(const BuiltinContext& context);

// Analysis; both aggregators take aggregation_period from the settings.
std::unique_ptr<Plugin> make_zel_usage_analyzer(const BuiltinContext& context);
std::unique_ptr<Plugin> make_zel_usage_aggregator(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_usage_aggregator(const BuiltinContext& context);

// Savers into the database and the history cleaner.
std::unique_ptr<Plugin> make_db_vex_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_history_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_usernames_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_saver_x60(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_saver_x60(const BuiltinContext& context);
std::unique_ptr<Plugin> make_history_cleaner(const BuiltinContext& context);

// Limit bursting (the settings file and the container library decide
// whether it runs).
std::unique_ptr<Plugin> make_zel_limits_burster(const BuiltinContext& context);

// Incident snapshots.
std::unique_ptr<Plugin> make_snapshot_saver(const BuiltinContext& context);

// Fault notifications.
std::unique_ptr<Plugin> make_stats_notifier(const BuiltinContext& context);

// Real-time file writers.
std::unique_ptr<Plugin> make_mysql_top_file_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_file_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_kolvarenix_top_file_saver(const BuiltinContext& context);

// The start-up steps of the rows that have them, defined in their plugin's
// own source.

// StatsNotifier.cfg mapped to the notifier's lower-case setting names.
std::unordered_map<std::string, std::string> load_stats_notifier_config(std::string_view plugin_config_dir);
// The snapshot saver's status account needs /dev/urandom: "Failed to
// create the snapshot saver" with the read's error when it cannot be read.
std::optional<BuiltinStartProblem> check_snapshot_random_source();

inline constexpr std::optional<uint64_t> kEveryTick = std::nullopt;
inline constexpr uint64_t kHourlyPeriod = 3600;

// The built-ins in construction (and default run) order, orders rising.
// A new built-in gets one row here, with its factory declared above and
// defined in its own source.
inline constexpr BuiltinPluginEntry kBuiltinTable[] = {
    {{"ZelCollector", 1000, kEveryTick}, make_zel_collector},
    {{"DomainRegistryCollector", 1100, kEveryTick}, make_domain_registry_collector},
    {{"CpuInfoCollector", 2000, kEveryTick}, make_cpu_info_collector},
    {{"UsernamesCollector", 3000, kHourlyPeriod}, make_usernames_collector},
    {{"ZelUsageAnalyzer", 4000, kEveryTick}, make_zel_usage_analyzer},
    {{"ZelUsageAggregator", 5000, kEveryTick}, make_zel_usage_aggregator},
    {{"DomainUsageAggregator", 5100, kEveryTick}, make_domain_usage_aggregator},
    {{"DbVexSaver", 6000, kEveryTick}, make_db_vex_saver},
    {{"MySQLTopFileSaver", 6500, kEveryTick}, make_mysql_top_file_saver},
    {{"FileSaver", 7000, kEveryTick}, make_file_saver},
    {{"KolvarenixTopFileSaver", 8000, kEveryTick}, make_kolvarenix_top_file_saver},
    {{"DBSaver", 9000, kEveryTick}, make_db_saver},
    {{"DomainHistorySaver", 9100, kEveryTick}, make_domain_history_saver},
    {{"DbUsernamesSaver", 10000, kHourlyPeriod}, make_db_usernames_saver},
    {{"DBSaverX60", 11000, kHourlyPeriod}, make_db_saver_x60},
    {{"DomainSaverX60", 11100, kHourlyPeriod}, make_domain_saver_x60},
    {{"ZelLimitsBurster", 11400, kEveryTick}, make_zel_limits_burster},
    {{"QMCollector", 11500, kEveryTick}, make_qm_collector},
    {{"SnapshotSaver", 12000, 5}, make_snapshot_saver, nullptr, check_snapshot_random_source},
    {{"StatsNotifier", 13000, kEveryTick, true}, make_stats_notifier, load_stats_notifier_config},
    {{"HistoryCleaner", 14000, kHourlyPeriod}, make_history_cleaner},
};

namespace builtin_table_checks {

constexpr bool orders_rise() {
  for (size_t i = 1; i < std::size(kBuiltinTable); ++i)
    if (kBuiltinTable[i].info.order <= kBuiltinTable[i - 1].info.order) return false;
  return true;
}

constexpr bool names_unique() {
  for (size_t i = 0; i < std::size(kBuiltinTable); ++i)
    for (size_t j = i + 1; j < std::size(kBuiltinTable); ++j)
      if (kBuiltinTable[i].info.name == kBuiltinTable[j].info.name) return false;
  return true;
}

constexpr std::array<BuiltinPluginInfo, std::size(kBuiltinTable)> infos() {
  std::array<BuiltinPluginInfo, std::size(kBuiltinTable)> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kBuiltinTable[i].info;
  return out;
}

}  // namespace builtin_table_checks

static_assert(builtin_table_checks::orders_rise(), "built-in orders must be unique and rise in table order");
static_assert(builtin_table_checks::names_unique(), "built-in names must be unique");

// The fixed answers alone, in table order.
inline constexpr std::array<BuiltinPluginInfo, std::size(kBuiltinTable)> kBuiltinPlugins =
    builtin_table_checks::infos();

// The fixed answers of the built-in named `name`; its plugin class returns
// these from name(), order() and period(). A name without a row does not
// compile.
consteval const BuiltinPluginInfo& builtin_info(std::string_view name) {
  for (const BuiltinPluginEntry& entry : kBuiltinTable)
    if (entry.info.name == name) return entry.info;
  throw "no built-in plugin of this name";
}

// The table in construction order.
std::span<const BuiltinPluginEntry> builtin_plugin_table();

// The table row of a built-in name (exact, case-sensitive), or nullptr.
const BuiltinPluginEntry* find_builtin_plugin(std::string_view name);

// The settings readers of the rows with a factory, in table order, over
// the plugin settings directory `dir`: each pair goes into the raw
// settings, replacing one of the same name.
void merge_builtin_settings(Config& config, std::span<const BuiltinPluginEntry> table, std::string_view dir);

// The start checks of the rows with a factory, in table order: the first
// problem, or none when every check passes.
std::optional<BuiltinStartProblem> builtin_start_problem(std::span<const BuiltinPluginEntry> table);

}  // namespace tessorim
