// The history queries against one fixture on SQLite, MySQL and
// PostgreSQL: time series and summaries with the hourly window, the
// per-domain history and domain resolution, and the vexator history.
#include <gtest/gtest.h>

#include "db/history/domain_history.hpp"
#include "db/history/history_query.hpp"
#include "db/history/vex_history.hpp"
#include "db/engine/statements.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace tessorim::history;
using testing::DomainCatalogueRow;
using testing::DomainX60InsertRow;
using testing::HistoryFixture;
using testing::ScratchDb;
using testing::VexInsertRow;

constexpr const char* kServer = "srv";
constexpr const char* kOtherServer = "other";

HistoryInsertRow usage(const std::string& server, int64_t id, int64_t created, int64_t cpu, int64_t cpu_limit = 5000,
                       int64_t cpu_fault = 0) {
  HistoryInsertRow r;
  r.server_id = server;
  r.id = id;
  r.created = created;
  r.cpu = cpu;
  r.cpu_limit = cpu_limit;
  r.cpu_fault = cpu_fault;
  r.mep = 2;
  r.mep_limit = 20;
  return r;
}

HistoryInsertRow period(const std::string& server, int64_t created) { return usage(server, 0, created, 0, 0); }

X60InsertRow hourly(int64_t id, int64_t created, double cpu, int64_t cpu_limit) {
  X60InsertRow r;
  r.server_id = kServer;
  r.id = id;
  r.created = created;
  r.time = 6;
  r.cpu = cpu;
  r.cpu_limit = cpu_limit;
  r.mep = 2;
  r.mep_limit = 20;
  return r;
}

DomainHistoryInsertRow domain_usage(const std::string& server, int64_t owner, int64_t domain, int64_t created,
                                    int64_t cpu) {
  DomainHistoryInsertRow r;
  r.server_id = server;
  r.owner_uid = owner;
  r.domain_id = domain;
  r.created = created;
  r.cpu = cpu;
  r.cpu_limit = 1000;
  return r;
}

class HistoryBackend : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override { TESSORIM_REQUIRE_DB(db_); }
  DbPool& pool() { return db_.pool(); }
  void write(const HistoryFixture& f) {
    auto s = testing::write_history_fixture(pool(), f);
    ASSERT_TRUE(s.ok()) << s.error().display();
  }
  // The statements the MySQL and PostgreSQL clients logged as run; none
  // on SQLite, whose statement log is off.
  static std::vector<std::string> statements(const testing::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
      if (r.target == "tessorim_db::engine" && r.message.rfind("SELECT", 0) == 0) out.push_back(r.message);
    return out;
  }
  bool logs_statements() const { return GetParam() != DbKind::Sqlite; }

  ScratchDb db_{GetParam()};
};

// 1001 every 20 s from 1700000000 to 1700000580 except the bucket that
// starts at 1700000280; 30 aggregation periods. Rows of another container
// and of another server are not read.
HistoryFixture series_fixture() {
  HistoryFixture f;
  for (int64_t k = 0; k < 30; ++k) {
    const int64_t created = 1700000000 + 20 * k;
    f.history.push_back(period(kServer, created));
    if (k < 14 || k > 16) f.history.push_back(usage(kServer, 1001, created, 1000 + 100 * k, 5000, k == 0 ? 1 : 0));
  }
  f.history.push_back(usage(kServer, 1002, 1700000000, 9000));
  f.history.push_back(usage(kOtherServer, 1001, 1700000000, 9000));
  f.history.push_back(period(kOtherServer, 1700000000));
  f.history.push_back(period(kOtherServer, 1700000001));
  return f;
}

