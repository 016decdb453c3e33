// The history statements as texts (placeholders, buckets, filters, order
// keys, caps) and the decoding of result rows, without a database.
#include <gtest/gtest.h>

#include <cmath>

#include "db/history/domain_history.hpp"
#include "db/history/history_query.hpp"
#include "db/history/history_sql.hpp"
#include "db/history/vex_history.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace tessorim::history;

// The size check comes first because size_t is unsigned: with a text shorter than the tail, the
// subtraction would wrap to a huge position and compare would throw. An empty tail matches any
// text.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Counts hits that don't overlap, since each search resumes behind the previous hit. The piece
// must not be empty: the position would then stand still and the loop would not end.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The text between " HAVING " and " ORDER BY ", or "" without HAVING.
std::string having_of(const std::string& sql) {
  const size_t at = sql.find(" HAVING ");
  if (at == std::string::npos) return "";
  // The search starts at the HAVING, so an ORDER BY earlier in the statement can't be taken for
  // the end.
  const size_t end = sql.find(" ORDER BY ", at);
  // " HAVING " is 8 characters long, so at + 8 is the first character of the condition, and the
  // same 8 comes off the length.
  return sql.substr(at + 8, end - at - 8);
}

// A query without an id, which the builder turns into one row per user instead of a time series.
// The range is half open (created >= 100 AND created < 200), and limit 0 means that the caller
// asked for no limit.
HistoryQuery summary(int64_t from = 100, int64_t to = 200) {
  HistoryQuery q;
  q.server_id = "srv";
  q.from = from;
  q.to = to;
  q.limit = 0;
  return q;
}

// Stops right after the "$", so it matches whatever placeholder number follows. NULLIF turns a
// count of 0 into NULL and COALESCE turns that into 1, so a range without id 0 rows divides by 1
// and not by 0.
const std::string kPeriodCountPg =
    "(SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM tessorim2_history WHERE id = 0 AND server_id = $";

// PostgreSQL numbers its placeholders from $1, while SQLite and MySQL take a bare "?" for each
// value. The value holds a quote to show that it travels as a parameter, unescaped and apart from
// the text.
TEST(BindServerId, EachMarkerBecomesThePlaceholderOfItsBackendWithOneCopy) {
  struct Case {
    DbKind kind;
    std::string in, out;
    size_t params;
  };
  // The text without a marker must yield no parameters, and two adjacent markers must become
  // "$1$2": the search goes on directly behind a replaced marker.
  const Case cases[] = {
      {DbKind::Postgresql, "a = __SID_PH__ OR b = __SID_PH__", "a = $1 OR b = $2", 2},
      {DbKind::Sqlite, "a = __SID_PH__ OR b = __SID_PH__", "a = ? OR b = ?", 2},
      {DbKind::Mysql, "a = __SID_PH__ OR b = __SID_PH__", "a = ? OR b = ?", 2},
      {DbKind::Postgresql, "SELECT 1", "SELECT 1", 0},
      {DbKind::Postgresql, "__SID_PH____SID_PH__", "$1$2", 2},
  };
  for (const auto& c : cases) {
    auto [sql, params] = bind_server_id(c.kind, c.in, "it's");
    EXPECT_EQ(sql, c.out) << c.in;
    // One copy per marker, even though all copies are equal, because each placeholder is bound on
    // its own.
    EXPECT_EQ(params, std::vector<std::string>(c.params, "it's")) << c.in;
  }
}

