// The row stage and entry builders of kolvarenix-statistics in process:
// the three joins, the uid-range rule, the MySQL selection and order, the
// user-name statements and name lookups, and the figures of an entry.
#include <sched.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/statistics/report_entries.hpp"
#include "cli/statistics/report_rows.hpp"
#include "core/json/json_writer.hpp"

namespace tessorim::statistics {
namespace {

// An entry's text, parsed.
nlohmann::json entry_of(const ReportRow& row, const EntryContext& ctx, const UserInfo* info, bool reseller,
                        const std::optional<VexLimitPair>& limits, const ResolvedName& name) {
  // This parse throws on malformed text, so a broken entry fails the test that built it.
  return nlohmann::json::parse(account_entry_text(row, ctx, info, reseller, limits, name));
}

// An account row is keyed by id; in a series the rows share the id and are told apart by the
// bucket start.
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

// Reduces a joined row to what the join decides: its key, whether history was found and which
// vexator row was kept. The cpu figures in these tests are small whole numbers, so exact
// comparison is sound and -1 cannot be mistaken for one.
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
  // Accounts 1 and 2 each have an earlier and a later vexator row with different cpu figures, so
  // the figure in the result tells which was kept. Account 3 appears twice in history and must
  // come out once.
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
  // With both restrictions on, an account stays if both sides have it: 2 does, while 1 and 3 lack
  // a vexator row and 4 lacks history.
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
  // The keys sit on and just outside the bounds of 500 and 60000, followed by two above the
  // container base of 1000000000.
  for (int64_t key : std::vector<int64_t>{499, 500, 60000, 60001, 1000000500, 4294967295LL}) rows.push_back({std::nullopt, hrow(key), key});
  // The filter returns pointers into rows, so rows has to outlive the result and must not grow in
  // between.
  auto keys = [](const std::vector<const ReportRow*>& kept) {
    std::vector<int64_t> out;
    for (const auto* r : kept) out.push_back(r->key);
    return out;
  };
  // Both bounds are inclusive, and ids above the container base are kept although they exceed the
  // upper one.
  EXPECT_EQ(keys(filter_account_uids(rows, 1000000000, true, 500, 60000)),
            (std::vector<int64_t>{500, 60000, 1000000500, 4294967295LL}));
  // With the rule switched off all six rows pass.
  EXPECT_EQ(keys(filter_account_uids(rows, 1000000000, false, 500, 60000)).size(), rows.size());
}

TEST(ReportRows, MysqlSelectionAndOrder) {
  // The cpu and read figures get the same number and the same limit.
  auto with_limit = [](int64_t uid, double cpu, int64_t limit) {
    VexHistoryRow r = vrow(uid, 0, cpu);
    r.limit_cpu_on_period_end = limit;
    r.sum_read = cpu;
    r.limit_read_on_period_end = limit;
    return r;
  };
  // Accounts 3, 4 and 5 tie at 5. Of these just 4 has a positive limit; zero and negative limits
  // give no share to compare.
  std::vector<VexHistoryRow> rows = {with_limit(1, 1, 10), with_limit(2, 9, 10), with_limit(3, 5, 0),
                                     with_limit(4, 5, 10), with_limit(5, 5, -3)};
  order_vex_rows(rows, false);
  std::vector<int64_t> order;
  for (const auto& r : rows) order.push_back(r.uid);
  EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 4, 5, 1}));  // ties keep their order
  // Account 2 uses 0.9 of its limit, 4 exactly 0.5 and 1 just 0.1, so the bound is inclusive. The
  // order from the sort survives the selection.
  select_vex_rows_by_share(rows, true, 0.5);
  order.clear();
  for (const auto& r : rows) order.push_back(r.uid);
  EXPECT_EQ(order, (std::vector<int64_t>{2, 4}));
}

