// The hourly roll-ups DBSaverX60 and DomainSaverX60 on all three backends:
// whole UTC hour windows, the averaging by stored periods, the empty-hour
// row, catch-up and reruns that never duplicate. Also the row readers.
#include <gtest/gtest.h>

#include "plugins/savers/db_saver_x60.hpp"
#include "plugins/savers/domain_saver_x60.hpp"
#include "savers_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::SaverBackend;

// Fills the history tables with periods at chosen instants, runs the hourly savers and reads back
// the rolled-up rows. A window leaves out its starting boundary and includes its end, and the row
// it gives is stamped with that end. The first window starts at the oldest period rounded up to a
// whole hour, later runs go on from the rows already stored, and an hour is taken only when
// history reaches past its end. The number of container 0 periods in the window is the divisor for
// the averages. The last tests check the query builder, the rounding and the row readers directly.
constexpr int64_t kDay = 1704067200;  // 2024-01-01 00:00:00 UTC
// kDay is a multiple of 3600, so hms(h, 0, 0) falls exactly on an hour boundary, and one second
// either way changes the window a period belongs to.
constexpr int64_t hms(int h, int m, int s) { return kDay + h * 3600 + m * 60 + s; }

class HourlyRollup : public SaverBackend {
 protected:
  // Inserts one row per call. The return type must stay void for ASSERT_TRUE, and a failure there
  // ends this helper but not the test that called it.
  void put_domain(int64_t owner, int64_t domain, int64_t created, int64_t cpu, const std::string& server = "srv") {
    DomainHistoryInsertRow r;
    r.server_id = server;
    r.owner_uid = owner;
    r.domain_id = domain;
    r.created = created;
    r.cpu = cpu;
    r.cpu_limit = 50;
    auto q = build_domain_history_insert(kind(), {r});
    auto done = execute_with(pool(), q.sql, q.params);
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  // One stored period every 60 s in [from, to], container 0 always and
  // container 501 with `cpu`.
  void periods(int64_t from, int64_t to, int64_t cpu = 10) {
    std::vector<HistoryInsertRow> all;
    for (int64_t t = from; t <= to; t += 60) {
      all.push_back(history(0, t, "srv"));
      all.push_back(history(501, t, "srv", cpu));
    }
    put_history_rows(all);
  }
  // std::stod throws when the text does not start with a number, so a NULL value would end the
  // test with an exception.
  double real(const TextRow& row, const char* name) { return std::stod(value(row, name)); }
};

TEST_P(HourlyRollup, RollsUpOnlyTheCompleteHoursAfterTheFirstBoundary) {
  // The oldest period, 10:17:05, rounds up to 11:00, so the rest of the ten o'clock hour is never
  // rolled up. The window to 12:00 holds 60 periods at 10 each, which gives the average 10. The
  // hour from 12:00 is left alone, as history ends at 12:30.
  periods(hms(10, 17, 5), hms(12, 29, 5));
  put_history(0, hms(12, 30, 0), "srv");
  // Its timestamp is far older than the rest, so without the filter on the server it would become
  // the oldest period and move the first window back by decades.
  put_history(501, 5000000, "other-server", 99);  // another server's history is not looked at
  DbSaverX60 saver(pool(), "srv", lock_);
  ZelData data;
  testing::LogCapture cap;
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();

  auto got = rows("SELECT id, created, time, cpu, cpu_limit, server_id FROM tessorim2_history_x60");
  // Container 0 has 60 periods in the window but gets no row of its own, because container 501 has
  // usage there.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(value(got[0], "id"), "501");
  EXPECT_EQ(value(got[0], "created"), std::to_string(hms(12, 0, 0)));
  EXPECT_EQ(value(got[0], "time"), "60");
  EXPECT_DOUBLE_EQ(real(got[0], "cpu"), 10.0);
  EXPECT_EQ(value(got[0], "cpu_limit"), "100");
  auto logged = cap.find("DBSaverX60: aggregated history into x60");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "rows"), "1");
  EXPECT_EQ(testing::LogCapture::field(*logged, "from"), std::to_string(hms(11, 0, 0)));
  // `to` is the newest stored period, not the end of the last hour that was rolled up.
  EXPECT_EQ(testing::LogCapture::field(*logged, "to"), std::to_string(hms(12, 30, 0)));

  // Running again adds nothing: the next window is not complete yet.
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_x60"), 1);
}