TEST(HistorySeriesSql, BucketsFromTheEpochKeepTheNewestCapAndReturnThemOldestFirst) {
  HistoryQuery q = summary();
  // Setting an id is what turns the summary into a time series of one user; step is the bucket
  // width in seconds.
  q.id = 1001;
  q.step = 60;
  auto [sql, params] = build_history_query(DbKind::Sqlite, q, X60Window{1, 2});
  // Buckets are aligned to multiples of the step, not to the start of the range. Created 100 to
  // 119 falls into bucket 60, 120 to 179 into 120 and 180 to 199 into 180, so the first bucket can
  // lie before `from`.
  EXPECT_NE(sql.find("SELECT CAST(created / 60 AS INTEGER) * 60 as time_bucket, "), std::string::npos) << sql;
  // The average divides by the bucket's period count, or by 1 where the join finds none. If the
  // bucket has a CPU fault, the maximum is reported as the limit. The limit itself is 0 unless
  // every row of the bucket has one above 0, hence the test on MIN.
  EXPECT_NE(sql.find("CAST(SUM(cpu) AS REAL) / COALESCE(time_counts.tc, 1) as aCPU, CASE WHEN SUM(cpu_fault) > 0 "
                     "THEN MAX(cpu_limit) ELSE MAX(cpu) END as mCPU, CASE WHEN MIN(cpu_limit) > 0 THEN "
                     "MAX(cpu_limit) ELSE 0 END as lCPU, SUM(cpu_fault) as CPUf"),
            std::string::npos)
      << sql;
  // SQLite compares the server with a unary plus, so the plan takes the
  // container's key; the others compare the column itself.
  EXPECT_NE(sql.find("WHERE id = 1001 AND +server_id = ? AND created >= 100 AND created < 200) AS data"),
            std::string::npos);
  // The second sub-select counts the id 0 rows per bucket, which gives the tc that the averages
  // divide by. It has the same range as the data and a server placeholder of its own.
  EXPECT_NE(sql.find("WHERE id = 0 AND +server_id = ? AND created >= 100 AND created < 200 GROUP BY bucket"),
            std::string::npos);
  // The inner descending order decides which buckets survive the cap, and the outer one only puts
  // the survivors into reading order. With the ascending order inside, the cap would drop the
  // newest buckets. Limit 0 falls back to the cap of 8000000.
  EXPECT_TRUE(ends_with(sql, "ORDER BY time_bucket DESC LIMIT 8000000) AS capped ORDER BY time_bucket ASC")) << sql;
  // One for the data sub-select and one for the period counts.
  EXPECT_EQ(params.size(), 2u);
  // The series never reads the hourly table, window or not.
  EXPECT_EQ(sql.find("x60"), std::string::npos);

  q.limit = 5000;
  EXPECT_TRUE(ends_with(build_history_query(DbKind::Sqlite, q, std::nullopt).first,
                        "DESC LIMIT 5000) AS capped ORDER BY time_bucket ASC"));
  // MySQL and PostgreSQL floor the division; MySQL sums are not cast.
  auto mysql = build_history_query(DbKind::Mysql, q, std::nullopt).first;
  EXPECT_NE(mysql.find("FLOOR(created / 60) * 60 as time_bucket"), std::string::npos);
  // MySQL's "/" gives a fraction even for integers, so the sum needs no cast there. In SQLite and
  // PostgreSQL two integers would divide to an integer.
  EXPECT_NE(mysql.find("SUM(cpu) / COALESCE(time_counts.tc, 1) as aCPU"), std::string::npos);
  EXPECT_NE(mysql.find("WHERE id = 1001 AND server_id = ? AND created"), std::string::npos);
  EXPECT_EQ(mysql.find("+server_id"), std::string::npos);
}

TEST(HistorySummarySql, PlaceholdersRunInOrderThroughAveragesDataAndUsageConditions) {
  HistoryQuery q = summary();
  // All seven usage keys at once, so that every kind of condition adds its placeholder.
  q.by_usage = HistoryFilter{{"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops"}, 0.9};
  auto [sql, params] = build_history_query(DbKind::Postgresql, q, std::nullopt);
  // Seven averages, the data sub-select, seven usage conditions.
  ASSERT_EQ(params.size(), 15u) << sql;
  // Each search starts behind the previous hit, so the numbers must appear in ascending order
  // through the text. The parameters are listed in that order, and a swapped pair would bind
  // values to the wrong places.
  size_t at = 0;
  for (int n = 1; n <= 15; ++n) {
    const size_t hit = sql.find("$" + std::to_string(n), at);
    ASSERT_NE(hit, std::string::npos) << n;
    at = hit + 1;
  }
  EXPECT_EQ(sql.find("$16"), std::string::npos);
  // Seven counts divide the averages in the select list and seven more sit in the HAVING
  // conditions. With the one of the data sub-select that makes 15 parameters.
  EXPECT_EQ(count_of(sql, kPeriodCountPg), 14u);
  const std::string having = having_of(sql);
  EXPECT_EQ(count_of(having, kPeriodCountPg), 7u) << having;
  // The data sub-select gets $8 because the seven averages stand before it in the text. Rows with
  // id 0 are left out of the groups, as they serve to count the periods.
  EXPECT_NE(sql.find("FROM tessorim2_history WHERE server_id = $8 AND created >= 100 AND created < 200) AS data "
                     "WHERE id != 0 GROUP BY id"),
            std::string::npos)
      << sql;
  EXPECT_TRUE(ends_with(sql, " ORDER BY aCPU DESC"));
}