TEST_P(HistoryBackend, TimeSeriesBucketsFromTheEpochOnePerBucketWithRows) {
  write(series_fixture());
  HistoryQuery q;
  q.id = 1001;
  q.server_id = kServer;
  q.order_by = "aCPU";
  q.from = 1700000000;
  q.to = 1700000600;
  q.step = 60;
  q.limit = 0;
  q.raw_only = true;
  auto rows = history_show(pool(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 10u);  // 11 buckets, one without rows
  int64_t expected = 1699999980;
  for (const auto& r : *rows) {
    if (expected == 1700000280) expected += 60;
    EXPECT_EQ(r.time_bucket, expected);
    EXPECT_EQ(r.time_end, expected + 60);
    EXPECT_EQ(r.id, 1001);
    expected += 60;
  }
  // Two periods in a bucket: (1000 + 1100) / 2, in percent; the fault
  // makes the maximum the limit.
  const HistoryRow& first = rows->front();
  EXPECT_DOUBLE_EQ(first.aCPU, 10.5);
  EXPECT_DOUBLE_EQ(first.mCPU, 50);
  EXPECT_DOUBLE_EQ(first.lCPU, 50);
  EXPECT_EQ(first.CPUf, 1);
  EXPECT_EQ(first.anyF, 1);
  EXPECT_DOUBLE_EQ(first.aEP, 2);
  EXPECT_DOUBLE_EQ(first.lEP, 20);
  EXPECT_DOUBLE_EQ((*rows)[1].aCPU, 13);  // three periods
  EXPECT_DOUBLE_EQ((*rows)[1].mCPU, 14);

  // A cap keeps the newest buckets, oldest first.
  q.limit = 3;
  auto capped = history_show(pool(), q);
  ASSERT_TRUE(capped.ok()) << capped.error().display();
  ASSERT_EQ(capped->size(), 3u);
  EXPECT_EQ((*capped)[0].time_bucket, 1700000460);
  EXPECT_EQ((*capped)[2].time_bucket, 1700000580);
}

// A minute-step time series of container 1001 on kServer over [from, to).
HistoryQuery minute_series(int64_t from, int64_t to) {
  HistoryQuery q;
  q.id = 1001;
  q.server_id = kServer;
  q.from = from;
  q.to = to;
  q.step = 60;
  q.limit = 0;
  q.raw_only = true;
  return q;
}

// The series as the grouped statement itself answers it, decoded as the
// rows of a whole answer.
std::vector<HistoryRow> grouped_series(const DbPool& pool, const HistoryQuery& q) {
  auto [sql, texts] = build_history_query(pool.kind(), q, std::nullopt);
  std::vector<SqlValue> params;
  for (auto& t : texts) params.push_back(SqlValue::Text(t));
  auto rows = fetch_rows(pool, sql, params);
  EXPECT_TRUE(rows.ok()) << rows.error().display();
  std::vector<HistoryRow> out;
  if (rows.ok())
    for (const auto& row : *rows) out.push_back(decode_history_row(row, q, true));
  return out;
}

// A minute's history with faults, zero and missing limits, a period
// without the container's row and container rows without a period row:
// each bucket holds one row, so SQLite reads the rows plainly; the
// answer must be the grouped statement's on every backend, capped or not,
// and also where two periods share a bucket (the grouped read then).
TEST_P(HistoryBackend, SeriesOfOneRowPerBucketIsTheGroupedAnswer) {
  HistoryFixture f;
  for (int64_t k = 0; k < 40; ++k) {
    const int64_t created = 1700000030 + 60 * k;
    if (k % 9 != 4) f.history.push_back(period(kServer, created));
    if (k % 7 == 3) continue;
    HistoryInsertRow r = usage(kServer, 1001, created, 37 * k + 1, k % 5 == 0 ? 0 : 5000, k % 4 == 0 ? 2 : 0);
    r.io = 1000 * k;
    r.io_limit = k % 3 == 0 ? 0 : 4096;
    r.io_fault = k % 6 == 0 ? 1 : 0;
    r.mem = (int64_t{1} << 29) + 4097 * k;
    r.mem_limit = int64_t{1} << 30;
    r.iops = k;
    r.liops = 10;
    f.history.push_back(r);
  }
  // Another container and another server in the same minutes.
  f.history.push_back(usage(kServer, 1002, 1700000030, 9000));
  f.history.push_back(usage(kOtherServer, 1001, 1700000090, 9000));
  write(f);
  HistoryQuery q = minute_series(1700000000, 1700002400);
  for (uint32_t limit : {0u, 7u}) {
    q.limit = limit;
    auto rows = history_show(pool(), q);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    EXPECT_EQ(rows->size(), limit == 0 ? 34u : 7u);
    EXPECT_EQ(*rows, grouped_series(pool(), q)) << "limit " << limit;
  }
  // Two periods in a bucket: the grouped statement answers.
  q.limit = 0;
  q.step = 120;
  auto wide = history_show(pool(), q);
  ASSERT_TRUE(wide.ok()) << wide.error().display();
  EXPECT_EQ(*wide, grouped_series(pool(), q));
  EXPECT_LT(wide->size(), 34u);
}

// One period row a minute, but the container wrote twice in an early
// minute: SQLite's plain read has handed the later (newest-first) rows to
// the sink before it meets the pair, then starts over with the grouped
// statement. The sink must end with the grouped answer alone, on every
// backend.
TEST_P(HistoryBackend, ASeriesThatMeetsTwoRowsInABucketStartsOverClean) {
  HistoryFixture f;
  for (int64_t k = 0; k < 20; ++k) {
    const int64_t created = 1700000030 + 60 * k;
    f.history.push_back(period(kServer, created));
    f.history.push_back(usage(kServer, 1001, created, 100 * k + 1));
  }
  f.history.push_back(usage(kServer, 1001, 1700000030 + 60 * 2 + 10, 7777));
  write(f);
  const HistoryQuery q = minute_series(1700000000, 1700001200);
  const std::vector<HistoryRow> grouped = grouped_series(pool(), q);
  ASSERT_EQ(grouped.size(), 20u);
  HistoryRowList sink;
  ASSERT_TRUE(history_show_into(pool(), q, sink).ok());
  const std::vector<HistoryRow> rows = std::move(sink).take();
  ASSERT_EQ(rows.size(), grouped.size());
  EXPECT_EQ(rows, grouped);
}

TEST_P(HistoryBackend, TimeSeriesRefusesAStepOfZeroOrLessBeforeAsking) {
  pool().close();  // the question never reaches the database
  for (int64_t step : {0, -60}) {
    HistoryQuery q;
    q.id = 1001;
    q.server_id = kServer;
    q.step = step;
    auto rows = history_show(pool(), q);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind(), ErrorKind::Config) << rows.error().display();
  }
}

