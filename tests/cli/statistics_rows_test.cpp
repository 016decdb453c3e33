// The row stage and entry builders of kolvarenix-statistics in process:
// the three joins, the uid-range rule, the MySQL selection and order, the
// user-name statements and name lookups, and the figures of an entry.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/statistics/report_entries.hpp"
#include "cli/statistics/report_rows.hpp"

namespace tessorim::statistics {
namespace {

HistoryRow hrow(int64_t id, int64_t bucket = 0) {
  HistoryRow r;
  r.id = id;
  r.time_bucket = bucket;
  r.aCPU = static_cast<double>(id);
  return r;
}

VexHistoryRow vrow(int64_t uid, int64_t ts, double cpu = 0) {
  VexHistoryRow r;
  r.uid = uid;
  r.ts = ts;
  r.sum_cpu = cpu;
  return r;
}

struct Joined {
  int64_t key;
  bool history;
  double vex_cpu;  // -1 without a vexator row
  bool operator==(const Joined&) const = default;
};

std::vector<Joined> shape(const std::vector<ReportRow>& rows) {
  std::vector<Joined> out;
  for (const auto& r : rows) out.push_back({r.key, r.history_row.has_value(), r.vex_row ? r.vex_row->sum_cpu : -1});
  return out;
}

TEST(ReportRows, JoinsKeepEachKeyOnceInTheLeadingSidesOrder) {
  const std::vector<HistoryRow> history = {hrow(3), hrow(1), hrow(3)};
  const std::vector<VexHistoryRow> vex = {vrow(1, 0, 1.0), vrow(2, 0, 2.0), vrow(1, 60, 3.0), vrow(2, 60, 4.0)};
  // History first: an account with history keeps the later vexator row,
  // one without keeps the earlier.
  EXPECT_EQ(shape(join_report_rows(history, vex, false, false)),
            (std::vector<Joined>{{3, true, -1}, {1, true, 3.0}, {2, false, 2.0}}));
  // Vexator first: every account keeps the earlier vexator row.
  EXPECT_EQ(shape(join_report_rows(history, vex, false, true)),
            (std::vector<Joined>{{1, true, 1.0}, {2, false, 2.0}, {3, true, -1}}));
  // A series merges by bucket start; a bucket with vexator data only is
  // placed in time order.
  EXPECT_EQ(shape(join_report_rows({hrow(1, 0), hrow(1, 120)}, {vrow(1, 60, 5.0), vrow(1, 120, 6.0)}, true, false)),
            (std::vector<Joined>{{0, true, -1}, {60, false, 5.0}, {120, true, 6.0}}));
}

TEST(ReportRows, RestrictionMatchesTheTwoSides) {
  std::vector<HistoryRow> history = {hrow(1), hrow(2), hrow(3)};
  std::vector<VexHistoryRow> vex = {vrow(2, 0), vrow(4, 0)};
  restrict_report_rows(history, vex, true, true, false);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, 2);
  ASSERT_EQ(vex.size(), 1u);
  EXPECT_EQ(vex[0].uid, 2);
  std::vector<HistoryRow> h2 = {hrow(1)};
  std::vector<VexHistoryRow> v2;
  restrict_report_rows(h2, v2, true, true, true);  // a series keeps both
  EXPECT_EQ(h2.size(), 1u);
}

TEST(ReportRows, UidRangeRule) {
  std::vector<ReportRow> rows;
  for (int64_t key : std::vector<int64_t>{499, 500, 60000, 60001, 1000000500, 4294967295LL}) rows.push_back({std::nullopt, hrow(key), key});
  auto keys = [](const std::vector<const ReportRow*>& kept) {
    std::vector<int64_t> out;
    for (const auto* r : kept) out.push_back(r->key);
    return out;
  };
  EXPECT_EQ(keys(filter_account_uids(rows, 1000000000, true, 500, 60000)),
            (std::vector<int64_t>{500, 60000, 1000000500, 4294967295LL}));
  EXPECT_EQ(keys(filter_account_uids(rows, 1000000000, false, 500, 60000)).size(), rows.size());
}

TEST(ReportRows, MysqlSelectionAndOrder) {
  auto with_limit = [](int64_t uid, double cpu, int64_t limit) {
    VexHistoryRow r = vrow(uid, 0, cpu);
    r.limit_cpu_on_period_end = limit;
    r.sum_read = cpu;
    r.limit_read_on_period_end = limit;
    return r;
  };
  std::vector<VexHistoryRow> rows = {with_limit(1, 1, 10), with_limit(2, 9, 10), with_limit(3, 5, 0),
                                     with_limit(4, 5, 10), with_limit(5, 5, -3)};
  order_vex_rows(rows, false);
  std::vector<int64_t> order;
  for (const auto& r : rows) order.push_back(r.uid);
  EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 4, 5, 1}));  // ties keep their order
  select_vex_rows_by_share(rows, true, 0.5);
  order.clear();
  for (const auto& r : rows) order.push_back(r.uid);
  EXPECT_EQ(order, (std::vector<int64_t>{2, 4}));
}