TEST(HistorySummarySql, IdFilterWindowAndLimit) {
  struct Case {
    std::optional<std::vector<int64_t>> ids;
    std::string filter;  // expected in the data sub-select, "" for none
  };
  // No list and an empty list are different questions. Without a list every user is wanted, while
  // an empty one must match nobody, which is written as 1=0 because PostgreSQL and MySQL reject
  // "IN ()".
  const Case cases[] = {
      {std::nullopt, ""},
      {std::vector<int64_t>{}, " AND 1=0"},
      {std::vector<int64_t>{5, 7}, " AND id IN (5,7)"},
  };
  for (const auto& c : cases) {
    HistoryQuery q = summary();
    q.ids = c.ids;
    // The window 150 to 180 includes both ends, the query range 100 to 200 excludes its upper end.
    // Raw rows therefore cover 100 to 149 and 181 to 199, hourly rows 150 to 180. Each timestamp
    // belongs to exactly one part; an overlap at 150 or 180 would count rows twice.
    auto sql = build_history_query(DbKind::Sqlite, q, X60Window{150, 180}).first;
    // The raw rows are read on either side of the window, each side its
    // own index range, and the filter goes into every part of the union.
    EXPECT_NE(sql.find("WHERE server_id = ? AND created >= 100 AND created < 150" + c.filter +
                       " UNION ALL SELECT id, cpu, cpu_limit"),
              std::string::npos)
        << sql;
    EXPECT_NE(sql.find("WHERE server_id = ? AND created > 180 AND created < 200" + c.filter +
                       " UNION ALL SELECT id, cpu, cpu_limit"),
              std::string::npos)
        << sql;
    EXPECT_EQ(sql.find("NOT (created"), std::string::npos) << sql;
    EXPECT_NE(sql.find("FROM tessorim2_history_x60 WHERE server_id = ? AND created >= 150 AND created <= 180" +
                       c.filter + ") AS data"),
              std::string::npos)
        << sql;
    // Values are weighted by their time column before they are summed, so an hourly row in the
    // union can count for more than one raw row.
    EXPECT_NE(sql.find("SUM(cpu * time)"), std::string::npos);
    EXPECT_EQ(sql.find("LIMIT"), std::string::npos) << "limit 0 writes no LIMIT";
  }
  HistoryQuery q = summary();
  q.limit = 10;
  auto sql = build_history_query(DbKind::Sqlite, q, std::nullopt).first;
  EXPECT_TRUE(ends_with(sql, " ORDER BY aCPU DESC LIMIT 10")) << sql;
  // Without a window the hourly table must not be touched at all.
  EXPECT_EQ(sql.find("x60"), std::string::npos);
}

