// The built-in table: the names, orders and periods every other part
// of the daemon knows the plugins by.
#include "plugins/builtin_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessorim {
namespace {

TEST(BuiltinTable, HoldsTheTwentyOneBuiltinsInOrder) {
  struct Row {
    const char* name;
    uint32_t order;
    std::optional<uint64_t> period;
  };
  const Row expected[] = {
      {"ZelCollector", 1000, std::nullopt},         {"DomainRegistryCollector", 1100, std::nullopt},
      {"CpuInfoCollector", 2000, std::nullopt},     {"UsernamesCollector", 3000, 3600},
      {"ZelUsageAnalyzer", 4000, std::nullopt},     {"ZelUsageAggregator", 5000, std::nullopt},
      {"DomainUsageAggregator", 5100, std::nullopt}, {"DbVexSaver", 6000, std::nullopt},
      {"MySQLTopFileSaver", 6500, std::nullopt},    {"FileSaver", 7000, std::nullopt},
      {"KolvarenixTopFileSaver", 8000, std::nullopt}, {"DBSaver", 9000, std::nullopt},
      {"DomainHistorySaver", 9100, std::nullopt},   {"DbUsernamesSaver", 10000, 3600},
      {"DBSaverX60", 11000, 3600},                  {"DomainSaverX60", 11100, 3600},
      {"ZelLimitsBurster", 11400, std::nullopt},    {"QMCollector", 11500, std::nullopt},
      {"SnapshotSaver", 12000, 5},                  {"StatsNotifier", 13000, std::nullopt},
      {"HistoryCleaner", 14000, 3600},
  };
  auto table = builtin_plugin_table();
  ASSERT_EQ(table.size(), std::size(expected));
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].info.name, expected[i].name);
    EXPECT_EQ(table[i].info.order, expected[i].order);
    EXPECT_EQ(table[i].info.period, expected[i].period);
    EXPECT_EQ(table[i].info.period_from_plugin, std::string(expected[i].name) == "StatsNotifier");
    names.insert(std::string(table[i].info.name));
  }
  EXPECT_EQ(names.size(), table.size());
}

TEST(BuiltinTable, LookupByIdAndExactName) {
  EXPECT_EQ(builtin_info("SnapshotSaver").name, "SnapshotSaver");
  EXPECT_EQ(builtin_info("HistoryCleaner").order, 14000u);
  static_assert(builtin_info("DBSaverX60").period == 3600);
  const BuiltinPluginEntry* e = find_builtin_plugin("DomainSaverX60");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->info.order, 11100u);
  EXPECT_EQ(find_builtin_plugin("domainsaverx60"), nullptr);
  EXPECT_EQ(find_builtin_plugin(""), nullptr);
}

}  // namespace
}  // namespace tessorim