// Aggregation periods every 600 s from 1700000000 to 1700019800 (34).
// 1001 uses 100 per raw period and its hourly rows say 400; 1002 uses 300
// everywhere and has one fault. Hourly rows stamped at the range's start
// and end reach outside the range.
HistoryFixture summary_fixture() {
  HistoryFixture f;
  for (int64_t k = 0; k < 34; ++k) {
    const int64_t created = 1700000000 + 600 * k;
    f.history.push_back(period(kServer, created));
    f.history.push_back(usage(kServer, 1001, created, 100, 1000));
    f.history.back().mep = 5;
    f.history.push_back(usage(kServer, 1002, created, 300, 1000, k == 20 ? 1 : 0));
  }
  for (int64_t stamp : {1700000000, 1700003600, 1700007200, 1700010800, 1700020000}) {
    f.hourly.push_back(hourly(1001, stamp, 400, 1000));
    f.hourly.push_back(hourly(1002, stamp, 300, 1000));
  }
  return f;
}

HistoryQuery summary_query() {
  HistoryQuery q;
  q.server_id = kServer;
  q.from = 1700000000;
  q.to = 1700020000;
  q.limit = 0;
  return q;
}

TEST_P(HistoryBackend, HourlyWindowTakesOnlyHourlyRowsWhollyInsideTheRange) {
  write(summary_fixture());
  auto window = history_time_range(pool(), "tessorim2_history_x60", kServer, 1700000000, 1700020000);
  ASSERT_TRUE(window.ok()) << window.error().display();
  EXPECT_EQ(window.value(), (X60Window{1700000001, 1700010800}));
  // The other server has no hourly rows.
  auto none = history_time_range(pool(), "tessorim2_history_x60", kOtherServer, 1700000000, 1700020000);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Over 3601 seconds it asks; the row stamped an hour after the start
  // lies inside, the next one starts too late.
  auto short_range = history_time_range(pool(), "tessorim2_history_x60", kServer, 1700000000, 1700003601);
  ASSERT_TRUE(short_range.ok());
  EXPECT_EQ(short_range.value(), (X60Window{1700000001, 1700003600}));
  auto none_inside = history_time_range(pool(), "tessorim2_history_x60", kServer, 1700000002, 1700007000);
  ASSERT_TRUE(none_inside.ok());
  EXPECT_FALSE(none_inside->has_value());
  auto one_hour = history_time_range(pool(), "tessorim2_history_x60", kServer, 1700000001, 1700003601);
  ASSERT_TRUE(one_hour.ok());
  EXPECT_FALSE(one_hour->has_value());
  auto hour_and_second = history_time_range(pool(), "tessorim2_history_x60", kServer, 1700000001, 1700003602);
  ASSERT_TRUE(hour_and_second.ok());
  EXPECT_EQ(hour_and_second.value(), (X60Window{1700000001, 1700003600}));
}

// The ids with rows of the server inside the range, each once: not the
// period rows, not an id whose rows lie only outside it or on another
// server. Only SQLite is asked.
TEST_P(HistoryBackend, ContainerIdsWithRowsInTheRange) {
  HistoryFixture f;
  f.history = {period(kServer, 1700000060), usage(kServer, 12, 1700000060, 10), usage(kServer, 12, 1700000120, 10),
               usage(kServer, 5, 1700000999, 10),    usage(kServer, 7, 1699999999, 10),
               usage(kServer, 8, 1700001000, 10),    usage(kOtherServer, 9, 1700000060, 10),
               usage(kOtherServer, 12, 1700000060, 10), usage(kServer, 2000000000, 1700000000, 10)};
  write(f);
  auto ids = history_container_ids(pool(), kServer, 1700000000, 1700001000);
  ASSERT_TRUE(ids.ok()) << ids.error().display();
  if (GetParam() != DbKind::Sqlite) {
    EXPECT_TRUE(ids->empty());
    return;
  }
  EXPECT_EQ(ids.value(), (std::vector<int64_t>{5, 12, 2000000000}));
  auto other = history_container_ids(pool(), kOtherServer, 1700000000, 1700001000);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value(), (std::vector<int64_t>{9, 12}));
  auto empty = history_container_ids(pool(), kServer, 1600000000, 1600001000);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_P(HistoryBackend, SummaryReadsHourlyRowsInsideTheWindowAndRawRowsElsewhere) {
  write(summary_fixture());
  auto rows = history_show(pool(), summary_query());
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  // 1002: 300 in every period. 1001: 16 raw periods of 100 outside the
  // window and three hourly rows of six periods at 400, over 34 periods.
  EXPECT_EQ((*rows)[0].id, 1002);
  EXPECT_DOUBLE_EQ((*rows)[0].aCPU, 3);
  EXPECT_DOUBLE_EQ((*rows)[0].mCPU, 10);
  EXPECT_EQ((*rows)[0].CPUf, 1);
  EXPECT_EQ((*rows)[1].id, 1001);
  EXPECT_DOUBLE_EQ((*rows)[1].aCPU, 2.588);  // 8800 / 34 / 100
  EXPECT_DOUBLE_EQ((*rows)[1].mCPU, 4);
  EXPECT_DOUBLE_EQ((*rows)[1].lCPU, 10);
  EXPECT_DOUBLE_EQ((*rows)[1].aEP, 3.412);  // (16 * 5 + 3 * 6 * 2) / 34
  for (const auto& r : *rows) {
    EXPECT_EQ(r.time_bucket, 1700000000);
    EXPECT_EQ(r.time_end, 1700020000);
  }

  HistoryQuery raw = summary_query();
  raw.raw_only = true;
  auto raw_rows = history_show(pool(), raw);
  ASSERT_TRUE(raw_rows.ok()) << raw_rows.error().display();
  ASSERT_EQ(raw_rows->size(), 2u);
  EXPECT_DOUBLE_EQ((*raw_rows)[1].aCPU, 1);
}