TEST(HistorySummarySql, UsageAndFaultClauses) {
  const std::string tc_mysql =
      "(SELECT COALESCE(NULLIF(COUNT(*), 0), 1) FROM tessorim2_history WHERE id = 0 AND server_id = ? AND created >= "
      "100 AND created < 200)";
  // The average as a share of the limit: an average of 45 under a limit of 50 gives 0.9 and
  // passes. A limit of 0 becomes NULL through NULLIF, the comparison is then not true, and a user
  // without a limit is left out instead of causing a division by zero.
  const std::string cpu_usage_mysql = "((SUM(cpu * time) / " + tc_mysql +
                                      ") / NULLIF(CASE WHEN MIN(cpu_limit) > 0 THEN MAX(cpu_limit) ELSE 0 END, 0) >= "
                                      "0.9)";
  const std::string any_or_io =
      "(SUM(cpu_fault) + SUM(mep_fault) + SUM(io_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(nproc_fault) + "
      "SUM(iops_fault) >= 1 OR SUM(io_fault) >= 1)";
  struct Case {
    const char* name;
    std::optional<HistoryFilter> usage, fault;
    std::string having;
  };
  // Keys within one filter are joined by OR, the two filters by AND. Unknown keys are skipped, and
  // a filter with no known key left adds no condition, so it lets every user through. That is the
  // opposite of an empty id list, which matches nobody.
  const Case cases[] = {
      {"unknown usage key skipped", HistoryFilter{{"CPU", "disk"}, 0.9}, std::nullopt, cpu_usage_mysql},
      {"only unknown keys: no HAVING", HistoryFilter{{"disk"}, 0.9}, std::nullopt, ""},
      {"fault keys in any case", std::nullopt, HistoryFilter{{"Any_Faults", "io"}, 1}, any_or_io},
      {"no fault keys: no HAVING", std::nullopt, HistoryFilter{{}, 1}, ""},
      {"both filters", HistoryFilter{{"cpu_avg"}, 0.9}, HistoryFilter{{"ANYF", "iof"}, 1},
       cpu_usage_mysql + " AND " + any_or_io},
      {"whole threshold without fraction", std::nullopt, HistoryFilter{{"mep"}, 90}, "(SUM(mep_fault) >= 90)"},
  };
  for (const auto& c : cases) {
    HistoryQuery q = summary();
    q.by_usage = c.usage;
    q.by_fault = c.fault;
    // Compares the whole clause, so a stray bracket, a changed join word or a condition too many
    // shows up here.
    EXPECT_EQ(having_of(build_history_query(DbKind::Mysql, q, std::nullopt).first), c.having) << c.name;
  }
  // Other backends cast the usage sum.
  HistoryQuery q = summary();
  // The key "pmem" reads the column memphy. The cast keeps the fraction that an integer division
  // would cut off.
  q.by_usage = HistoryFilter{{"pmem"}, 0.5};
  EXPECT_NE(having_of(build_history_query(DbKind::Sqlite, q, std::nullopt).first)
                .find("((CAST(SUM(memphy * time) AS REAL) / (SELECT"),
            std::string::npos);
}

// Filter and order keys are matched against known names and not copied. An unknown filter key
// drops out and an unknown order key falls back to aCPU, while the server id goes into the
// parameters, so none of these texts reaches the statement.
TEST(HistorySummarySql, UserKeysAndServerIdNeverEnterTheText) {
  HistoryQuery q = summary();
  q.server_id = "x' OR '1'='1";
  q.order_by = "aCPU; DROP TABLE tessorim2_history";
  q.by_usage = HistoryFilter{{"cpu) OR (1=1"}, 0.5};
  q.by_fault = HistoryFilter{{"cpu_fault) OR 1=1 --"}, 1};
  auto [sql, params] = build_history_query(DbKind::Sqlite, q, std::nullopt);
  EXPECT_EQ(sql.find("DROP"), std::string::npos);
  EXPECT_EQ(sql.find("1=1"), std::string::npos);
  // Not a single quote may occur, so the statement holds no quoted literal, the server id
  // included.
  EXPECT_EQ(sql.find("'"), std::string::npos);
  EXPECT_EQ(having_of(sql), "");
  EXPECT_TRUE(ends_with(sql, " ORDER BY aCPU DESC"));
  for (const auto& p : params) EXPECT_EQ(p, q.server_id);
}

TEST(HistorySql, NumbersAsTheBuilderWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // Numbers are written in plain decimals without an exponent, and whole values without a
  // fraction. NaN and infinity have no portable SQL literal and become NULL.
  const Case cases[] = {{0.9, "0.9"}, {90, "90"}, {5, "5"}, {0.0000001, "0.0000001"}, {1e17, "100000000000000000"},
                        {-2.5, "-2.5"}, {NAN, "NULL"}, {INFINITY, "NULL"}};
  for (const auto& c : cases) EXPECT_EQ(sql_number(c.value), c.text) << c.text;
  // Written as a subtraction because 9223372036854775808 does not fit into int64_t, and the minus
  // sign would be applied only after the literal is read.
  EXPECT_EQ(sql_int(-9223372036854775807 - 1), "-9223372036854775808");
}

