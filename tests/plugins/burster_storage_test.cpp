// The bursting events in the database on every backend: creating the
// table, loading the histories with their repairs, writing batches that
// skip stored rows, and trimming old rows per container.
#include "plugins/burster/storage.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/probes.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::ScratchDb;

// Checks how bursting events travel between the burster and a database table. Events go in through
// build_bursting_events_insert, which splits a batch into statements, and save_bursting_events,
// which stores them. They come back through load_bursting_history as one BurstHistory per
// container, starting from its anchor, the latest row at or before the cutoff.
// cleanup_bursting_events keeps that same row, so a trimmed table still tells whether overuse was
// running at the cutoff. The tests on BurstStorage run against SQLite, MySQL and PostgreSQL.
constexpr auto kStarted = BurstEventType::Started;
constexpr auto kStopped = BurstEventType::Stopped;

TEST(BurstingEventsInsert, OneGroupOfFourPerEventInTheBackendsDuplicateSkippingForm) {
  const std::vector<BurstingEvent> two{{100, 7, kStarted}, {130, 7, kStopped}};
  auto pg = build_bursting_events_insert(DbKind::Postgresql, "srv", two);
  ASSERT_EQ(pg.size(), 1u);
  EXPECT_EQ(pg[0].sql,
            "INSERT INTO tessorim2_bursting_events (server_id, zel_id, timestamp, event_type) VALUES ($1, $2, $3, $4), "
            "($5, $6, $7, $8) ON CONFLICT DO NOTHING");
  // An event lists its time before its container id, but the columns take the id first, so {100,
  // 7} is bound as 7, 100. Started is stored as 1 and Stopped as 0.
  EXPECT_EQ(pg[0].params, (std::vector<SqlValue>{SqlValue::Text("srv"), SqlValue::Int(7), SqlValue::Int(100),
                                                 SqlValue::Int(1), SqlValue::Text("srv"), SqlValue::Int(7),
                                                 SqlValue::Int(130), SqlValue::Int(0)}));
  auto lite = build_bursting_events_insert(DbKind::Sqlite, "srv", two);
  EXPECT_EQ(lite[0].sql,
            "INSERT OR IGNORE INTO tessorim2_bursting_events (server_id, zel_id, timestamp, event_type) VALUES "
            "(?, ?, ?, ?), (?, ?, ?, ?)");

  // A long backlog is split so no statement passes a backend's limit of
  // parameters; the numbering starts again in each statement.
  std::vector<BurstingEvent> many;
  for (int64_t t = 0; t < 5; ++t) many.push_back({t, 1, kStarted});
  auto split = build_bursting_events_insert(DbKind::Postgresql, "srv", many, 2);
  // Five events at two per statement make 2 + 2 + 1, so the last statement holds one group of 4
  // parameters.
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[2].params.size(), 4u);
  EXPECT_NE(split[1].sql.find("VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) "), std::string::npos);
}

class BurstStorage : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_DB(db_);
    auto made = create_bursting_events_table(pool());
    ASSERT_TRUE(made.ok()) << made.error().display();
  }
  DbPool& pool() { return db_.pool(); }

  // Inserts rows directly instead of through save_bursting_events, so a test can store what a load
  // has to repair, such as two Started in a row or a type of 7.
  void put(const std::string& server, uint32_t id, std::vector<std::pair<int64_t, int64_t>> rows) {
    for (const auto& [time, type] : rows) {
      // Reset for each row, because next_placeholder counts it up and a statement's numbering
      // starts at 1.
      uint32_t n = 1;
      std::string sql = "INSERT INTO tessorim2_bursting_events (server_id, zel_id, timestamp, event_type) VALUES (";
      for (int i = 0; i < 4; ++i) sql += (i ? ", " : "") + next_placeholder(pool().kind(), n);
      auto done = execute_with(pool(), sql + ")",
                               {SqlValue::Text(server), SqlValue::Int(id), SqlValue::Int(time), SqlValue::Int(type)});
      ASSERT_TRUE(done.ok()) << done.error().display();
    }
  }
  // The stored (zel_id, timestamp, event_type) of a server, in order.
  std::vector<std::vector<int64_t>> stored(const std::string& server) {
    auto rows = fetch_rows(pool(),
                           "SELECT zel_id, timestamp, event_type FROM tessorim2_bursting_events WHERE server_id = '" +
                               server + "' ORDER BY zel_id, timestamp",
                           {});
    // EXPECT is used because an ASSERT cannot return from a function with a result; the empty list
    // then fails the caller's comparison.
    EXPECT_TRUE(rows.ok());
    std::vector<std::vector<int64_t>> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows)
      out.push_back({std::stoll(r[0].second), std::stoll(r[1].second), std::stoll(r[2].second)});
    return out;
  }

  ScratchDb db_{GetParam()};
};

