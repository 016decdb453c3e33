// DBSaver and DbUsernamesSaver on SQLite, MariaDB and PostgreSQL: what a
// closed period stores, the conversions, the duplicate-skipping insert,
// the reboot lock held elsewhere, and the failed batch that is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <filesystem>
#include <string>
#include <vector>

#include "core/period_write_delay.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "plugins/savers/db_saver.hpp"
#include "plugins/savers/db_usernames_saver.hpp"
#include "savers_fixture.hpp"
#include "savers_lock_holder.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::SaverBackend;

AggregatedZelUsage usage(uint32_t id, int64_t created, double cpu = 0, double mep = 0) {
  AggregatedZelUsage u;
  u.id = id;
  u.created = created;
  u.cpu = cpu;
  u.mep = mep;
  u.cpu_limit = 100;
  u.count = 12;
  return u;
}

ZelData period(std::initializer_list<AggregatedZelUsage> rows, uint32_t version = 8) {
  ZelData d;
  for (const auto& u : rows) d.zel_usage[u.id] = u;
  d.zel_usage_ready = true;
  d.ZEL_VERSION = version;
  return d;
}

// One tick of the saver at `at`, on which the period of `closed` closes
// (none: an ordinary tick).
void run_tick(DbSaver& saver, int64_t at, std::initializer_list<AggregatedZelUsage> closed) {
  ZelData data = period(closed);
  data.zel_usage_ready = closed.size() != 0;
  data.timestamp = at;
  auto done = saver.execute(data);
  EXPECT_TRUE(done.ok()) << done.error().display();
}

class HistorySaver : public SaverBackend {};

TEST_P(HistorySaver, StoresThePeriodRoundedWithContainerZeroAndTheServerRow) {
  DbSaver saver(pool(), "srv-a", lock_);
  auto data = period({usage(0, 1000, 0.4, 0), usage(501, 1000, 12.5, 3.9), usage(502, 1000, -12.5, -3.9)}, 9);
  // INTEGER columns are 32-bit on MariaDB and PostgreSQL, so the values
  // saturated at the 64-bit range are stored on SQLite only.
  const bool wide = kind() == DbKind::Sqlite;
  data.zel_usage[503] = usage(503, 1000, std::nan(""), wide ? 1e300 : 0);
  data.zel_usage[503].memphy = wide ? -1e300 : 0;
  testing::LogCapture cap;
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();

  auto got = rows("SELECT id, cpu, mep, memphy, cpu_limit, server_id, created FROM tessorim2_history ORDER BY id");
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    const char* id;
    const char* cpu;
    const char* mep;
    const char* memphy;
  };
  const Want want[] = {{"0", "0", "0", "0"}, {"501", "13", "3", "0"}, {"502", "-13", "-3", "0"}, {"503", "0", "", ""}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(value(got[i], "id"), want[i].id);
    EXPECT_EQ(value(got[i], "cpu"), want[i].cpu) << "row " << want[i].id;
    EXPECT_EQ(value(got[i], "mep"), want[i].mep) << "row " << want[i].id;
    EXPECT_EQ(value(got[i], "cpu_limit"), "100");
    EXPECT_EQ(value(got[i], "server_id"), "srv-a");
    EXPECT_EQ(value(got[i], "created"), "1000");
  }
  EXPECT_EQ(value(got[3], "cpu"), "0") << "NaN is stored as 0";
  if (wide) {
    EXPECT_EQ(value(got[3], "mep"), std::to_string(std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(value(got[3], "memphy"), std::to_string(std::numeric_limits<int64_t>::min()));
  }
  auto servers = rows("SELECT server_id, zel_version FROM tessorim2_servers");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(value(servers[0], "zel_version"), "9");
  auto logged = cap.find("DBSaver: inserted history rows");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "rows"), "4");
}