TEST(OrderByAlias, KeysInAnyCaseUnknownOnesGiveAverageCpu) {
  struct Case {
    const char* key;
    const char* alias;
  };
  // A resource name gives its average, the name with "_fault" its fault column, and an alias
  // itself, in any case. "any" is neither, since the fault total is spelled "any_fault" or "anyF",
  // so it gives the default like "disk" and the empty key.
  const Case cases[] = {
      {"vmem_fault", "VMemF"}, {"VMEMF", "VMemF"}, {"vmemf", "VMemF"}, {"disk", "aCPU"},   {"", "aCPU"},
      {"cpu", "aCPU"},         {"mCPU", "mCPU"},   {"Cpu_Fault", "CPUf"}, {"ep", "aEP"},   {"ep_fault", "EPf"},
      {"apmem", "aPMem"},      {"lpmem", "lPMem"}, {"nproc_fault", "NprocF"}, {"io", "aIO"}, {"iof", "IOf"},
      {"miops", "mIOPS"},      {"liops", "lIOPS"}, {"IOPS_FAULT", "IOPSf"}, {"any_fault", "anyF"}, {"ANYF", "anyF"},
      {"any", "aCPU"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_by_alias(c.key), c.alias) << c.key;
}

TEST(DomainHistorySql, OwnerFilterTotalsAndSeries) {
  DomainHistoryQuery q;
  q.owner_uid = 5;
  q.owner_uids = std::vector<int64_t>{10, 20};
  q.domain_id = 7;
  // All three conditions are joined by AND in a fixed order and not weighed against each other:
  // uid 5 is not in the list, so this filter matches no row, yet it is written out in full.
  EXPECT_EQ(owner_filter_sql(q), " AND owner_uid = 5 AND owner_uid IN (10, 20) AND domain_id = 7");
  q = DomainHistoryQuery{};
  q.owner_uids = std::vector<int64_t>{};
  // As in the user summary, an empty list matches nobody, while a query without any owner field
  // adds no text at all.
  EXPECT_EQ(owner_filter_sql(q), " AND 1 = 0");
  EXPECT_EQ(owner_filter_sql(DomainHistoryQuery{}), "");

  q = DomainHistoryQuery{};
  q.server_id = "srv";
  q.from = 100;
  q.to = 200;
  q.owner_uid = 1001;
  // "mep" is the alias mEP in lower case, so the totals are sorted by the maximum and not by the
  // average aEP.
  q.order_by = "mep";
  q.limit = 3;
  auto [totals, tp] = build_domain_totals_query(DbKind::Postgresql, q, X60Window{150, 180});
  // The seven averages come first, then the raw rows on either side of
  // the window and the hourly rows inside it.
  EXPECT_NE(totals.find("FROM tessorim2_history_domain WHERE server_id = $8 AND created >= 100 AND created < 150 "
                        "AND owner_uid = 1001 UNION ALL SELECT"),
            std::string::npos)
      << totals;
  EXPECT_NE(totals.find("FROM tessorim2_history_domain WHERE server_id = $9 AND created > 180 AND created < 200 "
                        "AND owner_uid = 1001 UNION ALL SELECT"),
            std::string::npos)
      << totals;
  EXPECT_NE(totals.find("FROM tessorim2_history_domain_x60 WHERE server_id = $10 AND created >= 150 AND created <= 180 "
                        "AND owner_uid = 1001) AS data GROUP BY owner_uid, domain_id ORDER BY mEP DESC LIMIT 3"),
            std::string::npos)
      << totals;
  EXPECT_EQ(tp.size(), 10u);  // the three data parts and seven averages

  // A step of 0 becomes buckets of 60 seconds for the series.
  q.step = 0;
  auto [series, sp] = build_domain_series_query(DbKind::Sqlite, q);
  EXPECT_NE(series.find("SELECT * FROM (SELECT CAST(created / 60 AS INTEGER) * 60 as time_bucket, owner_uid, "
                        "domain_id, "),
            std::string::npos)
      << series;
  EXPECT_NE(series.find("FROM tessorim2_history_domain WHERE server_id = ? AND created >= 100 AND created < 200 AND "
                        "owner_uid = 1001) AS data"),
            std::string::npos);
  // The limit counts result rows, not buckets: rows are grouped by bucket, owner and domain, so
  // three domains in one bucket already use up a limit of 3.
  EXPECT_TRUE(ends_with(series, "GROUP BY time_bucket, owner_uid, domain_id, time_counts.tc ORDER BY time_bucket DESC "
                                "LIMIT 3) AS capped ORDER BY time_bucket ASC"))
      << series;
  EXPECT_EQ(series.find("x60"), std::string::npos);
  EXPECT_EQ(sp.size(), 2u);
}

// A query with only these fields set asks for raw rows; bucketed and step are set by the tests
// that need them.
VexHistoryQuery vex(int64_t from = 100, int64_t to = 200) {
  VexHistoryQuery q;
  q.server_id = "srv";
  q.uid = 1001;
  q.from = from;
  q.to = to;
  return q;
}

// The exact raw statement for vex() with its default range. It also serves as the expected text
// when a bucketed query has no usable step.
const std::string kRawVex =
    "SELECT ts, uid, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
    "limit_write_on_period_end, cause_of_restrict FROM tessorim2_history_vex WHERE server_id = ? AND ts >= 100 AND "
    "ts < 200 AND uid = 1001 ORDER BY ts ASC LIMIT 100000";

TEST(VexHistorySql, RawStatementWithItsCap) {
  auto q = build_vex_history_query(DbKind::Sqlite, vex());
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->sql, kRawVex);
  EXPECT_EQ(q->params, std::vector<SqlValue>{SqlValue::Text("srv")});

  struct Case {
    uint32_t limit, cap;
    uint64_t offset;
    std::string tail;
  };
  // The smaller of limit and cap wins, and limit 0 means the cap: 250000 under a cap of 100000
  // gives 100000, under 1000000 it stays 250000. OFFSET is written only when it is above 0.
  const Case cases[] = {
      {500, kVexHistoryRowCap, 0, " ORDER BY ts ASC LIMIT 500"},
      {250000, kVexHistoryRowCap, 0, " ORDER BY ts ASC LIMIT 100000"},
      {250000, 1000000, 0, " ORDER BY ts ASC LIMIT 250000"},
      {0, 1000000, 0, " ORDER BY ts ASC LIMIT 1000000"},
      {0, kVexHistoryRowCap, 5, " ORDER BY ts ASC LIMIT 100000 OFFSET 5"},
  };
  for (const auto& c : cases) {
    VexHistoryQuery v = vex();
    v.limit = c.limit;
    auto s = build_vex_history_query(DbKind::Sqlite, v, c.cap, c.offset);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(ends_with(s->sql, c.tail)) << s->sql;
  }
}