// The raw rows at the edges of the hourly window: a raw row stamped at the
// window's first or last second lies inside it (the hourly row holds its
// period) and is not read; one a second outside is. Each raw row has its
// own power of two as CPU, so the sum names the rows that were read.
TEST_P(HistoryBackend, SummaryReadsRawRowsOnlyOutsideTheWindowToTheSecond) {
  HistoryFixture f;
  // The hourly row stamped 1700007200 makes the window [1700003601, 1700007200].
  f.hourly.push_back(hourly(1001, 1700007200, 0, 1000));
  const struct {
    int64_t created;
    bool read;
  } raw[] = {
      {1700000000, true},   // the range's first second
      {1700003600, true},   // a second before the window
      {1700003601, false},  // the window's first second
      {1700007200, false},  // the window's last second
      {1700007201, true},   // a second after it
      {1700010799, true},   // the range's last second
  };
  int64_t expected = 0, bit = 1;
  for (const auto& r : raw) {
    f.history.push_back(usage(kServer, 1001, r.created, bit * 100, 1000));
    if (r.read) expected += bit;
    bit *= 2;
  }
  f.history.push_back(period(kServer, 1700000000));
  write(f);
  HistoryQuery q;
  q.server_id = kServer;
  q.from = 1700000000;
  q.to = 1700010800;
  q.limit = 0;
  auto window = history_time_range(pool(), "tessorim2_history_x60", kServer, q.from, q.to);
  ASSERT_TRUE(window.ok()) << window.error().display();
  ASSERT_EQ(window.value(), (X60Window{1700003601, 1700007200}));
  auto rows = history_show(pool(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  // One period row: the average is the sum of the rows read, over 100.
  EXPECT_DOUBLE_EQ((*rows)[0].aCPU, static_cast<double>(expected)) << "rows read: " << (*rows)[0].aCPU;
}

TEST_P(HistoryBackend, SummaryFiltersOrderAndLimitRunOnTheBackend) {
  write(summary_fixture());
  struct Case {
    const char* name;
    std::optional<HistoryFilter> usage, fault;
    std::optional<std::vector<int64_t>> ids;
    std::string order_by;
    uint32_t limit;
    std::vector<int64_t> ids_back;
  };
  const Case cases[] = {
      {"fault", std::nullopt, HistoryFilter{{"cpu"}, 1}, std::nullopt, "aCPU", 0, {1002}},
      {"any fault", std::nullopt, HistoryFilter{{"any_faults"}, 2}, std::nullopt, "aCPU", 0, {}},
      {"usage above 0.28", HistoryFilter{{"cpu"}, 0.28}, std::nullopt, std::nullopt, "aCPU", 0, {1002}},
      {"usage above 0.25", HistoryFilter{{"acpu"}, 0.25}, std::nullopt, std::nullopt, "aCPU", 0, {1002, 1001}},
      {"both", HistoryFilter{{"cpu"}, 0.25}, HistoryFilter{{"cpuf"}, 1}, std::nullopt, "aCPU", 0, {1002}},
      {"ids", std::nullopt, std::nullopt, std::vector<int64_t>{1001}, "aCPU", 0, {1001}},
      {"no ids", std::nullopt, std::nullopt, std::vector<int64_t>{}, "aCPU", 0, {}},
      {"order by max", std::nullopt, std::nullopt, std::nullopt, "mcpu", 0, {1002, 1001}},
      {"order by entry processes", std::nullopt, std::nullopt, std::nullopt, "EP", 0, {1001, 1002}},
      {"limit", std::nullopt, std::nullopt, std::nullopt, "aCPU", 1, {1002}},
  };
  for (const auto& c : cases) {
    HistoryQuery q = summary_query();
    q.by_usage = c.usage;
    q.by_fault = c.fault;
    q.ids = c.ids;
    q.order_by = c.order_by;
    q.limit = c.limit;
    auto rows = history_show(pool(), q);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().display();
    std::vector<int64_t> got;
    for (const auto& r : *rows) got.push_back(r.id);
    EXPECT_EQ(got, c.ids_back) << c.name;
  }
}

TEST_P(HistoryBackend, DatabaseFailuresComeBackAsTheyAre) {
  pool().close();
  auto rows = history_show(pool(), summary_query());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), ErrorKind::Database);
  DomainHistoryQuery d;
  d.server_id = kServer;
  auto domains = query_domain_history(pool(), d);
  ASSERT_FALSE(domains.ok());
  EXPECT_EQ(domains.error().kind(), ErrorKind::Database);
  auto vex = query_vex_history(pool(), VexHistoryQuery{});
  ASSERT_FALSE(vex.ok());
  EXPECT_EQ(vex.error().kind(), ErrorKind::Database);
  auto resolved = resolve_domain(pool(), kServer, "example.com", std::nullopt);
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().kind(), ErrorKind::Database);
  // A range of an hour or less never asks the database.
  auto window = history_time_range(pool(), "tessorim2_history_x60", kServer, 1700000000, 1700003600);
  ASSERT_TRUE(window.ok());
  EXPECT_FALSE(window->has_value());
}