TEST_P(HistorySaver, WritesNothingWhenNoPeriodClosedOrThePeriodIsEmpty) {
  DbSaver saver(pool(), "srv-a", lock_);
  auto open_period = period({usage(501, 1000, 1)});
  open_period.zel_usage_ready = false;
  ASSERT_TRUE(saver.execute(open_period).ok());
  auto empty = period({});
  ASSERT_TRUE(saver.execute(empty).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_servers"), 0);
}

TEST_P(HistorySaver, RowAlreadyStoredDoesNotCostTheRestOfThePeriod) {
  put_history(501, 1000, "srv-a", 77);
  DbSaver saver(pool(), "srv-a", lock_);
  auto data = period({usage(0, 1000), usage(501, 1000, 5), usage(502, 1000, 6)});
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history"), 3);
  EXPECT_EQ(count("SELECT cpu FROM tessorim2_history WHERE id = 501"), 77) << "the stored row is kept";
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_servers"), 1);
  // The same period again adds nothing and still succeeds.
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history"), 3);
}

TEST_P(HistorySaver, LargePeriodIsChunkedIntoOneTransaction) {
  DbSaver saver(pool(), "srv-a", lock_);
  ZelData data = period({});
  for (uint32_t id = 0; id < 2500; ++id) data.zel_usage[id] = usage(id, 2000, id % 7);
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created = 2000"), 2500);
}

// A period is written from its records one statement's rows at a time;
// when its write fails, all of its rows are kept, and the next closing
// tick stores every one of them with its own period.
TEST_P(HistorySaver, FailedPeriodOfSeveralChunksIsKeptWhole) {
  DbSaver saver(pool(), "srv-a", lock_);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  ZelData failed = period({});
  for (uint32_t id = 0; id < 2500; ++id) failed.zel_usage[id] = usage(id, 2000, id % 7);
  EXPECT_FALSE(saver.execute(failed).ok());
  EXPECT_EQ(saver.kept_periods(), 1u);
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  ZelData next = period({});
  for (uint32_t id = 0; id < 1001; ++id) next.zel_usage[id] = usage(id, 2060, 1);
  auto done = saver.execute(next);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(saver.kept_periods(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created = 2000"), 2500);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM tessorim2_history WHERE created = 2000"), 2500);
  EXPECT_EQ(count("SELECT SUM(cpu) FROM tessorim2_history WHERE created = 2000"), 7497);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created = 2060"), 1001);
}

TEST_P(HistorySaver, WaitsForALockHeldElsewhereThenStoresThePeriod) {
  std::filesystem::create_directories(lock_.path.parent_path());
  testing::ForeignLockHolder holder(lock_.path);
  ASSERT_TRUE(holder.ready()) << "flock(1) from util-linux is needed";
  lock_.tries = 5;
  lock_.interval = std::chrono::milliseconds(20);
  DbSaver saver(pool(), "srv-a", lock_);
  auto data = period({usage(0, 3000), usage(501, 3000, 2)});
  testing::LogCapture cap;
  const auto start = std::chrono::steady_clock::now();
  auto done = saver.execute(data);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_TRUE(cap.contains("RebootLock: timed out acquiring lock"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created = 3000"), 2);
}

TEST_P(HistorySaver, FailedBatchIsReportedWithItsPeriodAndLeavesNothing) {
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  DbSaver saver(pool(), "srv-a", lock_);
  auto data = period({usage(0, 4000), usage(501, 4000, 1)});
  testing::LogCapture cap;
  auto done = saver.execute(data);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::Database);
  auto logged = cap.find("DBSaver: failed to store history period");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->level, LogLevel::Warn);
  EXPECT_EQ(testing::LogCapture::field(*logged, "created"), "4000");
  EXPECT_EQ(testing::LogCapture::field(*logged, "rows"), "2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_servers"), 0) << "the server row is rolled back too";
  // The lock was released: it can be taken at once.
  lock_.tries = 1;
  EXPECT_TRUE(RebootLock::acquire(lock_).has_value());
}

// Periods whose batch failed are kept and written, oldest first and with
// their own `created`, on the next closing tick that reaches the database;
// a kept period whose rows did get stored is not stored twice.
TEST_P(HistorySaver, FailedPeriodsAreKeptAndWrittenOnTheNextClosingTick) {
  DbSaver saver(pool(), "srv-a", lock_);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  testing::LogCapture cap;
  for (int64_t created : {1000, 1060, 1120}) {
    auto data = period({usage(0, created), usage(501, created, 3)});
    EXPECT_FALSE(saver.execute(data).ok());
  }
  std::vector<std::string> waiting;
  for (const auto& r : cap.records())
    if (r.message == "DBSaver: kept history period for retry") {
      EXPECT_EQ(r.level, LogLevel::Warn);
      EXPECT_EQ(testing::LogCapture::field(r, "rows"), "2");
      waiting.push_back(testing::LogCapture::field(r, "created") + "/" + testing::LogCapture::field(r, "waiting"));
    }
  EXPECT_EQ(waiting, (std::vector<std::string>{"1000/1", "1060/2", "1120/3"}));
  EXPECT_EQ(saver.kept_periods(), 3u);

  // The database is back. A tick on which no period closed writes nothing;
  // the oldest kept period was in fact stored before its connection
  // dropped; the next closing tick writes the rest and its own period.
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  put_history(0, 1000, "srv-a");
  put_history(501, 1000, "srv-a", 3);
  auto open_period = period({usage(0, 1150)});
  open_period.zel_usage_ready = false;
  ASSERT_TRUE(saver.execute(open_period).ok());
  EXPECT_EQ(saver.kept_periods(), 3u);
  testing::LogCapture back;
  auto data = period({usage(0, 1180), usage(501, 1180, 3)});
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(saver.kept_periods(), 0u);
  auto got = rows("SELECT created, COUNT(*) AS n FROM tessorim2_history GROUP BY created ORDER BY created");
  ASSERT_EQ(got.size(), 4u);
  const char* want[] = {"1000", "1060", "1120", "1180"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(value(got[i], "created"), want[i]);
    EXPECT_EQ(value(got[i], "n"), "2") << "period " << want[i] << " stored once";
  }
  auto wrote = back.find("DBSaver: wrote kept history periods");
  ASSERT_NE(wrote, nullptr);
  EXPECT_EQ(wrote->level, LogLevel::Info);
  EXPECT_EQ(testing::LogCapture::field(*wrote, "periods"), "3");
  EXPECT_EQ(testing::LogCapture::field(*wrote, "rows"), "6");
  EXPECT_EQ(testing::LogCapture::field(*wrote, "waiting"), "0");
}