TEST_P(BurstStorage, LoadStartsAtEachContainersAnchorAndRepairsTheLists) {
  put("srv", 7, {{100, 1}, {130, 0}, {200, 1}});
  put("srv", 8, {{100, 1}, {110, 1}, {130, 0}});
  put("srv", 9, {{60, 1}, {70, 7}});  // a stored 7 reads as Stopped
  put("other", 10, {{100, 1}, {130, 0}});

  {
    LogCapture cap;
    // At cutoff 150 container 7 starts from its row at 130 and loses the open start at 200, which
    // leaves a lone Stopped. Container 8 also starts at 130, so its doubled Started plays no part.
    auto loaded = load_bursting_history(pool(), "srv", 150);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_TRUE(cap.contains("Last interval is not closed — dropping trailing timestamp"));
    EXPECT_EQ(loaded->at(7), (BurstHistory{{130}, kStopped, 0}));
    EXPECT_EQ(loaded->at(8), (BurstHistory{{130}, kStopped, 0}));
    EXPECT_EQ(loaded->at(9), (BurstHistory{{70}, kStopped, 0}));
    EXPECT_FALSE(loaded->contains(10)) << "another server's rows";
  }
  {
    LogCapture cap;
    // Nothing lies at or before 50, so the lists start from their first rows. The second Started
    // at 110 is skipped, which keeps the earlier start and gives container 8 an overuse of 130 -
    // 100 = 30.
    auto loaded = load_bursting_history(pool(), "srv", 50);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(cap.contains("Skipping consecutive Started event at timestamp 110"));
    EXPECT_EQ(loaded->at(8), (BurstHistory{{100, 130}, kStarted, 30}));
    EXPECT_EQ(loaded->at(9), (BurstHistory{{60, 70}, kStarted, 10}));
    EXPECT_EQ(loaded->at(7), (BurstHistory{{100, 130}, kStarted, 30})) << "the open 200 dropped";
  }
  auto late = load_bursting_history(pool(), "srv", 250);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->contains(7)) << "only the open row 200 remains, and it is dropped";
}

TEST_P(BurstStorage, CleanupKeepsEachContainersAnchorAndLaterRows) {
  put("srv", 1, {{10, 1}, {20, 0}, {30, 1}});
  put("srv", 2, {{40, 1}, {50, 0}});
  put("srv", 3, {{10, 1}, {25, 0}});
  put("other", 1, {{10, 1}, {20, 0}, {30, 1}});
  // The anchors for cutoff 25 are 20 in container 1 and 25 itself in container 3, so their rows at
  // 10 go. Container 2 has no row that old and loses nothing, which leaves 5 of 7 rows.
  ASSERT_TRUE(cleanup_bursting_events(pool(), "srv", 25).ok());
  EXPECT_EQ(stored("srv"), (std::vector<std::vector<int64_t>>{
                               {1, 20, 0}, {1, 30, 1}, {2, 40, 1}, {2, 50, 0}, {3, 25, 0}}));
  EXPECT_EQ(stored("other").size(), 3u);
  // Nothing at or before the cutoff: nothing to remove.
  ASSERT_TRUE(cleanup_bursting_events(pool(), "srv", 5).ok());
  EXPECT_EQ(stored("srv").size(), 5u);
}

