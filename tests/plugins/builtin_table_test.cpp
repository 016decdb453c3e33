// The built-in table: its factories, the notifier's own period and the
// lookup by name.
#include "plugins/builtin_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessorim {
namespace {

// The orders, names and periods are the rows themselves, and the table's
// static checks hold their order and uniqueness; what is left to pin is
// that every row can build its plugin and that only the notifier takes its
// period from its own settings.
TEST(BuiltinTable, EveryRowHasAFactoryAndOnlyTheNotifierComputesItsPeriod) {
  auto table = builtin_plugin_table();
  ASSERT_EQ(table.size(), std::size(kBuiltinTable));
  for (const BuiltinPluginEntry& row : table) {
    SCOPED_TRACE(std::string(row.info.name));
    EXPECT_NE(row.factory, nullptr);
    EXPECT_EQ(row.info.period_from_plugin, row.info.name == "StatsNotifier");
    if (row.info.period_from_plugin) {
      EXPECT_EQ(row.info.period, kEveryTick);
    }
  }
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