// The kept periods live only in the daemon: a stop writes them (after the
// period held for a write delay, when there is one), once the database
// takes them again, rather than losing them with the process.
TEST_P(HistorySaver, KeptPeriodsAreWrittenWhenTheDaemonStops) {
  DbSaver saver(pool(), "srv-a", lock_);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  for (int64_t created : {1000, 1060}) {
    auto data = period({usage(0, created), usage(501, created, 3)});
    EXPECT_FALSE(saver.execute(data).ok());
  }
  ASSERT_EQ(saver.kept_periods(), 2u);

  ASSERT_TRUE(create_missing_tables(pool()).ok());
  auto done = saver.shutdown();
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(saver.kept_periods(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created IN (1000, 1060)"), 4);
  ASSERT_TRUE(saver.shutdown().ok()) << "nothing kept: nothing to do";
}

// What is kept is bounded to the periods of the last hour: a period an hour
// or more older than the newest kept one is dropped, with a line each.
TEST_P(HistorySaver, KeptPeriodsAreBoundedToTheLastHour) {
  DbSaver saver(pool(), "srv-a", lock_);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  testing::LogCapture cap;
  for (int64_t created : {0, 600, 1200, 2400, 3600, 4200}) {
    auto data = period({usage(0, created)});
    EXPECT_FALSE(saver.execute(data).ok());
  }
  std::vector<std::string> dropped;
  for (const auto& r : cap.records())
    if (r.message == "DBSaver: dropped kept history period, older than an hour") {
      EXPECT_EQ(r.level, LogLevel::Warn);
      dropped.push_back(testing::LogCapture::field(r, "created"));
    }
  EXPECT_EQ(dropped, (std::vector<std::string>{"0", "600"}));
  EXPECT_EQ(saver.kept_periods(), 4u);
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  auto data = period({usage(0, 4260)});
  ASSERT_TRUE(saver.execute(data).ok());
  auto got = rows("SELECT created FROM tessorim2_history ORDER BY created");
  std::vector<std::string> stored;
  for (const auto& r : got) stored.push_back(value(r, "created"));
  EXPECT_EQ(stored, (std::vector<std::string>{"1200", "2400", "3600", "4200", "4260"}));
}

TEST_P(HistorySaver, ServerIdTravelsAsAParameter) {
  const std::string tricky = "o'brien'); DROP TABLE tessorim2_servers; --";
  DbSaver saver(pool(), tricky, lock_);
  auto data = period({usage(0, 5000)});
  ASSERT_TRUE(saver.execute(data).ok());
  auto got = rows("SELECT server_id FROM tessorim2_servers");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(value(got[0], "server_id"), tricky);
}

// A host with a write delay holds its closed period and writes it, with
// its own `created`, on the first tick at or past the delay; a period still
// held when the next one closes goes first; a clock set back before the
// close does not hold it; a stop writes what is held.
TEST_P(HistorySaver, DelayedWriteHoldsThePeriodUntilDueAndKeepsTheOrder) {
  DbSaver saver(pool(), "srv-a", lock_, 10);
  auto tick = [&saver](int64_t at, std::initializer_list<AggregatedZelUsage> closed) { run_tick(saver, at, closed); };
  auto stored = [this]() {
    std::vector<std::string> out;
    for (const auto& r : rows("SELECT created, COUNT(*) AS n FROM tessorim2_history GROUP BY created ORDER BY created"))
      out.push_back(value(r, "created") + "x" + value(r, "n"));
    return out;
  };
  using Stored = std::vector<std::string>;

  tick(1000, {usage(0, 1000), usage(501, 1000, 3)});
  EXPECT_TRUE(saver.holds_period());
  tick(1009, {});
  EXPECT_EQ(stored(), Stored{}) << "nothing is written before the delay";
  tick(1010, {});
  EXPECT_FALSE(saver.holds_period());
  EXPECT_EQ(stored(), (Stored{"1000x2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_servers"), 1);

  // The next period closes before the held one was due (slow ticks).
  tick(1060, {usage(0, 1060)});
  tick(1065, {usage(0, 1065), usage(501, 1065)});
  EXPECT_EQ(stored(), (Stored{"1000x2", "1060x1"}));
  EXPECT_TRUE(saver.holds_period());

  // The clock goes back past the close: the held period is written.
  tick(900, {});
  EXPECT_EQ(stored(), (Stored{"1000x2", "1060x1", "1065x2"}));

  tick(1200, {usage(0, 1200)});
  ASSERT_TRUE(saver.shutdown().ok());
  EXPECT_FALSE(saver.holds_period());
  EXPECT_EQ(stored(), (Stored{"1000x2", "1060x1", "1065x2", "1200x1"}));
  ASSERT_TRUE(saver.shutdown().ok()) << "nothing held: nothing to do";
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history"), 6);
}

// Hosts sharing a server take turns: a due write that finds another
// host's write under way (the turn held by another session) waits for the
// next tick, stores nothing meanwhile and leaves the turn free once it
// wrote; at its deadline, at the next period's close and at a stop it
// writes whoever holds the turn. SQLite serves one host and has no turn.
TEST_P(HistorySaver, DueWriteWaitsWhileAnotherHostHoldsTheWriteTurn) {
  const HistoryWriteTurn turn = history_write_turn(GetParam());
  DbSaver saver(pool(), "srv-a", lock_, 5, 8, std::chrono::milliseconds(20));
  auto tick = [&saver](int64_t at, std::initializer_list<AggregatedZelUsage> closed) { run_tick(saver, at, closed); };
  auto stored = [this](int64_t created) {
    return count("SELECT COUNT(*) FROM tessorim2_history WHERE created = " + std::to_string(created));
  };
  tick(1000, {usage(0, 1000), usage(501, 1000, 3)});
  if (GetParam() == DbKind::Sqlite) {
    EXPECT_TRUE(turn.take.empty());
    tick(1005, {});
    EXPECT_EQ(stored(1000), 2);
    return;
  }

  // Another host's write: a session of its own that holds the turn.
  auto other = DbSession::open(pool());
  ASSERT_TRUE(other.ok()) << other.error().display();
  auto hold = [&other, &turn]() {
    ASSERT_TRUE(other->begin().ok());
    auto taken = other->fetch_rows(turn.take, {});
    ASSERT_TRUE(taken.ok()) << taken.error().display();
    ASSERT_EQ(taken->at(0).at(0).second, "1") << "the turn is free between writes";
  };
  auto let_go = [&other, &turn]() {
    if (!turn.release.empty()) {
      ASSERT_TRUE(other->fetch_rows(turn.release, {}).ok());
    }
    ASSERT_TRUE(other->rollback().ok());
  };

  hold();
  testing::LogCapture cap;
  tick(1005, {});
  EXPECT_TRUE(cap.contains("DBSaver: history period write waits for another host's write"));
  EXPECT_FALSE(cap.contains("DBSaver: inserted history rows"));
  tick(1006, {});
  EXPECT_TRUE(saver.holds_period());
  EXPECT_EQ(saver.kept_periods(), 0u);
  EXPECT_EQ(stored(1000), 0);
  let_go();
  tick(1007, {});
  EXPECT_FALSE(saver.holds_period());
  EXPECT_EQ(stored(1000), 2);
  hold();  // the saver let the turn go with its write
  let_go();

  // The deadline: written whoever holds the turn.
  tick(1060, {usage(0, 1060)});
  hold();
  tick(1065, {});
  tick(1067, {});
  EXPECT_EQ(stored(1060), 0);
  tick(1068, {});
  EXPECT_EQ(stored(1060), 1);

  // The next close, and a stop, write what is held.
  tick(1120, {usage(0, 1120)});
  tick(1125, {});
  tick(1180, {usage(0, 1180), usage(501, 1180)});
  EXPECT_EQ(stored(1120), 1);
  tick(1185, {});
  EXPECT_TRUE(saver.holds_period());
  ASSERT_TRUE(saver.shutdown().ok());
  EXPECT_EQ(stored(1180), 2);
  let_go();
  hold();
  let_go();
}

// The daemons tick in step, so hosts whose writes fall due in the same
// second find each other's turn taken: a due write waits for the turn up
// to the turn wait, and once the other host's write ends it writes on the
// same tick rather than a tick later. A write at its deadline, which goes
// whoever holds the turn, waits for it the same way first.
TEST_P(HistorySaver, DueWriteTakesTheTurnWhenTheOtherWriteEndsWithinTheTurnWait) {
  const HistoryWriteTurn turn = history_write_turn(GetParam());
  DbSaver saver(pool(), "srv-a", lock_, 5, 8, std::chrono::seconds(30));
  auto other = DbSession::open(pool());
  ASSERT_TRUE(other.ok()) << other.error().display();
  const auto stored_as_seen_by = [](DbSession& session, int64_t created) {
    auto got = session.fetch_rows("SELECT COUNT(*) FROM tessorim2_history WHERE created = " + std::to_string(created), {});
    return got.ok() && !got->empty() ? std::stoll(got->at(0).at(0).second) : -1;
  };
  // The tick at `at`, while another host's write holds the turn and ends
  // some 50 ms into the tick. Returns what the saver logged its write
  // waited, and sets `before_the_end` to the rows of the period `created`
  // stored while the other write still held the turn.
  auto tick_beside_a_write = [&](int64_t at, int64_t created, int64_t& before_the_end) -> std::optional<int> {
    std::thread ending;
    before_the_end = 0;
    if (!turn.take.empty()) {
      EXPECT_TRUE(other->begin().ok());
      auto taken = other->fetch_rows(turn.take, {});
      EXPECT_TRUE(taken.ok() && taken->at(0).at(0).second == "1");
      ending = std::thread([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        before_the_end = stored_as_seen_by(*other, created);
        if (!turn.release.empty()) {
          EXPECT_TRUE(other->fetch_rows(turn.release, {}).ok());
        }
        EXPECT_TRUE(other->rollback().ok());
      });
    }
    testing::LogCapture cap;
    run_tick(saver, at, {});
    if (ending.joinable()) ending.join();
    EXPECT_FALSE(cap.contains("DBSaver: history period write waits for another host's write")) << at;
    auto logged = cap.find("DBSaver: inserted history rows");
    if (logged == nullptr) return std::nullopt;
    return std::stoi(testing::LogCapture::field(*logged, "turn_wait_ms"));
  };
  auto stored = [this](int64_t created) {
    return count("SELECT COUNT(*) FROM tessorim2_history WHERE created = " + std::to_string(created));
  };

  int64_t before_the_end = -1;
  run_tick(saver, 1000, {usage(0, 1000), usage(501, 1000, 3)});
  const std::optional<int> due = tick_beside_a_write(1005, 1000, before_the_end);
  EXPECT_FALSE(saver.holds_period()) << "written on the tick it fell due";
  EXPECT_EQ(stored(1000), 2);
  EXPECT_EQ(before_the_end, 0) << "nothing is written while the other host's write holds the turn";
  ASSERT_TRUE(due.has_value());
  if (turn.take.empty()) {
    EXPECT_EQ(*due, 0) << "SQLite serves one host and has no turn";
  }

  run_tick(saver, 1060, {usage(0, 1060)});
  const std::optional<int> deadline = tick_beside_a_write(1068, 1060, before_the_end);
  EXPECT_EQ(stored(1060), 1) << "written at its deadline";
  EXPECT_EQ(before_the_end, 0) << "the deadline write waits for the other host's write to end";
  EXPECT_TRUE(deadline.has_value());
}

// A reader whose window ends the visibility lag before now (the fault
// notifier) finds every period of its window stored on every tick, though
// the saver writes each one some seconds after it closes; a window ending
// at now would miss periods still waiting for their write. Another host
// holds the write turn throughout, so every write waits to its deadline.
TEST_P(HistorySaver, EveryPeriodBeforeTheVisibilityLagIsStored) {
  Config config;
  config.server_id = "host-01";
  config.aggregation_period = 60;
  config.interval = 5;
  const int64_t delay = host_period_write_delay(config, true);
  const int64_t lag = period_visibility_lag(config, true);
  ASSERT_GT(delay, 0);
  EXPECT_EQ(host_period_write_delay(config, false), 0);
  EXPECT_EQ(period_visibility_lag(config, false), 0);

  DbSaver saver(pool(), config.server_id, lock_, delay, host_period_write_deadline(config, true),
                std::chrono::milliseconds(1));
  const HistoryWriteTurn turn = history_write_turn(GetParam());
  auto other = DbSession::open(pool());
  ASSERT_TRUE(other.ok()) << other.error().display();
  if (!turn.take.empty()) {
    ASSERT_TRUE(other->begin().ok());
    auto taken = other->fetch_rows(turn.take, {});
    ASSERT_TRUE(taken.ok() && taken->at(0).at(0).second == "1");
  }
  std::vector<int64_t> closed;
  bool missed_at_now = false;
  for (int64_t at = 1000; at <= 1400; at += 5) {
    const bool closes = (at - 1000) % 60 == 0;
    ZelData data = closes ? period({usage(0, at)}) : period({});
    data.zel_usage_ready = closes;
    data.timestamp = at;
    ASSERT_TRUE(saver.execute(data).ok());
    if (closes) closed.push_back(at);
    const int64_t stored = count("SELECT COUNT(*) FROM tessorim2_history");
    int64_t due = 0, due_at_now = 0;
    for (int64_t c : closed) {
      if (c < at - lag) ++due;
      if (c < at) ++due_at_now;
    }
    EXPECT_GE(stored, due) << "tick " << at;
    if (stored < due_at_now) missed_at_now = true;
  }
  EXPECT_TRUE(missed_at_now) << "the delay is seen by a window that ends at now";
  if (!turn.release.empty()) {
    ASSERT_TRUE(other->fetch_rows(turn.release, {}).ok());
  }
}

// A held period that fails when due is kept like any other and written,
// before the next one, when the database is back.
TEST_P(HistorySaver, DelayedPeriodThatFailsIsKeptForTheNextWrite) {
  DbSaver saver(pool(), "srv-a", lock_, 5);
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  ZelData closing = period({usage(0, 1000), usage(501, 1000, 3)});
  closing.timestamp = 1000;
  ASSERT_TRUE(saver.execute(closing).ok()) << "nothing is tried before the delay";
  ZelData due = period({});
  due.zel_usage_ready = false;
  due.timestamp = 1005;
  testing::LogCapture cap;
  EXPECT_FALSE(saver.execute(due).ok());
  EXPECT_TRUE(cap.contains("DBSaver: kept history period for retry"));
  EXPECT_EQ(saver.kept_periods(), 1u);

  ASSERT_TRUE(create_missing_tables(pool()).ok());
  ZelData next = period({usage(0, 1060)});
  next.timestamp = 1060;
  ASSERT_TRUE(saver.execute(next).ok());
  EXPECT_EQ(saver.kept_periods(), 1u) << "the kept period waits for the next write";
  ASSERT_TRUE(saver.shutdown().ok());
  EXPECT_EQ(saver.kept_periods(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created = 1000"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE created = 1060"), 1);
}

// A period's rows reach the table in id order, whatever the order of the
// tick's records: the history key leads with the id, and hosts sharing a
// server write into the same key pages, which rows in id order visit one
// after another. Both ways to the table are covered: the period written
// on its closing tick, and the period held for the write delay. The
// order the rows went in is the heap's on PostgreSQL and the rowids' on
// SQLite; MariaDB keeps its rows in key order whatever the order of the
// insert, so there only the rows are checked.
TEST_P(HistorySaver, PeriodRowsAreWrittenInIdOrder) {
  const std::vector<uint32_t> ids = {7, 3, 12, 1, 30, 5, 0, 22, 9, 14, 2};
  std::vector<std::string> want;
  for (uint32_t id : std::set<uint32_t>(ids.begin(), ids.end())) want.push_back(std::to_string(id));
  const std::string order = kind() == DbKind::Sqlite       ? "rowid"
                            : kind() == DbKind::Postgresql ? "ctid"
                                                           : "id";
  for (const int64_t delay : {0, 10}) {
    SCOPED_TRACE("write delay " + std::to_string(delay));
    const std::string server = "srv-" + std::to_string(delay);
    DbSaver saver(pool(), server, lock_, delay);
    ZelData data = period({});
    for (uint32_t id : ids) data.zel_usage[id] = usage(id, 1000);
    data.timestamp = 1000;
    ASSERT_TRUE(saver.execute(data).ok());
    ASSERT_TRUE(saver.shutdown().ok());
    std::vector<std::string> got;
    for (const auto& r : rows("SELECT id FROM tessorim2_history WHERE server_id = '" + server + "' ORDER BY " + order))
      got.push_back(value(r, "id"));
    EXPECT_EQ(got, want);
  }
}

TEST_P(HistorySaver, UserNamesAreAddedOnceAndRenamesKeepTheOldRow) {
  DbUsernamesSaver saver(pool());
  ZelData data;
  for (uint32_t uid = 1000; uid < 1201; ++uid) data.users.push_back({uid, "user" + std::to_string(uid), "srv-a"});
  testing::LogCapture cap;
  ASSERT_TRUE(saver.execute(data).ok());
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_user"), 201);
  auto logged = cap.find("DbUsernamesSaver: upserted user mappings");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "count"), "201");

  ZelData renamed;
  renamed.users.push_back({1000, "renamed", "srv-a"});
  ASSERT_TRUE(saver.execute(renamed).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_user WHERE uid = 1000"), 2);
  ZelData none;
  EXPECT_TRUE(saver.execute(none).ok());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, HistorySaver, ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

// PostgreSQL takes a period by COPY: what it stores must be what the
// inserts store, byte for byte, for server IDs holding the bytes the COPY
// text gives meaning to and for values at the columns' limits, and
// however the rows fall into pieces.
TEST(HistoryRoutes, CopyStoresWhatTheInsertsStoreOnPostgresql) {
  testing::ScratchDb by_copy(DbKind::Postgresql), by_inserts(DbKind::Postgresql);
  TESSORIM_REQUIRE_DB(by_copy);
  TESSORIM_REQUIRE_DB(by_inserts);
  ASSERT_TRUE(create_missing_tables(by_copy.pool()).ok());
  ASSERT_TRUE(create_missing_tables(by_inserts.pool()).ok());
  const std::string server_ids[] = {"plain",    "tab\there", "new\nline", "cr\rend", "back\\slash", "\\N",
                                    "\\.",     "o'brien",   "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", "", " spaced "};
  const int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  for (const std::string& sid : server_ids) {
    std::vector<HistoryInsertRow> rows;
    for (int64_t id : {int64_t{0}, int64_t{7}, hi}) {
      HistoryInsertRow r;
      r.server_id = sid;
      r.id = id;
      r.created = 1000 + id % 5;
      r.cpu = id == 7 ? lo : hi;
      r.mep = -1;
      r.io = id;
      r.iops_fault = lo;
      r.memphy = -id;
      rows.push_back(r);
    }
    for (auto [pool, route, chunk] : {std::tuple{by_copy.pool(), HistoryRoute::Copy, size_t{2}},
                                      std::tuple{by_inserts.pool(), HistoryRoute::Inserts, size_t{1000}}}) {
      auto session = DbSession::open(pool);
      ASSERT_TRUE(session.ok());
      Status done = write_history_period(*session, sid, 9, rows, route, chunk);
      ASSERT_TRUE(done.ok()) << "server ID '" << sid << "': " << done.error().display();
    }
  }
  auto dump = [](const DbPool& pool, const std::string& sql) {
    auto got = fetch_rows(pool, sql, {});
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().display());
    return got.ok() ? *got : std::vector<TextRow>{};
  };
  const std::string history = "SELECT * FROM tessorim2_history ORDER BY server_id, id, created";
  const std::string servers = "SELECT * FROM tessorim2_servers ORDER BY server_id";
  const auto copied = dump(by_copy.pool(), history);
  EXPECT_EQ(copied.size(), std::size(server_ids) * 3);
  EXPECT_EQ(copied, dump(by_inserts.pool(), history));
  EXPECT_EQ(dump(by_copy.pool(), servers), dump(by_inserts.pool(), servers));
  auto backslash = dump(by_copy.pool(), "SELECT COUNT(*) FROM tessorim2_history WHERE server_id = E'back\\\\slash'");
  ASSERT_EQ(backslash.size(), 1u);
  EXPECT_EQ(backslash[0].front().second, "3");
}

// The saver on PostgreSQL sends the rows by COPY; a period with a row
// already stored, which COPY refuses, is written by the inserts that skip
// stored rows, in the same call.
TEST(HistoryRoutes, SaverCopiesOnPostgresqlAndFallsBackToInsertsForStoredRows) {
  testing::ScratchDb db(DbKind::Postgresql);
  TESSORIM_REQUIRE_DB(db);
  ASSERT_TRUE(create_missing_tables(db.pool()).ok());
  RebootLockPolicy no_lock;
  no_lock.path = std::filesystem::temp_directory_path() / testing::unique_name("tessorim-routes-") / "tessorim.lock";
  no_lock.tries = 1;
  DbSaver saver(db.pool(), "srv-a", no_lock);
  const std::string copy = "COPY tessorim2_history (" + history_columns() + ") FROM STDIN";
  auto statements = [](const testing::LogCapture& cap, const std::string& start) {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.message.rfind(start, 0) == 0;
    return n;
  };
  {
    testing::LogCapture cap;
    auto data = period({usage(0, 1000), usage(501, 1000, 5)});
    ASSERT_TRUE(saver.execute(data).ok());
    EXPECT_EQ(statements(cap, copy), 1u);
    EXPECT_EQ(statements(cap, "INSERT INTO tessorim2_history"), 0u);
  }
  {
    auto stored = execute_sql(db.pool(), "INSERT INTO tessorim2_history (id, created, server_id, cpu) VALUES (502, 2000, 'srv-a', 77)");
    ASSERT_TRUE(stored.ok());
    testing::LogCapture cap;
    auto data = period({usage(0, 2000, 3), usage(502, 2000, 4), usage(503, 2000, 6)});
    auto done = saver.execute(data);
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(statements(cap, "INSERT INTO tessorim2_history"), 1u) << "the inserts wrote the period";
    EXPECT_FALSE(cap.contains("DBSaver: kept history period for retry"));
  }
  auto got = fetch_rows(db.pool(), "SELECT id, created, cpu FROM tessorim2_history ORDER BY created, id", {});
  ASSERT_TRUE(got.ok());
  std::vector<std::string> stored;
  for (const auto& r : *got) stored.push_back(r[0].second + "@" + r[1].second + "=" + r[2].second);
  EXPECT_EQ(stored, (std::vector<std::string>{"0@1000=0", "501@1000=5", "0@2000=3", "502@2000=77", "503@2000=6"}));
  std::filesystem::remove_all(no_lock.path.parent_path());
}

// Statement shapes that the database cannot show: chunking and numbering.
TEST(HistoryStatements, ChunksOfAThousandNumberedFromOneOnPostgresql) {
  std::vector<HistoryInsertRow> rows(2500);
  auto batch = build_history_batch(DbKind::Postgresql, "s", 8, rows);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0].sql,
            "INSERT INTO tessorim2_servers (server_id, zel_version) VALUES ($1, $2) ON CONFLICT (server_id) DO UPDATE "
            "SET zel_version = EXCLUDED.zel_version");
  const size_t sizes[] = {24000, 24000, 12000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch[i + 1].params.size(), sizes[i]);
    EXPECT_NE(batch[i + 1].sql.find("($1, $2,"), std::string::npos);
    EXPECT_NE(batch[i + 1].sql.find("$" + std::to_string(sizes[i]) + ")"), std::string::npos);
    EXPECT_EQ(batch[i + 1].sql.find("$" + std::to_string(sizes[i] + 1)), std::string::npos);
  }
  auto sqlite = build_history_batch(DbKind::Sqlite, "s", 8, rows);
  EXPECT_EQ(sqlite[0].sql.rfind("INSERT OR REPLACE INTO tessorim2_servers", 0), 0u);
  EXPECT_EQ(build_history_batch(DbKind::Mysql, "s", 8, rows)[0].sql.rfind("REPLACE INTO tessorim2_servers", 0), 0u);
}

