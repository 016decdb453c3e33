// The burster plugin on a simulated host: whether construction enables
// it, the first tick's set-up, the buffered writes (a failed one kept for
// the next), the daily trim and the last write at shutdown.
#include "plugins/burster/zel_limits_burster.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/host_paths.hpp"
#include "db/engine/statements.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/plugins/burster_fixture.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/simulated_root.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FixedNormalLimits;
using testing::LogCapture;
using testing::ScriptedStat;
using testing::SimulatedRoot;

// Runs the burster plugin through ticks against a simulated root, a fake clock and a scratch
// SQLite database. settings() builds the settings text that construction reads, so a test writes
// it before calling make(). The first tick sets up storage and the adjuster; later ticks turn
// changes in CPU usage into Started and Stopped events, which wait in a buffer until a write
// succeeds. Event times come from the tick's own timestamp, while the dump period and the daily
// trim follow the fake clock, so a test moves the two separately.
std::string settings(const std::string& dump_period = "0", bool with_quota = true, bool enabled = true) {
  std::string s = std::string("bursting_enabled=") + (enabled ? "true" : "false") +
                  "\nserver_id=srv\n"
                  "bursting_quota_window_sec=3600\nbursting_cpu_multiplier=2\nbursting_io_multiplier=1.5\n"
                  "bursting_idle_time_threshold=0.1\nbursting_idle_time_samples_num=1\n"
                  "bursting_database_dump_period_sec=" +
                  dump_period + "\n";
  if (with_quota) s += "bursting_quota_sec=60\n";
  return s;
}

class BursterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_DB(db_);
    root_.write("/etc/redhat-release", "Rocky Linux release 8.6 (Green Obsidian)\n");
    root_.write(paths::kBurstableFlag, "");
    (*normal_)[1001] = testing::kNormal100;
  }

  // A null library pointer from load_api stands for a host without libzel.
  BursterHost host(bool with_library = true) {
    BursterHost h;
    h.clock = &clock_;
    if (!with_library) h.load_api = [] { return std::shared_ptr<ZelApi>(); };
    // One scripted value of 1.0 repeats for each sample, so the host reads as fully idle, above
    // the 0.1 threshold in the settings.
    h.stat_source = [] { return std::make_unique<ScriptedStat>(std::make_shared<std::vector<double>>(1, 1.0)); };
    // The lambda holds this, so a plugin built from the host must not outlive the fixture.
    h.normal_limits = [this] { return std::make_unique<FixedNormalLimits>(normal_); };
    return h;
  }
  std::unique_ptr<ZelLimitsBurster> make(bool with_library = true) {
    return std::make_unique<ZelLimitsBurster>(db_.pool(), config_, host(with_library));
  }

  // One tick: container 1001 raised to 2x, with the given CPU usage.
  void tick(ZelLimitsBurster& plugin, int64_t time, double cpu) {
    ZelData data;
    data.timestamp = time;
    ProcZelEntry e;
    // The limits are 2 and 1.5 times those of kNormal100, so the container reads as already
    // bursted. A cpu of 50 is under the normal 100 and 150 is over it, which is how the tests
    // choose between no overuse and overuse.
    e.cpu_limit = 200;
    e.io_limit = 1536;
    data.stats[1001] = e;
    auto usages = std::make_shared<ZelUsageMap>();
    (*usages)[1001].cpu_usage = cpu;
    data.zel_usages_5s = usages;
    // execute() reports success even when the write of events fails, and a failed ASSERT here
    // leaves tick() but not the test that called it.
    ASSERT_TRUE(plugin.execute(data).ok());
  }
  int64_t stored() {
    auto r = fetch_rows(db_.pool(), "SELECT COUNT(*) AS n FROM tessorim2_bursting_events", {});
    EXPECT_TRUE(r.ok());
    // A failed query gives -1, which no row count can equal, so the caller's comparison fails too.
    return r.ok() ? std::stoll(r->front().front().second) : -1;
  }

  testing::ZelStubEnv stub_;
  SimulatedRoot root_;
  FakeClock clock_;
  Config config_;
  testing::ScratchDb db_{DbKind::Sqlite};
  std::shared_ptr<NormalLimitsMap> normal_ = std::make_shared<NormalLimitsMap>();
};