TEST(ReportRows, UserNameStatementsTakeAtMost250Uids) {
  std::vector<int64_t> uids;
  // The first uid is -1 in place of 1 to show that a negative one is written into the list
  // unchanged.
  for (int64_t u = 1; u <= 600; ++u) uids.push_back(u == 1 ? -1 : u);
  const auto statements = user_name_statements(DbKind::Postgresql, uids);
  ASSERT_EQ(statements.size(), 3u);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix check.
  // Names are fetched as hex text, which lets bytes that are not UTF-8 reach the report intact.
  EXPECT_EQ(statements[0].rfind("SELECT uid, encode(convert_to(user_name, 'UTF8'), 'hex') AS user_name FROM "
                                 "tessorim2_user WHERE server_id = $1 AND uid IN (-1,2,3,",
                                 0),
            0u);
  // 600 uids split into 250, 250 and 100, so the third list begins at 501. Sorting by name within
  // a uid gives a fixed first name when several are stored.
  EXPECT_NE(statements[2].find("IN (501,"), std::string::npos);
  EXPECT_NE(statements[2].find(",600) ORDER BY uid ASC, user_name ASC"), std::string::npos);
  EXPECT_EQ(user_name_statements(DbKind::Mysql, {7})[0],
            "SELECT uid, HEX(user_name) AS user_name FROM tessorim2_user WHERE server_id = ? AND uid IN (7) ORDER BY "
            "uid ASC, user_name ASC");
  // No uids means no statement, as an empty IN list is a syntax error on MySQL and PostgreSQL.
  EXPECT_TRUE(user_name_statements(DbKind::Sqlite, {}).empty());
}

// Lookups spread over threads still give every uid its own answer, asked
// once however often the uid is listed, with any number of workers.
TEST(ReportRows, SystemNamesOfManyUidsAskEachUidOnce) {
  // 2000 different uids, with two of them listed a second time.
  std::vector<uint32_t> uids;
  for (uint32_t u = 1000; u < 3000; ++u) uids.push_back(u);
  uids.push_back(1500);
  uids.push_back(2999);
  // No worker at all and more workers than uids are covered beside the ordinary counts.
  for (size_t workers : {size_t{0}, size_t{1}, size_t{4}, size_t{5000}}) {
    // The lookup may run on several threads at once, so the shared counter map needs the lock.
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
    // A uid without a system user still has an entry, holding no value, so the size is that of the
    // distinct uids and not of the names found.
    ASSERT_EQ(got.size(), 2000u) << workers;
    ASSERT_EQ(asked.size(), 2000u) << workers;
    for (uint32_t u = 1000; u < 3000; ++u) {
      EXPECT_EQ(asked[u], 1) << u << " with " << workers;
      // The second branch names its type because a null option and a string have no common type
      // for the conditional.
      const std::optional<std::string> want =
          u % 3 == 0 ? std::nullopt : std::optional<std::string>("u" + std::to_string(u));
      EXPECT_EQ(got.at(u), want) << u << " with " << workers;
    }
  }
  EXPECT_TRUE(system_names_of({}, [](uint32_t) { return std::optional<std::string>("x"); }, 4).empty());
}