TEST_P(BurstStorage, AWriteSkipsStoredRowsAndKeepsTheRestOfItsBatch) {
  ASSERT_TRUE(save_bursting_events(pool(), "srv", {{100, 7, kStarted}}).ok());
  // The stored one again, two of one container in one second, and others.
  const std::vector<BurstingEvent> batch{
      {100, 7, kStarted}, {130, 7, kStopped}, {130, 7, kStarted}, {100, 8, kStarted}, {140, 8, kStopped}};
  // Server, container and time identify a row, so the second event at 130 is skipped and the
  // Stopped that came first in the batch stays.
  auto saved = save_bursting_events(pool(), "srv", batch);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  EXPECT_EQ(stored("srv"),
            (std::vector<std::vector<int64_t>>{{7, 100, 1}, {7, 130, 0}, {8, 100, 1}, {8, 140, 0}}));
  EXPECT_TRUE(save_bursting_events(pool(), "srv", {}).ok());

  // A backlog longer than one statement is stored whole.
  std::vector<BurstingEvent> backlog;
  for (int64_t t = 0; t < 2500; ++t) backlog.push_back({1000 + t, 9, t % 2 ? kStopped : kStarted});
  ASSERT_TRUE(save_bursting_events(pool(), "srv", backlog).ok());
  // The 4 rows from before and the 2500 of container 9 make 2504.
  EXPECT_EQ(stored("srv").size(), 2504u);
}

TEST_P(BurstStorage, InitCreatesAMissingTableAndLoadsTheWindow) {
  // Undoes the table made by SetUp, so that init has to create it.
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_bursting_events").ok());
  {
    LogCapture cap;
    auto loaded = init_bursting_storage(pool(), "srv", 3600);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_TRUE(cap.contains("Creating bursting events table: tessorim2_bursting_events"));
    EXPECT_TRUE(cap.contains("Loaded bursting history intervals: 0 ZELs"));
    auto ix = index_exists(pool(), "tessorim2_bursting_events", "ix_tessorim2_bursting_events_timestamp");
    ASSERT_TRUE(ix.ok());
    EXPECT_TRUE(ix.value());
  }
  // init_bursting_storage is given a window length and no clock, so the rows are dated from the
  // system time.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  put("srv", 7, {{now - 100, 1}, {now - 40, 0}});
  // Both rows are older than the 3600-second window; the Stopped of 8000 seconds ago is the later
  // one and stays as the anchor.
  put("srv", 8, {{now - 9000, 1}, {now - 8000, 0}});
  LogCapture cap;
  auto loaded = init_bursting_storage(pool(), "srv", 3600);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(cap.contains("Creating bursting events table: tessorim2_bursting_events"));
  EXPECT_TRUE(cap.contains("Loaded bursting history intervals: 2 ZELs"));
  EXPECT_DOUBLE_EQ(loaded->at(7).closed_time, 60);
  EXPECT_EQ(loaded->at(8).timestamps.size(), 1u) << "only its anchor before the window";
}

TEST_P(BurstStorage, AFailedLoadIsLoggedAndReturned) {
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_bursting_events").ok());
  // The table exists, so the failure comes from the load, which finds its columns missing.
  ASSERT_TRUE(execute_sql(pool(), "CREATE TABLE tessorim2_bursting_events (server_id VARCHAR(255))").ok());
  LogCapture cap;
  auto loaded = init_bursting_storage(pool(), "srv", 3600);
  ASSERT_FALSE(loaded.ok());
  bool logged = false;
  for (const auto& r : cap.records())
    logged |= r.message.starts_with("Failed to load bursting history from DB, disabling burster: ");
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, BurstStorage, ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

}  // namespace
}  // namespace tessorim