// Ten periods of 60 s from 1700000000. Domains: (1001, 7) example.com at
// 200, (1001, 8) named only by its document root at 100 for five periods,
// (1003, 9) without name or root, (1002, 3) example.com at 600; (1002, 7)
// has no history. The other server's catalogue names 7 differently.
HistoryFixture domain_fixture() {
  HistoryFixture f;
  for (int64_t k = 0; k < 10; ++k) {
    const int64_t created = 1700000000 + 60 * k;
    f.history.push_back(period(kServer, created));
    f.domain_history.push_back(domain_usage(kServer, 1001, 7, created, 200));
    if (k < 5) f.domain_history.push_back(domain_usage(kServer, 1001, 8, created, 100));
    f.domain_history.push_back(domain_usage(kServer, 1002, 3, created, 600));
  }
  f.domain_history.push_back(domain_usage(kServer, 1003, 9, 1700000000, 50));
  f.domain_history.push_back(domain_usage(kServer, 1004, 5, 1700000000, 10));
  f.domain_history.push_back(domain_usage(kOtherServer, 1001, 7, 1700000000, 90000));
  f.domains = {
      {kServer, 1001, 7, "example.com", "/home/a/public_html"},
      {kServer, 1002, 3, "example.com", "/home/b/www"},
      {kServer, 1001, 8, std::nullopt, "/home/a/site"},
      {kServer, 1003, 9, std::nullopt, std::nullopt},
      {kServer, 1002, 7, "other.org", "/home/b/other"},
      {kServer, 1004, 5, "", "/home/d/www"},
      {kOtherServer, 1001, 7, "wrong.example", "/wrong"},
  };
  return f;
}

TEST_P(HistoryBackend, DomainTotalsCarryOwnerIdAndNameOrDocumentRoot) {
  write(domain_fixture());
  DomainHistoryQuery q;
  q.server_id = kServer;
  q.from = 1700000000;
  q.to = 1700000600;
  auto rows = query_domain_history(pool(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  struct Expected {
    int64_t owner, domain;
    double acpu;
    std::optional<std::string> name;
  };
  const std::vector<Expected> expected = {
      {1002, 3, 6, "example.com"}, {1001, 7, 2, "example.com"}, {1001, 8, 0.5, "/home/a/site"}, {1003, 9, 0.05, {}},
      {1004, 5, 0.01, "/home/d/www"}};
  ASSERT_EQ(rows->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const HistoryRow& r = (*rows)[i];
    EXPECT_EQ(r.owner_uid, expected[i].owner) << i;
    EXPECT_EQ(r.domain_id, expected[i].domain) << i;
    EXPECT_DOUBLE_EQ(r.aCPU, expected[i].acpu) << i;
    EXPECT_EQ(r.domain_name, expected[i].name) << i;
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.time_bucket, 1700000000);
    EXPECT_EQ(r.time_end, 1700000600);
  }

  q.owner_uids = std::vector<int64_t>{1001};
  q.limit = 1;
  auto mine = query_domain_history(pool(), q);
  ASSERT_TRUE(mine.ok()) << mine.error().display();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].domain_id, 7);
  q.owner_uids = std::vector<int64_t>{};
  auto nobody = query_domain_history(pool(), q);
  ASSERT_TRUE(nobody.ok());
  EXPECT_TRUE(nobody->empty());
}