TEST_P(HourlyRollup, GapHourGetsTheEmptyHourRowAndCatchUpHasNoDuplicates) {
  periods(hms(10, 0, 30), hms(11, 59, 30));
  periods(hms(13, 0, 30), hms(14, 30, 30));  // the daemon was stopped from 12:00 to 13:00
  DbSaverX60 saver(pool(), "srv", lock_);
  ZelData data;
  ASSERT_TRUE(saver.execute(data).ok());
  auto got = rows("SELECT id, created, time, cpu, mep, cpu_limit FROM tessorim2_history_x60 ORDER BY created, id");
  ASSERT_EQ(got.size(), 3u);  // 11:00, the empty 12:00-13:00 hour, 14:00
  // The stamps are hour ends: 12:00 stands for the hour that began at 11:00, and 13:00 for the
  // gap. The gap still gets a row, with id 0 and zeros, so the catch-up moves past it to the next
  // hour.
  EXPECT_EQ(value(got[0], "created"), std::to_string(hms(12, 0, 0)));
  EXPECT_EQ(value(got[1], "created"), std::to_string(hms(13, 0, 0)));
  EXPECT_EQ(value(got[1], "id"), "0");
  EXPECT_EQ(value(got[1], "time"), "0");
  EXPECT_DOUBLE_EQ(real(got[1], "cpu"), 0.0);
  EXPECT_EQ(value(got[1], "cpu_limit"), "0");
  EXPECT_EQ(value(got[2], "created"), std::to_string(hms(14, 0, 0)));

  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_x60"), 3);
  // A rerun of stored hours (after a failed batch) replaces, never duplicates.
  X60Row again;
  // Same id, created and server_id as a stored row, with a time of 7 that no roll-up here would
  // give, so the last check can tell a replaced row from an ignored one.
  again.id = 501;
  again.created = hms(12, 0, 0);
  again.server_id = "srv";
  again.time = 7;
  ASSERT_TRUE(insert_x60_rows(pool(), {again}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_x60"), 3);
  // count() is used here to read a single integer from the query, the stored time, not a number of
  // rows.
  EXPECT_EQ(count("SELECT time FROM tessorim2_history_x60 WHERE id = 501 AND created = " +
                  std::to_string(hms(12, 0, 0))),
            7);
}

TEST_P(HourlyRollup, AveragesDivideByTheStoredPeriodsAndRoundHalvesAway) {
  std::vector<HistoryInsertRow> all;
  for (int i = 0; i < 60; ++i) {
    int64_t t = hms(11, 0, 30) + 60 * i;
    all.push_back(history(0, t, "srv"));
    // Container 501 is stored in 30 of the 60 periods: 30 x 10 = 300, divided by 60, gives 5.
    // Dividing by its own 30 rows would give 10.
    if (i % 2 == 0) all.push_back(history(501, t, "srv", 10));
    if (i < 2) all.push_back(history(502, t, "srv", 0, i == 0 ? 70 : 50));  // sum_mep 120 over d 60 -> 2
  }
  put_history_rows(all);
  // Without this row the oldest period would be 11:00:30, which rounds up to 12:00, and the hour
  // under test would be skipped. It lies just outside the window, so the divisor stays 60.
  put_history(0, hms(11, 0, 0), "srv");  // on the boundary: the hour after it is rolled up
  put_history(0, hms(12, 0, 1), "srv");  // one row past the hour so that it is complete
  DbSaverX60 saver(pool(), "srv", lock_);
  ZelData data;
  ASSERT_TRUE(saver.execute(data).ok());
  auto got = rows("SELECT id, time, cpu, mep FROM tessorim2_history_x60 ORDER BY id");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(real(got[0], "cpu"), 5.0);
  EXPECT_EQ(value(got[0], "time"), "60");
  EXPECT_EQ(value(got[1], "mep"), "2");
}

TEST_P(HourlyRollup, HourWithOnlyContainerZeroGivesOneRowCountingItsPeriods) {
  // Thirteen periods from 11:00:00 to 12:00:00, of which twelve count: the one on the starting
  // boundary is outside the window and the one on the end is inside.
  for (int i = 0; i <= 12; ++i) put_history(0, hms(11, 0, 0) + 300 * i, "srv");
  put_history(0, hms(12, 0, 1), "srv");
  DbSaverX60 saver(pool(), "srv", lock_);
  ZelData data;
  ASSERT_TRUE(saver.execute(data).ok());
  auto got = rows("SELECT id, time FROM tessorim2_history_x60");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(value(got[0], "id"), "0");
  EXPECT_EQ(value(got[0], "time"), "12");
}

TEST_P(HourlyRollup, NothingToDoForAnEmptyHistoryOrExactlyOneHour) {
  DbSaverX60 saver(pool(), "srv", lock_);
  ZelData data;
  testing::LogCapture cap;
  ASSERT_TRUE(saver.execute(data).ok());
  put_history(0, hms(11, 0, 0), "srv");
  // A span of exactly 3600 seconds is not enough; the newest period must lie past the end of the
  // hour.
  put_history(0, hms(12, 0, 0), "srv");  // newest - start == 3600
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_x60"), 0);
  // The saver says nothing (the database clients may log their statements).
  for (const auto& r : cap.records()) EXPECT_NE(r.target.rfind("tessorim_plugins", 0), 0u) << r.message;
}

TEST_P(HourlyRollup, DomainHoursAverageOverTheAccountPeriodsAndSkipEmptyHours) {
  std::vector<HistoryInsertRow> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(history(0, hms(11, 0, 30) + 60 * i, "srv"));
    // Ten periods at 12 make 120. The divisor is the 60 container 0 periods, not the domain's own
    // ten, so the average is 2.
    if (i < 10) put_domain(1000, 7, hms(11, 0, 30) + 60 * i, 12);
  }
  put_history_rows(all);
  put_domain(1000, 7, hms(11, 0, 0), 0);  // on the boundary, outside the first hour
  // Makes the hour to 12:00 complete, and itself waits in the unfinished hour from 13:00. Unlike
  // the container roll-up, the empty hour between them gives no row, and the log counts one hour.
  put_domain(1000, 7, hms(13, 30, 0), 4);  // 12:00-13:00 has no per-domain usage
  put_domain(1000, 8, hms(13, 30, 0), 6, "other-server");
  DomainSaverX60 saver(pool(), "srv", lock_);
  ZelData data;
  testing::LogCapture cap;
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();
  auto got = rows("SELECT owner_uid, domain_id, created, time, cpu, cpu_limit, server_id FROM "
                  "tessorim2_history_domain_x60 ORDER BY created");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(value(got[0], "owner_uid"), "1000");
  EXPECT_EQ(value(got[0], "domain_id"), "7");
  EXPECT_EQ(value(got[0], "created"), std::to_string(hms(12, 0, 0)));
  EXPECT_EQ(value(got[0], "time"), "60");
  EXPECT_DOUBLE_EQ(real(got[0], "cpu"), 2.0);
  EXPECT_EQ(value(got[0], "cpu_limit"), "50");
  auto logged = cap.find("DomainSaverX60: aggregated per-domain history into x60");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "hours"), "1");
  EXPECT_EQ(testing::LogCapture::field(*logged, "rows"), "1");
  EXPECT_EQ(testing::LogCapture::field(*logged, "from"), std::to_string(hms(11, 0, 0)));
  EXPECT_EQ(testing::LogCapture::field(*logged, "to"), std::to_string(hms(13, 30, 0)));

  // No container-0 history in a window: d is 1 and the values are the sums.
  put_domain(1000, 7, hms(14, 30, 0), 9);
  ASSERT_TRUE(saver.execute(data).ok());
  auto later = rows("SELECT created, time, cpu FROM tessorim2_history_domain_x60 ORDER BY created");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(value(later[1], "created"), std::to_string(hms(14, 0, 0)));
  EXPECT_EQ(value(later[1], "time"), "1");
  EXPECT_DOUBLE_EQ(real(later[1], "cpu"), 4.0);
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain_x60"), 2);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, HourlyRollup, ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