TEST(ReportRows, UserNameStatementsTakeAtMost250Uids) {
  std::vector<int64_t> uids;
  for (int64_t u = 1; u <= 600; ++u) uids.push_back(u == 1 ? -1 : u);
  const auto statements = user_name_statements(DbKind::Postgresql, uids);
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].rfind("SELECT uid, encode(convert_to(user_name, 'UTF8'), 'hex') AS user_name FROM "
                                 "tessorim2_user WHERE server_id = $1 AND uid IN (-1,2,3,",
                                 0),
            0u);
  EXPECT_NE(statements[2].find("IN (501,"), std::string::npos);
  EXPECT_NE(statements[2].find(",600) ORDER BY uid ASC, user_name ASC"), std::string::npos);
  EXPECT_EQ(user_name_statements(DbKind::Mysql, {7})[0],
            "SELECT uid, HEX(user_name) AS user_name FROM tessorim2_user WHERE server_id = ? AND uid IN (7) ORDER BY "
            "uid ASC, user_name ASC");
  EXPECT_TRUE(user_name_statements(DbKind::Sqlite, {}).empty());
}

// Lookups spread over threads still give every uid its own answer, asked
// once however often the uid is listed, with any number of workers.
TEST(ReportRows, SystemNamesOfManyUidsAskEachUidOnce) {
  std::vector<uint32_t> uids;
  for (uint32_t u = 1000; u < 3000; ++u) uids.push_back(u);
  uids.push_back(1500);
  uids.push_back(2999);
  for (size_t workers : {size_t{0}, size_t{1}, size_t{4}, size_t{5000}}) {
    std::mutex mu;
    std::map<uint32_t, int> asked;
    const SystemName lookup = [&](uint32_t uid) -> std::optional<std::string> {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++asked[uid];
      }
      if (uid % 3 == 0) return std::nullopt;
      return "u" + std::to_string(uid);
    };
    const auto got = system_names_of(uids, lookup, workers);
    ASSERT_EQ(got.size(), 2000u) << workers;
    ASSERT_EQ(asked.size(), 2000u) << workers;
    for (uint32_t u = 1000; u < 3000; ++u) {
      EXPECT_EQ(asked[u], 1) << u << " with " << workers;
      const std::optional<std::string> want =
          u % 3 == 0 ? std::nullopt : std::optional<std::string>("u" + std::to_string(u));
      EXPECT_EQ(got.at(u), want) << u << " with " << workers;
    }
  }
  EXPECT_TRUE(system_names_of({}, [](uint32_t) { return std::optional<std::string>("x"); }, 4).empty());
}

