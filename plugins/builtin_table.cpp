#include "plugins/builtin_table.hpp"

#include "plugins/collector_factories.hpp"
#include "plugins/realtime_factories.hpp"
#include "plugins/saver_factories.hpp"
#include "plugins/notifier/stats_notifier.hpp"

namespace tessorim {

namespace {

// The factory of each built-in, by table position. A plugin's own file
// defines its factory; its row names it here once the plugin exists.
constexpr std::array<BuiltinFactory, kBuiltinPlugins.size()> kFactories = {{
    make_zel_collector,  // ZelCollector
    make_domain_registry_collector,  // DomainRegistryCollector
    make_cpu_info_collector,  // CpuInfoCollector
    make_usernames_collector,  // UsernamesCollector
    make_zel_usage_analyzer,  // ZelUsageAnalyzer
    make_zel_usage_aggregator,  // ZelUsageAggregator
    make_domain_usage_aggregator,  // DomainUsageAggregator
    make_db_vex_saver,  // DbVexSaver
    make_mysql_top_file_saver,  // MySQLTopFileSaver
    make_file_saver,  // FileSaver
    make_kolvarenix_top_file_saver,  // KolvarenixTopFileSaver
    make_db_saver,  // DBSaver
    make_domain_history_saver,  // DomainHistorySaver
    make_db_usernames_saver,  // DbUsernamesSaver
    make_db_saver_x60,  // DBSaverX60
    make_domain_saver_x60,  // DomainSaverX60
    nullptr,  // ZelLimitsBurster
    make_qm_collector,  // QMCollector
    nullptr,  // SnapshotSaver
    make_stats_notifier,  // StatsNotifier
    make_history_cleaner,  // HistoryCleaner
}};

constexpr std::array<BuiltinPluginEntry, kBuiltinPlugins.size()> make_table() {
  std::array<BuiltinPluginEntry, kBuiltinPlugins.size()> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = {kBuiltinPlugins[i], kFactories[i]};
  return table;
}

constexpr std::array<BuiltinPluginEntry, kBuiltinPlugins.size()> kTable = make_table();

constexpr bool orders_rise() {
  for (size_t i = 1; i < kBuiltinPlugins.size(); ++i)
    if (kBuiltinPlugins[i].order <= kBuiltinPlugins[i - 1].order) return false;
  return true;
}
static_assert(orders_rise(), "built-in orders must be unique and rise in table order");

}  // namespace

std::span<const BuiltinPluginEntry> builtin_plugin_table() { return kTable; }

const BuiltinPluginEntry* find_builtin_plugin(std::string_view name) {
  for (const auto& entry : kTable)
    if (entry.info.name == name) return &entry;
  return nullptr;
}

}  // namespace tessorim