TEST_F(BursterPlugin, ConstructionEnablesOnlyAHostThatPassesEveryCheck) {
  struct Case {
    const char* name;
    bool flag;
    std::optional<std::string> settings;
    bool library;
    std::string line;
    bool enabled;
  };
  // Each row but the last breaks a single check, so its log line tells how construction ended; the
  // first three share one line.
  const Case cases[] = {
      {"no flag file", false, settings(), true, "Bursting is not available on this system", false},
      {"no settings file", true, std::nullopt, true, "Bursting is not available on this system", false},
      {"switched off", true, settings("0", true, false), true, "Bursting is not available on this system", false},
      {"no quota", true, settings("0", false), true,
       "Failed to parse burster config: BursterConfigError: Missing config keys: bursting_quota_sec!", false},
      {"no library", true, settings(), false,
       "Failed to initialize libzel — ZEL kernel module not available, bursting disabled", false},
      {"good", true, settings(), true,
       "Bursting enabled — quota: 60s, window: 3600s, cpu_mult: 2, io_mult: 1.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is shared by the rows, so both files are written or removed for each one and
    // nothing carries over from the row before.
    if (c.flag) {
      root_.write(paths::kBurstableFlag, "");
    } else {
      root_.remove(paths::kBurstableFlag);
    }
    if (c.settings) {
      root_.write(paths::kBursterSettings, *c.settings);
    } else {
      root_.remove(paths::kBursterSettings);
    }
    LogCapture cap;
    auto plugin = make(c.library);
    EXPECT_TRUE(cap.contains(c.line));
    EXPECT_EQ(plugin->is_enabled(), c.enabled);
    EXPECT_EQ(plugin->name(), "ZelLimitsBurster");
    EXPECT_EQ(plugin->order(), 11400u);
    EXPECT_FALSE(plugin->period().has_value());
  }
}

TEST_F(BursterPlugin, AFailedWriteIsCarriedIntoTheNextOne) {
  root_.write(paths::kBursterSettings, settings());
  auto plugin = make();
  ASSERT_TRUE(plugin->is_enabled());
  tick(*plugin, 1000, 50);  // bursted, below its normal limit
  ASSERT_NE(plugin->adjuster(), nullptr);
  tick(*plugin, 1005, 150);  // overusing: Started
  EXPECT_EQ(stored(), 1);

  // Renaming the table makes the next insert fail while the row already stored survives, so the
  // later count can include it.
  ASSERT_TRUE(execute_sql(db_.pool(), "ALTER TABLE tessorim2_bursting_events RENAME TO away").ok());
  {
    LogCapture cap;
    tick(*plugin, 1010, 50);  // Stopped
    bool logged = false;
    for (const auto& r : cap.records()) logged |= r.message.starts_with("Failed to flush bursting events: ");
    EXPECT_TRUE(logged);
    EXPECT_EQ(plugin->buffered_events(), 1u);
  }
  ASSERT_TRUE(execute_sql(db_.pool(), "ALTER TABLE away RENAME TO tessorim2_bursting_events").ok());
  // This write takes the kept Stopped of 1010 and the new Started of 1015 together: 1 stored + 2 =
  // 3 rows.
  tick(*plugin, 1015, 150);  // Started again
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(plugin->buffered_events(), 0u);
}

TEST_F(BursterPlugin, WhileWritesFailTheBufferKeepsOnlyTheNewestEvents) {
  root_.write(paths::kBursterSettings, settings());
  BursterHost h = host();
  // With room for two, the third event pushes out the Started of 1005 and leaves 1010 and 1015.
  h.max_buffered_events = 2;
  ZelLimitsBurster plugin(db_.pool(), config_, h);
  tick(plugin, 1000, 50);
  ASSERT_TRUE(execute_sql(db_.pool(), "ALTER TABLE tessorim2_bursting_events RENAME TO away").ok());
  tick(plugin, 1005, 150);  // Started
  tick(plugin, 1010, 50);   // Stopped
  LogCapture cap;
  tick(plugin, 1015, 150);  // Started
  EXPECT_TRUE(cap.contains("Dropped 1 oldest bursting events: more than 2 wait to be written"));
  EXPECT_EQ(plugin.buffered_events(), 2u);
  ASSERT_TRUE(execute_sql(db_.pool(), "ALTER TABLE away RENAME TO tessorim2_bursting_events").ok());
  ASSERT_TRUE(plugin.shutdown().ok());
  auto rows = fetch_rows(db_.pool(), "SELECT timestamp FROM tessorim2_bursting_events ORDER BY timestamp", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().front().second, "1010");
}

TEST_F(BursterPlugin, WritesWaitForTheDumpPeriodAndShutdownWritesTheRest) {
  root_.write(paths::kBursterSettings, settings("600"));
  auto plugin = make();
  tick(*plugin, 1000, 50);
  {
    LogCapture cap;
    tick(*plugin, 1005, 150);
    EXPECT_TRUE(cap.contains("Burster: produced events"));
  }
  EXPECT_EQ(stored(), 1) << "the first events are written at once";
  // 5 seconds since the last write is short of the 600-second period, so the Stopped of 1010
  // waits.
  clock_.advance(5s);
  tick(*plugin, 1010, 50);
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(plugin->buffered_events(), 1u);
  clock_.advance(600s);
  {
    LogCapture cap;
    tick(*plugin, 1015, 50);  // no event of its own, the waiting one written
    EXPECT_FALSE(cap.contains("Burster: produced events"));
  }
  EXPECT_EQ(stored(), 2);
  // The clock has not moved since the write above, so this Started waits and is left for shutdown
  // to store.
  tick(*plugin, 1020, 150);
  EXPECT_EQ(plugin->buffered_events(), 1u);
  ASSERT_TRUE(plugin->shutdown().ok());
  EXPECT_EQ(stored(), 3);
  EXPECT_TRUE(plugin->shutdown().ok());
}

TEST_F(BursterPlugin, OldEventsAreTrimmedOnceADay) {
  root_.write(paths::kBursterSettings, settings());
  auto plugin = make();
  tick(*plugin, 1000, 50);
  // The first tick has created the table, and the container at cpu 50 adds no events, so the count
  // covers just the two rows inserted here.
  const int64_t now = clock_.unix_now();
  // Two rows far before the 30-day retention: the older goes.
  ASSERT_TRUE(execute_sql(db_.pool(), "INSERT INTO tessorim2_bursting_events VALUES ('srv', 1002, " +
                                          std::to_string(now - 4000000) + ", 1), ('srv', 1002, " +
                                          std::to_string(now - 3900000) + ", 0)")
                  .ok());
  // At 23 hours both rows are still there; the next hour completes the day and triggers the trim,
  // which keeps the newer row as the container's anchor.
  clock_.advance(std::chrono::hours(23));
  tick(*plugin, 1005, 50);
  EXPECT_EQ(stored(), 2);
  clock_.advance(std::chrono::hours(1));
  LogCapture cap;
  tick(*plugin, 1010, 50);
  EXPECT_TRUE(cap.contains("Cleaned up bursting events older than the retention window"));
  EXPECT_EQ(stored(), 1);
}

TEST_F(BursterPlugin, AFailedFirstRunDisablesItForGood) {
  root_.write(paths::kBursterSettings, settings());
  // A history stored open: the tracker cannot start from it.
  ASSERT_TRUE(execute_sql(db_.pool(), "CREATE TABLE tessorim2_bursting_events (server_id VARCHAR(255) NOT NULL, "
                                      "zel_id BIGINT NOT NULL, timestamp INTEGER NOT NULL, event_type SMALLINT NOT "
                                      "NULL, PRIMARY KEY (server_id, zel_id, timestamp))")
                  .ok());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Container 7 has a Started 100 seconds ago, a Stopped 50 seconds ago, then two Started. Loading
  // skips the second of these and drops the first as unclosed, which leaves one closed interval of
  // 50 seconds.
  ASSERT_TRUE(execute_sql(db_.pool(), "INSERT INTO tessorim2_bursting_events VALUES ('srv', 7, " +
                                          std::to_string(now - 100) + ", 1), ('srv', 7, " +
                                          std::to_string(now - 50) + ", 0), ('srv', 7, " +
                                          std::to_string(now - 10) + ", 1), ('srv', 7, " +
                                          std::to_string(now - 5) + ", 1)")
                  .ok());
  auto plugin = make();
  LogCapture cap;
  tick(*plugin, 1000, 50);
  // The trailing open start is dropped on load, so the history is closed
  // and the factory accepts it.
  EXPECT_TRUE(plugin->is_enabled());

  // A table without the event columns exists but cannot be loaded, so the first tick of a new
  // plugin fails in its set-up. The tick still returns ok; the failure shows in the plugin being
  // disabled and having no adjuster.
  ASSERT_TRUE(execute_sql(db_.pool(), "DROP TABLE tessorim2_bursting_events").ok());
  ASSERT_TRUE(execute_sql(db_.pool(), "CREATE TABLE tessorim2_bursting_events (server_id VARCHAR(255))").ok());
  auto broken = make();
  tick(*broken, 1000, 50);
  EXPECT_FALSE(broken->is_enabled());
  EXPECT_EQ(broken->adjuster(), nullptr);
  tick(*broken, 1005, 50);
  EXPECT_FALSE(broken->is_enabled());
}

}  // namespace
}  // namespace tessorim