TEST(ReportRows, AccountNamesPreferTheSystemDatabaseOnTheOwnServer) {
  const NameMap names = {{500, "table500"}, {1001, "table1001"}, {4294967295LL, "top"}};
  int asked = 0;
  const SystemName system = [&](uint32_t uid) -> std::optional<std::string> {
    ++asked;
    if (uid == 1001) return std::string("sys1001");
    return std::nullopt;
  };
  struct Case {
    int64_t id;
    std::string report_server;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {1001, "web1", "sys1001"},
      {1001, "other", "table1001"},
      {1000000500, "web1", "table500"},  // a reseller container is named after its uid
      {4294967295LL, "web1", "top"},     // looked up as itself
      {1002, "web1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup_account_name(c.id, false, c.report_server, "web1", names, system), c.name) << c.id;
  asked = 0;
  (void)lookup_account_name(1001, false, "other", "web1", names, system);
  EXPECT_EQ(asked, 0);
}

TEST(ReportEntries, MysqlFiguresRoundAndFillTheirMembers) {
  struct Case {
    double cpu;
    double read, write;
    std::string usage;
  };
  const Case cases[] = {
      {12.25, 1.5, 0.5, R"({"cpu":{"mysql":12.3,"zel":0.0},"io":{"mysql":2097152,"zel":0.0}})"},
      {0.05, 0, 0, R"({"cpu":{"mysql":0.1,"zel":0.0},"io":{"mysql":0,"zel":0.0}})"},
      {2.449999, 0, 1e300, R"({"cpu":{"mysql":2.4,"zel":0.0},"io":{"mysql":9223372036854775807,"zel":0.0}})"},
  };
  const std::vector<std::string> mysql_only = {"mysql"};
  EntryContext ctx;
  ctx.columns = &mysql_only;
  ctx.mysql = true;
  for (const Case& c : cases) {
    VexHistoryRow v = vrow(1001, 0, c.cpu);
    v.sum_read = c.read;
    v.sum_write = c.write;
    const auto entry = account_entry_json({v, std::nullopt, 1001}, ctx, nullptr, false, std::nullopt, "alice");
    EXPECT_EQ(entry["usage"].dump(), c.usage) << c.cpu;
    EXPECT_FALSE(entry.contains("faults"));
    EXPECT_EQ(entry["username"], "alice");
  }
  // Limits from the helper when the account has no vexator rows; an
  // unknown column gets zeros.
  const std::vector<std::string> columns = {"cpu", "bogus", "mysql"};
  ctx.columns = &columns;
  HistoryRow h = hrow(1001);
  h.aCPU = 25.5;
  h.lPMem = 2;
  const auto entry =
      account_entry_json({std::nullopt, h, 1001}, ctx, nullptr, false, VexLimitPair{150.0, 2048.0}, std::nullopt);
  EXPECT_EQ(entry["usage"].dump(), R"({"bogus":{"zel":0.0},"cpu":{"mysql":0.0,"zel":25.5},"io":{"mysql":0}})");
  EXPECT_EQ(entry["limits"].dump(), R"({"bogus":{"zel":0.0},"cpu":{"mysql":150,"zel":0.0},"io":{"mysql":2048}})");
  EXPECT_EQ(entry["faults"].dump(), R"({"bogus":{"zel":0},"cpu":{"zel":0}})");
  EXPECT_EQ(entry["username"], "N/A");
}

TEST(ReportEntries, ResellerAndSeriesEntries) {
  const std::vector<std::string> columns = {"cpu"};
  EntryContext ctx;
  ctx.columns = &columns;
  const ReportRow row{std::nullopt, hrow(1000001500), 1000001500};
  UserInfo info;
  info.uid = 1500;
  EXPECT_EQ(account_entry_json(row, ctx, nullptr, true, std::nullopt, "sysname")["name"], "N/A");
  EXPECT_EQ(account_entry_json(row, ctx, &info, true, std::nullopt, "sysname")["name"], "sysname");
  info.username = "r1";
  EXPECT_EQ(account_entry_json(row, ctx, &info, true, std::nullopt, "sysname")["name"], "r1");
  ctx.series = true;
  ctx.step = 300;
  const auto bucket = account_entry_json({std::nullopt, hrow(1001, 600), 600}, ctx, nullptr, false, std::nullopt, "x");
  EXPECT_EQ(bucket["from"], 600);
  EXPECT_EQ(bucket["to"], 900);
  EXPECT_FALSE(bucket.contains("id"));
}

}  // namespace
}  // namespace tessorim::statistics