// Lookup threads take the CPUs the threads beside them leave, one at
// least and eight at most; the process's own CPUs are counted, so a report
// held to fewer CPUs than the machine has starts fewer.
TEST(ReportRows, SystemNameWorkersLeaveTheBusyThreadsTheirCpus) {
  struct Case {
    // The result is cpus minus busy, held between 1 and 8: 12 and 5 give 7, 15 and 5 give 10 and
    // so 8. With 4 and 5 the unsigned difference would wrap to a huge number, so that case shows
    // it is treated as nothing left.
    size_t cpus, busy, want;
  } cases[] = {{15, 0, 8}, {15, 5, 8}, {12, 5, 7}, {6, 5, 1}, {6, 0, 6}, {4, 5, 1}, {1, 0, 1}, {0, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(system_name_workers_on(c.cpus, c.busy), c.want) << c.cpus << " " << c.busy;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask of the calling thread holds the CPUs it may run on, which can be fewer than
  // the machine has.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(system_name_workers(), system_name_workers_on(static_cast<size_t>(CPU_COUNT(&set)), 0));
  EXPECT_EQ(system_name_workers(3), system_name_workers_on(static_cast<size_t>(CPU_COUNT(&set)), 3));
}

// The names a scan listed stand, a listed uid without a usable name among
// them; only the uids the scan missed are looked up, each once, whether
// many at once or one by one.
TEST(ReportRows, ListedSystemNamesStandAndOnlyMissedUidsAreLookedUp) {
  std::mutex mu;
  std::map<uint32_t, int> asked;
  const SystemName lookup = [&](uint32_t uid) -> std::optional<std::string> {
    std::lock_guard<std::mutex> lock(mu);
    ++asked[uid];
    return "direct" + std::to_string(uid);
  };
  std::unordered_map<uint32_t, std::optional<std::string>> listed;
  std::vector<uint32_t> uids;
  for (uint32_t u = 1000; u < 2000; ++u) {
    uids.push_back(u);
    // Multiples of 4 are listed with a name, the other even uids as listed without one, and odd
    // uids are what the scan missed.
    if (u % 2 == 0) listed.emplace(u, u % 4 == 0 ? std::optional<std::string>("listed" + std::to_string(u)) : std::nullopt);
  }
  uids.push_back(1001);
  SystemNames names(lookup);
  (void)names(1000);  // asked before the scan came in: keeps its answer
  // The scan's list has to be handed over before the prefetch, which uses it to tell which uids
  // still need a lookup.
  names.take_listed(listed);
  names.prefetch(uids);
  // 500 odd uids plus 1000, asked before the list came in; the repeated 1001 adds nothing.
  EXPECT_EQ(asked.size(), 501u);
  for (uint32_t u = 1000; u < 2000; ++u) {
    // 1000 is a multiple of 4 and listed, so it is tested for first: its earlier direct answer
    // stands over the listed one.
    const std::optional<std::string> want = u == 1000   ? "direct1000"
                                            : u % 4 == 0 ? "listed" + std::to_string(u)
                                            : u % 2 == 0 ? std::optional<std::string>()
                                                         : "direct" + std::to_string(u);
    EXPECT_EQ(names(u), want) << u;
    // Counted after the name was read, so a lookup caused by naming an already answered uid would
    // show. Asking with contains keeps the map from gaining entries.
    const int times = asked.contains(u) ? asked.at(u) : 0;
    EXPECT_EQ(times, u == 1000 || u % 2 == 1 ? 1 : 0) << u;
  }
  // Too few missed uids to start threads: each is asked when named.
  SystemNames few(lookup);
  few.take_listed({{7, "seven"}});
  few.prefetch({7, 8});
  // The prefetch left 8 alone; the lookup comes with the call on the next line.
  EXPECT_EQ(asked.count(8), 0u);
  EXPECT_EQ(few(8), "direct8");
  EXPECT_EQ(few(7), "seven");
  EXPECT_EQ(asked.count(7), 0u);
}

TEST(ReportRows, AccountNamesPreferTheSystemDatabaseOnTheOwnServer) {
  const NameMap names = {{500, "table500"}, {1001, "table1001"}, {4294967295LL, "top"}};
  // Counts the calls so that the end of the test can show the system database was not consulted.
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
  // For 1000000500 the uid is 500, which the system does not know, so the table's name is used.
  // 4294967295 also lies above the container base, but taking the base off it would look for a uid
  // that has no name here.
  const Case cases[] = {
      {1001, "web1", "sys1001"},
      {1001, "other", "table1001"},
      {1000000500, "web1", "table500"},  // a reseller container is named after its uid
      {4294967295LL, "web1", "top"},     // looked up as itself
      {1002, "web1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup_account_name(c.id, false, c.report_server, "web1", names, system), c.name) << c.id;
  // The system database describes the machine the report runs on, so for another server it is not
  // even asked.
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
  // 12.25 rounds up to 12.3, while 2.449999 gives 2.4: rounding happens once, not first to 2.45
  // and then to 2.5. The byte count of 1e300 MiB is far outside 64 bits and is held at the largest
  // signed value.
  const Case cases[] = {
      {12.25, 1.5, 0.5, R"({"cpu":{"mysql":12.3,"zel":0.0},"io":{"mysql":2097152,"zel":0.0}})"},
      {0.05, 0, 0, R"({"cpu":{"mysql":0.1,"zel":0.0},"io":{"mysql":0,"zel":0.0}})"},
      {2.449999, 0, 1e300, R"({"cpu":{"mysql":2.4,"zel":0.0},"io":{"mysql":9223372036854775807,"zel":0.0}})"},
  };
  const std::vector<std::string> mysql_only = {"mysql"};
  EntryContext ctx;
  // The context keeps a pointer to the column list, so the list has to outlive it.
  ctx.columns = &mysql_only;
  ctx.mysql = true;
  for (const Case& c : cases) {
    VexHistoryRow v = vrow(1001, 0, c.cpu);
    v.sum_read = c.read;
    v.sum_write = c.write;
    const auto entry = entry_of({v, std::nullopt, 1001}, ctx, nullptr, false, std::nullopt, "alice");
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
  // Set to show that a figure whose column was not asked for stays out: no pmem appears below.
  h.lPMem = 2;
  const auto entry =
      entry_of({std::nullopt, h, 1001}, ctx, nullptr, false, VexLimitPair{150.0, 2048.0}, std::nullopt);
  // Without a vexator row the MySQL usage is zero but still printed; the limits on the next line
  // come from the helper's pair, 150 and 2048.
  EXPECT_EQ(entry["usage"].dump(), R"({"bogus":{"zel":0.0},"cpu":{"mysql":0.0,"zel":25.5},"io":{"mysql":0}})");
  EXPECT_EQ(entry["limits"].dump(), R"({"bogus":{"zel":0.0},"cpu":{"mysql":150,"zel":0.0},"io":{"mysql":2048}})");
  EXPECT_EQ(entry["faults"].dump(), R"({"bogus":{"zel":0},"cpu":{"zel":0}})");
  EXPECT_EQ(entry["username"], "N/A");
}

// Entries are written as the document's JSON writer writes a value:
// members in byte order of their names, each once, floats with a
// fraction, a non-finite figure as 0, texts escaped; the per-domain
// entries nest under "domains" between "domain" and "faults".
TEST(ReportEntries, TextsAreInTheWritersOwnForm) {
  const std::vector<std::string> all = {"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops", "mysql"};
  // Holds a repeated word, an unknown one and a capitalised one, which sorts before the lower-case
  // names in byte order.
  const std::vector<std::string> odd = {"iops", "bogus", "cpu", "iops", "Zed"};
  const std::vector<std::string> mysql_only = {"mysql"};
  const std::vector<std::string> io_mysql = {"io", "mysql"};
  HistoryRow h = hrow(1001);
  h.aCPU = 12.5;
  h.lCPU = 100;
  h.CPUf = 3;
  h.aPMem = 1e300;  // pages: the bytes overflow to infinity
  // Not a number and infinity have no form in JSON, so both have to become a number before they
  // are written.
  h.aIO = std::nan("");
  h.IOf = 1e30;
  h.domain_id = 7;
  h.domain_name = "a\"b\n.example";
  VexHistoryRow v = vrow(1001, 0, 2.25);
  v.sum_read = 1;
  v.limit_cpu_on_period_end = 40;
  UserIndex index;
  UserInfo info;
  info.uid = 1001;
  info.username = "al\u00e9x\t";
  info.domain = "x.example";
  // Built before the cases because these hold pointers to the list. The second text has no columns
  // to show and covers a nested entry with empty figures.
  const std::vector<std::string> domains = {domain_entry_text(h, all), domain_entry_text(h, mysql_only)};
  struct Case {
    const char* what;
    ReportRow row;
    const std::vector<std::string>* columns;
    bool mysql, series, reseller;
    const UserInfo* info;
    const std::vector<std::string>* domains;
  } cases[] = {
      {"all columns, vexator row", {v, h, 1001}, &all, true, false, false, &info, &domains},
      {"no vexator row", {std::nullopt, h, 1001}, &all, true, false, false, nullptr, nullptr},
      {"mysql only", {v, std::nullopt, 1001}, &mysql_only, true, false, false, nullptr, nullptr},
      {"io and mysql", {std::nullopt, h, 1001}, &io_mysql, true, false, false, nullptr, &domains},
      {"odd and repeated words", {std::nullopt, h, 1001}, &odd, false, false, false, &info, nullptr},
      {"no history row", {v, std::nullopt, 1001}, &odd, true, false, false, nullptr, nullptr},
      {"reseller", {std::nullopt, h, 1000001001}, &all, true, false, true, &info, nullptr},
      {"series", {v, h, 600}, &all, true, true, false, nullptr, &domains},
      {"series, mysql only", {v, std::nullopt, 600}, &mysql_only, true, true, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EntryContext ctx;
    ctx.columns = c.columns;
    ctx.mysql = c.mysql;
    ctx.series = c.series;
    ctx.step = 60;
    ctx.index = &index;
    const std::string text =
        account_entry_text(c.row, ctx, c.info, c.reseller, VexLimitPair{1.5, 2.0}, std::string("s\u00fcs"), c.domains);
    // Parsed without exceptions so that a failure can print the case and its text.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.what << ": " << text;
    // The parsed object holds its members sorted and without duplicates, so writing it again gives
    // the same text only if the builder had them in that order, each once, with numbers and
    // escapes in the same form.
    EXPECT_EQ(json_dump(parsed), text) << c.what;
    EXPECT_EQ(parsed.contains("domains"), c.domains != nullptr) << c.what;
  }
  for (const auto* columns : {&all, &odd, &mysql_only}) {
    const std::string text = domain_entry_text(h, *columns);
    EXPECT_EQ(json_dump(nlohmann::json::parse(text)), text) << text;
  }
  // Domains have no MySQL figures, so the groups are empty here but still present.
  EXPECT_EQ(domain_entry_text(h, mysql_only),
            R"({"faults":{},"id":7,"limits":{},"name":"a\"b\n.example","usage":{}})");
}

TEST(ReportEntries, ResellerAndSeriesEntries) {
  const std::vector<std::string> columns = {"cpu"};
  EntryContext ctx;
  ctx.columns = &columns;
  const ReportRow row{std::nullopt, hrow(1000001500), 1000001500};
  UserInfo info;
  info.uid = 1500;
  // Without a panel record the name is "N/A" even though a system name was passed in; the next two
  // checks show the record being required, and its own username being preferred over the system's.
  EXPECT_EQ(entry_of(row, ctx, nullptr, true, std::nullopt, "sysname")["name"], "N/A");
  EXPECT_EQ(entry_of(row, ctx, &info, true, std::nullopt, "sysname")["name"], "sysname");
  info.username = "r1";
  EXPECT_EQ(entry_of(row, ctx, &info, true, std::nullopt, "sysname")["name"], "r1");
  ctx.series = true;
  ctx.step = 300;
  // The row's key is the bucket start, 600, and adding the step of 300 gives the end. A bucket
  // carries its range in place of an id.
  const auto bucket = entry_of({std::nullopt, hrow(1001, 600), 600}, ctx, nullptr, false, std::nullopt, "x");
  EXPECT_EQ(bucket["from"], 600);
  EXPECT_EQ(bucket["to"], 900);
  EXPECT_FALSE(bucket.contains("id"));
}

}  // namespace
}  // namespace tessorim::statistics
