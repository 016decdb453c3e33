// The CPU and user-name collectors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plugins/builtin_table.hpp"
#include "plugins/collectors/cpu_collector.hpp"
#include "plugins/collectors/username_collector.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

// Up to which version the frequency is counted in which way is not fixed here, just one value for
// each: version 8 counts 1 GHz per processor, 2 * 1 GHz, and version 4 uses the measured clock, 2
// * 2400 MHz.
TEST(CpuInfoCollectorTest, FactsFollowTheListVersion) {
  const fs::path file = fs::temp_directory_path() / ("collectors-cpuinfo-" + std::to_string(::getpid()));
  std::ofstream(file) << "processor\t: 0\ncpu MHz\t\t: 2400.000\n\nprocessor\t: 1\ncpu MHz\t\t: 2400.000\n";
  CpuInfoCollector collector(file);
  ZelData data;
  data.ZEL_VERSION = 8;
  ASSERT_TRUE(collector.execute(data).ok());
  EXPECT_EQ(data.procs, 2u);
  EXPECT_EQ(data.totalHz, 2'000'000'000u);
  // The same collector and data are used again, so the total has to be computed anew from the
  // version on each run.
  data.ZEL_VERSION = 4;
  ASSERT_TRUE(collector.execute(data).ok());
  EXPECT_EQ(data.totalHz, 4'800'000'000u);
  // Removing the file turns the same path into the missing one for the second collector.
  fs::remove(file);

  CpuInfoCollector missing(file);
  // A file that cannot be read is no error: the facts fall back to one processor at 1 GHz,
  // replacing the values of the previous run.
  ASSERT_TRUE(missing.execute(data).ok());
  EXPECT_EQ(data.procs, 1u);
  EXPECT_EQ(data.totalHz, 1'000'000'000u);
}

std::vector<std::pair<uint32_t, std::string>> two_users() { return {{1000, "alice"}, {65534, "nobody"}}; }

TEST(UsernamesCollectorTest, ReplacesUsersWithTheListedOnes) {
  UsernamesCollector collector("", two_users, true);
  EXPECT_TRUE(collector.is_enabled());
  EXPECT_EQ(collector.period(), 3600u);
  ZelData data;
  // A stale entry, there to show that the list is replaced and not added to.
  data.users = {{1, "gone", "x"}};
  ASSERT_TRUE(collector.execute(data).ok());
  EXPECT_EQ(data.users, (std::vector<UserMapping>{{1000, "alice", ""}, {65534, "nobody", ""}}));

  UsernamesCollector off("srv", two_users, false);
  EXPECT_FALSE(off.is_enabled());
  ZelData untouched;
  // Running a disabled collector succeeds but leaves the data as it was.
  ASSERT_TRUE(off.execute(untouched).ok());
  EXPECT_TRUE(untouched.users.empty());
}

// Each collection plugin's factory builds a plugin that answers its table row.
TEST(CollectorFactories, PluginsAnswerTheirTableRows) {
  Config config;
  // The user-name collector follows this setting, and the loop expects each plugin to be enabled.
  config.collect_usernames = true;
  const BuiltinContext context{config};
  size_t built = 0;
  for (const char* name : {"ZelCollector", "DomainRegistryCollector", "CpuInfoCollector", "UsernamesCollector",
                           "ZelUsageAnalyzer", "ZelUsageAggregator", "DomainUsageAggregator", "QMCollector"}) {
    SCOPED_TRACE(name);
    const BuiltinPluginEntry* entry = find_builtin_plugin(name);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->factory, nullptr);
    auto plugin = entry->factory(context);
    ASSERT_NE(plugin, nullptr);
    // Name, order and period exist both in the table and in the plugin, and a change to one side
    // must be made to the other.
    EXPECT_EQ(plugin->name(), entry->info.name);
    EXPECT_EQ(plugin->order(), entry->info.order);
    EXPECT_EQ(plugin->period(), entry->info.period);
    EXPECT_TRUE(plugin->is_enabled());
    ++built;
  }
  EXPECT_EQ(built, 8u);
}

}  // namespace
}  // namespace tessorim