TEST(VexHistorySql, UserFilters) {
  struct Case {
    std::optional<int64_t> uid;
    std::optional<std::vector<int64_t>> uids;
    std::string filter;
  };
  // A single uid takes precedence over the list. With neither, the ORDER BY must follow the time
  // range directly.
  const Case cases[] = {
      {1001, std::vector<int64_t>{1, 2}, " AND uid = 1001 ORDER BY"},
      {std::nullopt, std::vector<int64_t>{}, " AND 1=0 ORDER BY"},
      {std::nullopt, std::vector<int64_t>{1001, 1002}, " AND uid IN (1001,1002) ORDER BY"},
      {std::nullopt, std::nullopt, " AND ts < 200 ORDER BY"},
  };
  for (const auto& c : cases) {
    VexHistoryQuery v = vex();
    v.uid = c.uid;
    v.uids = c.uids;
    auto s = build_vex_history_query(DbKind::Mysql, v);
    ASSERT_TRUE(s.ok());
    EXPECT_NE(s->sql.find(c.filter), std::string::npos) << s->sql;
  }
}

TEST(VexHistorySql, BucketsMergeByMinutesRoundedUp) {
  VexHistoryQuery v = vex();
  v.bucketed = true;
  v.step = 300;
  auto pg = build_vex_history_query(DbKind::Postgresql, v);
  ASSERT_TRUE(pg.ok());
  // The sums are divided by the minutes in a bucket, 300 / 60 = 5, while the limits are taken as
  // the maximum and not divided.
  EXPECT_NE(pg->sql.find("SELECT FLOOR(ts / 300) * 300 AS ts, uid, CAST(SUM(sum_cpu) AS DOUBLE PRECISION) / 5 AS "
                         "sum_cpu, CAST(SUM(sum_write) AS DOUBLE PRECISION) / 5 AS sum_write, CAST(SUM(sum_read) AS "
                         "DOUBLE PRECISION) / 5 AS sum_read, "
                         "MAX(limit_cpu_on_period_end) AS limit_cpu_on_period_end"),
            std::string::npos)
      << pg->sql;
  EXPECT_NE(pg->sql.find("WHERE server_id = $1 AND ts >= 100"), std::string::npos);
  // GROUP BY and ORDER BY repeat the whole expression, because a bare "ts" could mean the raw
  // column as well as the bucket of the same name.
  EXPECT_TRUE(ends_with(pg->sql, " AND uid = 1001 GROUP BY FLOOR(ts / 300) * 300, uid ORDER BY FLOOR(ts / 300) * 300 "
                                 "ASC LIMIT 100000"))
      << pg->sql;

  struct Case {
    int64_t step;
    const char* divisor;
  };
  // Minutes are rounded up and are at least 1: 30 and 60 seconds give 1, 61 and 90 give 2.
  // Rounding down would divide 30 seconds by 0.
  for (const auto& c : {Case{90, ") / 2 AS sum_cpu"}, Case{30, ") / 1 AS sum_cpu"}, Case{60, ") / 1 AS sum_cpu"},
                        Case{61, ") / 2 AS sum_cpu"}}) {
    v.step = c.step;
    auto s = build_vex_history_query(DbKind::Mysql, v);
    ASSERT_TRUE(s.ok());
    EXPECT_NE(s->sql.find(std::string("SELECT FLOOR(ts / ") + std::to_string(c.step) + ") * " +
                          std::to_string(c.step) + " AS ts, uid, SUM(sum_cpu" + c.divisor),
              std::string::npos)
        << s->sql;
  }
  // bucketed is still true here, but a step of 0 has no bucket width to divide by, so the raw
  // statement comes out.
  v.step = 0;
  auto raw = build_vex_history_query(DbKind::Sqlite, v);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->sql, kRawVex);
  v.step = 300;
  auto lite = build_vex_history_query(DbKind::Sqlite, v);
  ASSERT_TRUE(lite.ok());
  EXPECT_NE(lite->sql.find("GROUP BY CAST(ts / 300 AS INTEGER) * 300, uid"), std::string::npos);
}