TEST_P(HistoryBackend, DomainSeriesWithStepZeroBucketsByAMinute) {
  write(domain_fixture());
  DomainHistoryQuery q;
  q.owner_uid = 1001;
  q.domain_id = 7;
  q.server_id = kServer;
  q.from = 1700000000;
  q.to = 1700000600;
  q.step = 0;
  q.series = true;
  q.raw_only = true;
  auto rows = query_domain_history(pool(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 10u);
  for (size_t i = 0; i < rows->size(); ++i) {
    const HistoryRow& r = (*rows)[i];
    EXPECT_EQ(r.time_bucket, 1699999980 + 60 * static_cast<int64_t>(i));
    EXPECT_EQ(r.time_end, r.time_bucket + 60);
    EXPECT_EQ(r.id, 7);
    EXPECT_EQ(r.owner_uid, 1001);
    EXPECT_EQ(r.domain_id, 7);
    EXPECT_EQ(r.domain_name, "example.com");
    EXPECT_DOUBLE_EQ(r.aCPU, 2);
    EXPECT_DOUBLE_EQ(r.lCPU, 10);
  }
}

TEST_P(HistoryBackend, DomainTotalsReadHourlyDomainRowsThroughTheWindowSeriesNever) {
  HistoryFixture f;
  for (int64_t k = 0; k < 34; ++k) {
    const int64_t created = 1700000000 + 600 * k;
    f.history.push_back(period(kServer, created));
    f.domain_history.push_back(domain_usage(kServer, 1001, 7, created, 100));
  }
  for (int64_t stamp : {1700000000, 1700003600, 1700007200, 1700010800}) {
    DomainX60InsertRow h;
    h.owner_uid = 1001;
    h.domain_id = 7;
    h.measures = hourly(0, stamp, 400, 1000);
    f.domain_hourly.push_back(h);
  }
  f.domains = {{kServer, 1001, 7, "example.com", "/home/a"}};
  write(f);
  DomainHistoryQuery q;
  q.server_id = kServer;
  q.from = 1700000000;
  q.to = 1700020000;
  auto totals = query_domain_history(pool(), q);
  ASSERT_TRUE(totals.ok()) << totals.error().display();
  ASSERT_EQ(totals->size(), 1u);
  EXPECT_DOUBLE_EQ((*totals)[0].aCPU, 2.588);

  q.series = true;
  q.step = 20000;
  testing::LogCapture cap(LogLevel::Debug);
  auto series = query_domain_history(pool(), q);
  ASSERT_TRUE(series.ok()) << series.error().display();
  for (const auto& s : statements(cap)) EXPECT_EQ(s.find("x60"), std::string::npos) << s;
  ASSERT_EQ(series->size(), 1u);  // 1700000000 is a multiple of 20000
  EXPECT_DOUBLE_EQ((*series)[0].aCPU, 1) << "raw rows only";
}

TEST_P(HistoryBackend, ResolveDomainTriesNameThenDocumentRootThenId) {
  write(domain_fixture());
  using Pairs = std::vector<DomainKey>;
  struct Case {
    const char* selector;
    std::optional<std::vector<int64_t>> owners;
    Pairs pairs;
    size_t queries;  // statements run, where the backend logs them
  };
  const Case cases[] = {
      {"example.com", std::nullopt, Pairs{{1001, 7}, {1002, 3}}, 1},
      {"example.com", std::vector<int64_t>{1002}, Pairs{{1002, 3}}, 1},
      {"example.com", std::vector<int64_t>{10, 20}, Pairs{}, 2},
      {"example.com", std::vector<int64_t>{}, Pairs{}, 2},
      {"/home/a/site", std::nullopt, Pairs{{1001, 8}}, 2},
      {"7", std::nullopt, Pairs{{1001, 7}, {1002, 7}}, 3},
      {"+7", std::vector<int64_t>{1002}, Pairs{{1002, 7}}, 3},
      {"7a", std::nullopt, Pairs{}, 2},
      {"", std::nullopt, Pairs{}, 0},
      {"wrong.example", std::nullopt, Pairs{}, 2},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap(LogLevel::Debug);
    auto pairs = resolve_domain(pool(), kServer, c.selector, c.owners);
    ASSERT_TRUE(pairs.ok()) << c.selector << ": " << pairs.error().display();
    EXPECT_EQ(pairs.value(), c.pairs) << c.selector;
    if (!logs_statements()) continue;
    auto ran = statements(cap);
    EXPECT_EQ(ran.size(), c.queries) << c.selector;
    const std::string owner_filter = !c.owners                ? ""
                                     : c.owners->empty()      ? " AND 1 = 0"
                                     : c.owners->size() == 2 ? " AND owner_uid IN (10, 20)"
                                                             : " AND owner_uid IN (";
    for (const auto& s : ran) {
      EXPECT_NE(s.find(owner_filter), std::string::npos) << s;
    }
  }
}

// uid 1001 every minute from 1700000100 (a multiple of 300) for ten
// minutes: two five-minute buckets. Cause bits 1 and 4 in the first, 3
// and 3 in the second; the first row has no read limit.
HistoryFixture vex_fixture() {
  HistoryFixture f;
  for (int64_t k = 0; k < 10; ++k) {
    VexInsertRow r;
    r.server_id = kServer;
    r.ts = 1700000100 + 60 * k;
    r.uid = 1001;
    r.sum_cpu = 1.5;
    r.sum_write = 0.25;
    r.sum_read = 2;
    r.limit_cpu = 100 + k;
    if (k != 0) r.limit_read = 50;
    r.limit_write = 60;
    r.cause_of_restrict = k == 0 ? 1 : k == 1 ? 4 : (k == 5 || k == 6) ? 3 : 0;
    f.vex.push_back(r);
  }
  f.vex.push_back(VexInsertRow{kServer, 1700000160, 1002, 12.5, 1, 1, 7, 8, 9, 2});
  f.vex.push_back(VexInsertRow{kOtherServer, 1700000160, 1001, 99, 99, 99, 1, 1, 1, 1});
  return f;
}

VexHistoryQuery vex_query() {
  VexHistoryQuery q;
  q.uid = 1001;
  q.server_id = kServer;
  q.from = 1700000100;
  q.to = 1700000700;
  return q;
}

std::vector<int64_t> ts_of(const std::vector<VexHistoryRow>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.ts);
  return out;
}