// The delay lies within the spread, is the same for the same ID every
// time, spreads a row of host IDs over most of the spread, and is never the
// closing tick itself while there is a spread.
TEST(HistoryWriteDelay, StaysWithinThePeriodAndSpreadsTheHosts) {
  struct Case {
    uint64_t period, interval, spread;
  };
  const Case cases[] = {{60, 5, 55}, {10, 1, 9}, {3600, 5, kMaxWriteDelay}, {5, 5, 0}, {1, 5, 0}, {2, 1, 1}};
  for (const Case& c : cases) {
    std::set<int64_t> seen;
    for (int host = 1; host <= 20; ++host) {
      const std::string id = "host-" + std::to_string(host);
      const int64_t delay = period_write_delay(id, c.period, c.interval);
      EXPECT_EQ(delay, period_write_delay(id, c.period, c.interval));
      if (c.spread == 0) {
        EXPECT_EQ(delay, 0) << id << " period " << c.period;
      } else {
        EXPECT_GE(delay, 1) << id << " period " << c.period;
        EXPECT_LE(delay, static_cast<int64_t>(c.spread)) << id << " period " << c.period;
      }
      seen.insert(delay);
    }
    if (c.spread >= 20) {
      EXPECT_GE(seen.size(), 10u) << "period " << c.period << ": the hosts bunch up";
    }
  }
  EXPECT_LE(period_write_delay("", std::numeric_limits<uint64_t>::max(), 0), 60);
  // The IDs whose hash leaves no remainder write at the end of the spread.
  EXPECT_EQ(period_write_delay("host-13", 20, 1), 19);
  // Fixed values: scripts/bench-hosts computes the same delays to bunch
  // its hosts, and a host keeps its second across upgrades.
  EXPECT_EQ(period_write_delay("host-01", 20, 1), 11);
  EXPECT_EQ(period_write_delay("host-02", 20, 1), 7);
  EXPECT_EQ(period_write_delay("localhost", 60, 5), 9);
  EXPECT_EQ(period_write_delay("zelsim", 3600, 5), 3);
}