TEST(RollupQueries, ServerIdAndWindowAreBoundParameters) {
  // The quote in the server name would show up in the SQL if the value were pasted in. The extra
  // condition, in contrast, goes into the text as given and has no parameter.
  auto q = build_x60_aggregate_query(DbKind::Postgresql, "id", " AND id > 0", "tessorim2_history", "o'x", 1, 3600);
  EXPECT_EQ(q.sql.find("o'x"), std::string::npos);
  EXPECT_NE(q.sql.find("WHERE server_id = $1 AND id > 0 AND created BETWEEN $2 AND $3 GROUP BY id"), std::string::npos);
  // The sums are cast to a floating type on PostgreSQL and SQLite, while the MySQL statement keeps
  // the plain SUM.
  EXPECT_NE(q.sql.find("CAST(SUM(cpu) AS DOUBLE PRECISION) as sum_cpu"), std::string::npos);
  ASSERT_EQ(q.params.size(), 3u);
  EXPECT_EQ(q.params[0], SqlValue::Text("o'x"));
  auto my = build_x60_aggregate_query(DbKind::Mysql, "owner_uid, domain_id", "", "t", "s", 1, 3600);
  EXPECT_EQ(my.sql.rfind("SELECT owner_uid, domain_id, COUNT(*) as sample_count, SUM(cpu) as sum_cpu,", 0), 0u);
  EXPECT_NE(my.sql.find("WHERE server_id = ? AND created BETWEEN ? AND ? GROUP BY owner_uid, domain_id"),
            std::string::npos);
  auto lite = build_x60_aggregate_query(DbKind::Sqlite, "id", "", "t", "s", 1, 3600);
  EXPECT_NE(lite.sql.find("CAST(SUM(memphy) AS REAL) as sum_memphy"), std::string::npos);
}