std::vector<int64_t> minutes(int first, int last) {
  std::vector<int64_t> out;
  for (int k = first; k <= last; ++k) out.push_back(1700000100 + 60 * k);
  return out;
}

TEST_P(HistoryBackend, VexRawRowsOldestFirstNullLimitAsZero) {
  write(vex_fixture());
  auto rows = query_vex_history(pool(), vex_query());
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(ts_of(*rows), minutes(0, 9));
  EXPECT_EQ((*rows)[0], (VexHistoryRow{1700000100, 1001, 1.5, 0.25, 2, 100, 0, 60, 1}));
  EXPECT_EQ((*rows)[1].limit_read_on_period_end, 50);

  VexHistoryQuery both = vex_query();
  both.uid.reset();
  both.uids = std::vector<int64_t>{1001, 1002};
  auto two = query_vex_history(pool(), both);
  ASSERT_TRUE(two.ok()) << two.error().display();
  ASSERT_EQ(two->size(), 11u);
  for (const auto& r : *two)
    if (r.uid == 1002) {
      EXPECT_EQ(r, (VexHistoryRow{1700000160, 1002, 12.5, 1, 1, 7, 8, 9, 2}));
    }
  both.uids = std::vector<int64_t>{};
  auto none = query_vex_history(pool(), both);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(HistoryBackend, VexCapKeepsTheNewestRowsOldestFirst) {
  write(vex_fixture());
  struct Case {
    uint32_t limit, cap;
    std::vector<int64_t> ts;
  };
  const Case cases[] = {
      {0, 4, minutes(6, 9)},   {3, kVexHistoryRowCap, minutes(7, 9)}, {5, 2, minutes(8, 9)},
      {10, 10, minutes(0, 9)}, {0, 10, minutes(0, 9)},                {0, 11, minutes(0, 9)},
  };
  for (const auto& c : cases) {
    VexHistoryQuery q = vex_query();
    q.limit = c.limit;
    auto rows = query_vex_history(pool(), q, c.cap);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    EXPECT_EQ(ts_of(*rows), c.ts) << c.limit << " " << c.cap;
  }
}

TEST_P(HistoryBackend, VexBucketsMergeSumsLimitsAndCauseBits) {
  write(vex_fixture());
  VexHistoryQuery q = vex_query();
  q.bucketed = true;
  q.step = 300;
  auto rows = query_vex_history(pool(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (VexHistoryRow{1700000100, 1001, 1.5, 0.25, 2, 104, 50, 60, 5}));
  EXPECT_EQ((*rows)[1], (VexHistoryRow{1700000400, 1001, 1.5, 0.25, 2, 109, 50, 60, 3}));

  auto newest = query_vex_history(pool(), q, 1);
  ASSERT_TRUE(newest.ok()) << newest.error().display();
  EXPECT_EQ(ts_of(*newest), std::vector<int64_t>{1700000400});

  VexHistoryQuery all = q;
  all.uid.reset();
  auto grouped = query_vex_history_grouped(pool(), all);
  ASSERT_TRUE(grouped.ok()) << grouped.error().display();
  ASSERT_EQ(grouped->size(), 2u);
  // Ten minutes: the sums over ten, the bits of every row.
  EXPECT_EQ((*grouped)[0], (VexHistoryRow{1700000100, 1001, 1.5, 0.25, 2, 109, 50, 60, 7}));
  EXPECT_EQ((*grouped)[1], (VexHistoryRow{1700000100, 1002, 1.25, 0.1, 0.1, 7, 8, 9, 2}));
}

// A value past 2^24 has more digits than a single-precision float holds:
// 123456787 would come back as 123456784. Every backend must give the
// stored value back in each average, and compare a usage at its limit
// with the limit itself.
TEST_P(HistoryBackend, AveragesOfLargeValuesKeepEveryDigit) {
  constexpr int64_t kLarge = 123456787;
  constexpr double kLargeVex = 16777217.5;
  HistoryFixture f;
  f.history.push_back(period(kServer, 1700000000));
  f.history.push_back(usage(kServer, 1001, 1700000000, 100));
  f.history.back().io = kLarge;
  f.history.back().io_limit = kLarge;
  f.domain_history.push_back(domain_usage(kServer, 1001, 7, 1700000000, 100));
  f.domain_history.back().io = kLarge;
  // MySQL stores the vexator's sums single-precision: two values it keeps
  // whole whose sum it does not.
  f.vex.push_back(VexInsertRow{kServer, 1700000100, 1001, 4194304.5, 1, 1, 7, 8, 9, 0});
  f.vex.push_back(VexInsertRow{kServer, 1700000130, 1001, 12582913, 1, 1, 7, 8, 9, 0});
  write(f);

  HistoryQuery summary = summary_query();
  summary.by_usage = HistoryFilter{{"io"}, 1.0};
  auto totals = history_show(pool(), summary);
  ASSERT_TRUE(totals.ok()) << totals.error().display();
  ASSERT_EQ(totals->size(), 1u) << "the container at its I/O limit was filtered out";
  EXPECT_DOUBLE_EQ((*totals)[0].aIO, kLarge);

  HistoryQuery series = summary_query();
  series.id = 1001;
  series.step = 60;
  auto buckets = history_show(pool(), series);
  ASSERT_TRUE(buckets.ok()) << buckets.error().display();
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_DOUBLE_EQ((*buckets)[0].aIO, kLarge);

  DomainHistoryQuery domains;
  domains.server_id = kServer;
  domains.from = 1700000000;
  domains.to = 1700000600;
  for (bool as_series : {false, true}) {
    domains.series = as_series;
    auto rows = query_domain_history(pool(), domains);
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u) << as_series;
    EXPECT_DOUBLE_EQ((*rows)[0].aIO, kLarge) << as_series;
  }

  VexHistoryQuery vex = vex_query();
  vex.bucketed = true;
  vex.step = 60;
  auto merged = query_vex_history(pool(), vex);
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_DOUBLE_EQ((*merged)[0].sum_cpu, kLargeVex);
  vex.to = vex.from + 60;
  auto grouped = query_vex_history_grouped(pool(), vex);
  ASSERT_TRUE(grouped.ok()) << grouped.error().display();
  ASSERT_EQ(grouped->size(), 1u);
  EXPECT_DOUBLE_EQ((*grouped)[0].sum_cpu, kLargeVex);
}

TEST(GeneratedHistory, EveryPeriodRowAndContainerRowAcrossStatementBoundaries) {
  // With 998 containers the second period row fills a statement.
  ScratchDb db(DbKind::Sqlite);
  TESSORIM_REQUIRE_DB(db);
  testing::GeneratedHistory g;
  g.containers = 998;
  g.to = g.from + 3 * 60;
  auto s = testing::write_generated_history(db.pool(), g);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(fetch_i64(db.pool(), "SELECT COUNT(*) FROM tessorim2_history").value(), 2997);
  EXPECT_EQ(fetch_i64(db.pool(), "SELECT COUNT(*) FROM tessorim2_history WHERE id = 0").value(), 3);
  EXPECT_EQ(fetch_i64(db.pool(), "SELECT COUNT(DISTINCT id) FROM tessorim2_history").value(), 999);
}

// SQLite's plan of every statement that reads one container (the series
// and the period counts of series and summary), on a database as the
// daemon makes it (no planner statistics): each search of the raw table
// goes by the container's id (the primary key), never by the server's or
// the time's index, which read every container's rows in the range.
TEST(HistoryPlan, OneContainerStatementsSearchByTheContainersKey) {
  ScratchDb db(DbKind::Sqlite);
  TESSORIM_REQUIRE_DB(db);
  ASSERT_TRUE(testing::create_history_schema(db.pool()).ok());
  const HistoryQuery series = minute_series(1700000000, 1700086400);
  HistoryQuery summary = series;
  summary.id.reset();
  const std::vector<std::pair<std::string, HistorySql>> statements = {
      {"grouped series", build_history_query(DbKind::Sqlite, series, std::nullopt)},
      {"plain series", build_single_row_series_query(series)},
      {"period times", build_period_times_query(DbKind::Sqlite, series)},
      {"summary", build_history_query(DbKind::Sqlite, summary, std::nullopt)},
  };
  for (const auto& [what, statement] : statements) {
    std::vector<SqlValue> params;
    for (const auto& t : statement.second) params.push_back(SqlValue::Text(t));
    auto plan = fetch_rows(db.pool(), "EXPLAIN QUERY PLAN " + statement.first, params);
    ASSERT_TRUE(plan.ok()) << what << ": " << plan.error().display();
    size_t by_id = 0;
    for (const auto& step : *plan) {
      const std::string detail = text_row_value(step, "detail").value_or("");
      if (detail.find("tessorim2_history ") == std::string::npos) continue;
      const bool container_key = detail.find("(id=?") != std::string::npos;
      // The summary reads the server's rows on its index; only its
      // period count is one container's statement.
      if (what == "summary" && !container_key) continue;
      EXPECT_TRUE(container_key) << what << ": " << detail;
      EXPECT_EQ(detail.find("ix_tessorim2_history"), std::string::npos) << what << ": " << detail;
      ++by_id;
    }
    EXPECT_GE(by_id, 1u) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, HistoryBackend,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

}  // namespace
}  // namespace tessorim
