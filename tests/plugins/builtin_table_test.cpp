// The built-in table: its factories, the notifier's own period, the
// lookup by name and the start-up steps of its rows.
#include "plugins/builtin_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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
    // The daemon's start knows no plugin by name: the notifier's settings
    // file and the snapshot saver's random source come through the rows.
    EXPECT_EQ(row.read_settings != nullptr, row.info.name == "StatsNotifier");
    EXPECT_EQ(row.start_check != nullptr, row.info.name == "SnapshotSaver");
  }
}

std::unique_ptr<Plugin> build_nothing(const BuiltinContext&) { return nullptr; }
std::unordered_map<std::string, std::string> first_settings(std::string_view dir) {
  return {{"shared", "first"}, {"first_only", std::string(dir)}};
}
std::unordered_map<std::string, std::string> unbuilt_settings(std::string_view) { return {{"unbuilt", "read"}}; }
std::unordered_map<std::string, std::string> last_settings(std::string_view) { return {{"shared", "last"}}; }
std::optional<BuiltinStartProblem> passes() { return std::nullopt; }
std::optional<BuiltinStartProblem> fails_unbuilt() { return BuiltinStartProblem{"unbuilt", "-"}; }
std::optional<BuiltinStartProblem> fails_first() { return BuiltinStartProblem{"Failed to create the first", "why"}; }
std::optional<BuiltinStartProblem> fails_later() { return BuiltinStartProblem{"later", "-"}; }

// Only rows that build a plugin take part, in table order: a later
// reader's pair replaces an earlier one (and the settings file's), and
// the first failing check is the one reported.
TEST(BuiltinTable, StartStepsRunForBuiltRowsInTableOrder) {
  const BuiltinPluginEntry table[] = {
      {{"A", 1, kEveryTick}, build_nothing, first_settings, passes},
      {{"B", 2, kEveryTick}, nullptr, unbuilt_settings, fails_unbuilt},
      {{"C", 3, kEveryTick}, build_nothing, nullptr, fails_first},
      {{"D", 4, kEveryTick}, build_nothing, last_settings, fails_later},
  };
  Config config;
  config.raw = {{"shared", "file"}, {"kept", "file"}};
  merge_builtin_settings(config, table, "/plugin/dir");
  const std::unordered_map<std::string, std::string> merged = {
      {"shared", "last"}, {"kept", "file"}, {"first_only", "/plugin/dir"}};
  EXPECT_EQ(config.raw, merged);

  auto problem = builtin_start_problem(table);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->headline, "Failed to create the first");
  EXPECT_EQ(problem->cause, "why");
  EXPECT_FALSE(builtin_start_problem(std::span(table).first(2)).has_value());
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