TEST(RollupQueries, HourStartIsTheNextWholeHour) {
  EXPECT_EQ(x60_start(hms(10, 17, 5)), hms(11, 0, 0));
  // A time already on the boundary stays where it is; rounding it up to 12:00 would lose the first
  // full hour.
  EXPECT_EQ(x60_start(hms(11, 0, 0)), hms(11, 0, 0));
  EXPECT_EQ(x60_start(hms(11, 0, 1)), hms(12, 0, 0));
}

TEST(RollupRowReaders, ParseByNameOrGiveZero) {
  // Names match in any letter case and the first match wins, so asking for "id" finds "ID" with 42
  // and not the later 13. The value of "big" is one above the largest signed 64-bit integer.
  TextRow row = {{"ID", "+42"}, {"neg", "-7"}, {"null", "NULL"}, {"dot", "1.5"}, {"big", "9223372036854775808"},
                 {"sign", "-"}, {"sp", " 1"}, {"f", "2.5e1"}, {"id", "13"}};
  struct Case {
    const char* name;
    int64_t i;
    double f;
  };
  // Text that does not parse as a whole gives zero: "1.5" is 0 as an integer but 1.5 as a double,
  // and a leading space spoils both. An integer out of range is also 0, not the nearest limit, and
  // a missing column reads like NULL.
  const Case cases[] = {{"id", 42, 42.0},  {"neg", -7, -7.0}, {"null", 0, 0.0},   {"dot", 0, 1.5},
                        {"big", 0, 9223372036854775808.0},   {"sign", 0, 0.0},   {"sp", 0, 0.0},
                        {"f", 0, 25.0},    {"missing", 0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(row_get_i64_or_zero(row, c.name), c.i) << c.name;
    EXPECT_DOUBLE_EQ(row_get_f64_or_zero(row, c.name), c.f) << c.name;
  }
}

}  // namespace
}  // namespace tessorim