TEST(VexHistorySql, GroupedDividesByTheRangesMinutes) {
  struct Case {
    int64_t from, to;
    const char* divisor;
  };
  // The divisor is the range in minutes, rounded up: 600 seconds give 10 and 601 give 11. An empty
  // or reversed range still gives 1, so the statement neither divides by zero nor turns its sums
  // negative.
  const Case cases[] = {{100, 700, "/ 10 AS"}, {100, 701, "/ 11 AS"}, {100, 100, "/ 1 AS"}, {100, 50, "/ 1 AS"}};
  for (const auto& c : cases) {
    auto s = build_vex_history_grouped_query(DbKind::Sqlite, vex(c.from, c.to));
    ASSERT_TRUE(s.ok());
    EXPECT_NE(s->sql.find(std::string("SELECT uid, CAST(SUM(sum_cpu) AS REAL) ") + c.divisor + " sum_cpu"),
              std::string::npos)
        << s->sql;
    EXPECT_TRUE(ends_with(s->sql, " AND uid = 1001 GROUP BY uid ORDER BY uid ASC LIMIT 100000")) << s->sql;
  }
}

// Keeps the order of the cells and any repeated names, on which the tests of duplicate columns
// rely.
TextRow row_of(std::initializer_list<std::pair<const char*, const char*>> cells) {
  TextRow row;
  for (const auto& [n, v] : cells) row.emplace_back(n, v);
  return row;
}

TEST(DecodeHistoryRow, NamesInAnyCaseUnreadableAsZeroRoundedAndScaled) {
  HistoryQuery q = summary(1000, 2000);
  const TextRow lower = row_of({{"id", "1001"}, {"acpu", "12345.6789"}, {"mcpu", "NULL"}, {"aep", "2.0625"},
                                {"cpuf", "3"}, {"anyf", "1e2"}, {"liops", " 5"}});
  const TextRow upper = row_of({{"ID", "1001"}, {"ACPU", "12345.6789"}, {"MCPU", "NULL"}, {"AEP", "2.0625"},
                                {"CPUF", "3"}, {"ANYF", "1e2"}, {"LIOPS", " 5"}});
  for (const auto& row : {lower, upper}) {
    // With false as the last argument the row belongs to a summary, so its start and end come from
    // the range of the query, 1000 and 2000, and not from a column.
    HistoryRow r = decode_history_row(row, q, false);
    EXPECT_EQ(r.id, 1001);
    EXPECT_EQ(r.time_bucket, 1000);
    EXPECT_EQ(r.time_end, 2000);
    // CPU values are divided by 100 and rounded to three decimals: 12345.6789 becomes 123.456789
    // and then 123.457.
    EXPECT_DOUBLE_EQ(r.aCPU, 123.457);
    EXPECT_EQ(r.mCPU, 0);
    // 2.0625 is exact in binary, so this is a true tie; rounding half to even would give 2.062.
    EXPECT_DOUBLE_EQ(r.aEP, 2.063);  // not divided, rounded half away from zero
    EXPECT_EQ(r.CPUf, 3);
    EXPECT_EQ(r.anyF, 100);
    EXPECT_EQ(r.lIOPS, 0);  // blanks make the text unreadable
    EXPECT_EQ(r.aIOPS, 0);  // absent
    EXPECT_FALSE(r.owner_uid || r.domain_id || r.domain_name);
  }
}