// The deadline is the end of the spread, at or after every delay, and the
// visibility lag covers it.
TEST(HistoryWriteDelay, DeadlineIsTheEndOfTheSpread) {
  struct Case {
    uint64_t period, interval;
    int64_t deadline;
  };
  const Case cases[] = {{20, 1, 19}, {60, 5, 55}, {3600, 5, 60}, {5, 5, 0}, {1, 5, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(period_write_deadline(c.period, c.interval), c.deadline) << c.period << " " << c.interval;
    for (int i = 0; i < 50; ++i)
      EXPECT_LE(period_write_delay("h" + std::to_string(i), c.period, c.interval), c.deadline);
  }

  Config config;
  config.server_id = "localhost";
  config.aggregation_period = 60;
  config.interval = 5;
  EXPECT_EQ(host_period_write_deadline(config, true), 55);
  EXPECT_EQ(host_period_write_deadline(config, false), 0);
  EXPECT_EQ(period_visibility_lag(config, true), 60);
}

TEST(HistoryStatements, UserNameChunksOfTwoHundred) {
  std::vector<UserMapping> users(201, UserMapping{1, "u", "s"});
  auto batch = build_username_batch(DbKind::Postgresql, users);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].params.size(), 600u);
  EXPECT_EQ(batch[1].sql,
            "INSERT INTO tessorim2_user (uid, server_id, user_name) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING");
  // Only a stored key is skipped on MySQL; a bad value fails the batch
  // instead of being cut to fit.
  EXPECT_EQ(build_username_batch(DbKind::Mysql, users)[1].sql,
            "INSERT INTO tessorim2_user (uid, server_id, user_name) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE uid = uid");
}

}  // namespace
}  // namespace tessorim