TEST(DecodeHistoryRow, TimeSeriesBucketsLaterDuplicatesAndNegativeHalves) {
  HistoryQuery q = summary();
  q.id = 42;
  q.step = 60;
  const TextRow row = row_of({{"time_bucket", "1699999980"}, {"id", "7"}, {"aIO", "1"}, {"AIO", "-0.0625"},
                              {"lCPU", "-6.25"}});
  HistoryRow r = decode_history_row(row, q, true);
  EXPECT_EQ(r.id, 42);  // the question's id wins over a column
  EXPECT_EQ(r.time_bucket, 1699999980);
  // The bucket plus the step: 1699999980 + 60.
  EXPECT_EQ(r.time_end, 1700000040);
  EXPECT_DOUBLE_EQ(r.aIO, -0.063);  // the later column of the same name
  // -6.25 / 100 is -0.0625, which rounds away from zero to -0.063.
  EXPECT_DOUBLE_EQ(r.lCPU, -0.063);

  // The bucket is already the largest int64_t, so even a step of 1 would overflow.
  q.step = 1;
  HistoryRow end = decode_history_row(row_of({{"time_bucket", "9223372036854775807"}}), q, true);
  EXPECT_EQ(end.time_end, 9223372036854775807) << "saturates instead of overflowing";
}

TEST(RowGetI64, StrictIntegersFirstColumnOfTheName) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // A sign is accepted but needs digits behind it. Blanks, fractions and values outside int64_t
  // give no value instead of a clipped or partly read number, and the smallest int64_t still fits.
  const Case cases[] = {{"+42", 42},        {"-7", -7},         {"", std::nullopt},
                        {"-", std::nullopt}, {"4.0", std::nullopt}, {" 42", std::nullopt},
                        {"NULL", std::nullopt}, {"9223372036854775808", std::nullopt},
                        {"-9223372036854775808", -9223372036854775807 - 1}};
  for (const auto& c : cases) EXPECT_EQ(row_get_i64(row_of({{"V", c.text}}), "v"), c.value) << c.text;
  EXPECT_EQ(row_get_i64(row_of({{"a", "1"}}), "b"), std::nullopt);
  // The first column of a name decides even when it can't be read; the later "5" is not tried.
  // decode_history_row does the reverse and takes the later one.
  EXPECT_EQ(row_get_i64(row_of({{"n", "x"}, {"N", "5"}}), "n"), std::nullopt);
}

TEST(HistoryShow, SafetyCapWarningOnlyForAnUncappedSeriesAtTheCap) {
  struct Case {
    std::optional<int64_t> id;
    uint32_t limit;
    size_t rows;
    bool warned;
  };
  // The warning needs an id, limit 0 and at least 8000000 rows together. One row less means that
  // nothing was cut off, and with a limit of 5000 the caller chose the cut.
  const Case cases[] = {
      {1001, 0, 8000000, true}, {1001, 0, 7999999, false}, {1001, 5000, 8000000, false}, {std::nullopt, 0, 8000000, false},
  };
  for (const auto& c : cases) {
    testing::LogCapture cap;
    HistoryQuery q = summary();
    q.id = c.id;
    q.limit = c.limit;
    warn_if_series_capped(q, c.rows);
    auto records = cap.records();
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u) << c.rows;
    if (!c.warned) continue;
    EXPECT_EQ(records[0].level, LogLevel::Warn);
    EXPECT_EQ(records[0].target, "tessorim_db::queries");
    EXPECT_EQ(records[0].message,
              "history_show: single-user result reached the safety cap of 8000000 rows; oldest buckets dropped "
              "\u2014 narrow the time range or lower keep_history_days");
  }
}

}  // namespace
}  // namespace tessorim
