// kolvarenix-statistics reports over fixture history on a simulated root:
// the account and reseller entries, the MySQL figures, selection and
// ordering by them, the limit, the time series, --domain and the nested
// per-domain figures, and user names from tessorim2_user.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/engine/statements.hpp"
#include "tests/cli/statistics_program_fixture.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/fixture_users.hpp"

namespace tessorim {
namespace {

using nlohmann::json;
using testing::HistoryFixture;
using testing::VexInsertRow;
using testing::write_file;
using Args = std::vector<std::string>;

// 2024-05-01 10:00 UTC.
constexpr int64_t kT0 = 1714557600;

// History row for one account at one minute, with fixed limits so that tests vary the cpu and
// memory figures alone. memphy and lmemphy are counted in 4096-byte pages: 25 here comes out of
// the report as 102400 bytes of pmem, and the limit of 1000 as 4096000.
HistoryInsertRow usage_row(int64_t id, int64_t created, int64_t cpu, int64_t memphy = 0) {
  HistoryInsertRow r;
  r.server_id = "web1";
  r.id = id;
  r.created = created;
  r.cpu = cpu;
  r.cpu_limit = 10000;
  r.memphy = memphy;
  r.lmemphy = 1000;
  r.mep = 1;
  r.mep_limit = 20;
  return r;
}

// Vexator row for one account at one minute. The read and write limits of 1 MiB each are printed
// as one io limit of 2097152 bytes. The default cpu_limit of 0 means no limit, so an account left
// at it has no share to compare and drops out of --by-usage mysql_cpu.
VexInsertRow vex_row(int64_t uid, int64_t ts, double cpu, double read = 0, double write = 0, int64_t cpu_limit = 0) {
  VexInsertRow r;
  r.server_id = "web1";
  r.ts = ts;
  r.uid = uid;
  r.sum_cpu = cpu;
  r.sum_read = read;
  r.sum_write = write;
  r.limit_cpu = cpu_limit;
  r.limit_read = 1;
  r.limit_write = 1;
  return r;
}

class StatisticsReport : public testing::StatisticsProgram {
 protected:
  // A fatal failure or a skip in the base ends just the base's own SetUp, so it is checked for
  // here before going on. The time zone is set because the --from and --to arguments are
  // wall-clock times, and kT0 is 10:00 in UTC alone.
  void SetUp() override {
    testing::StatisticsProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ::setenv("TZ", "UTC", 1);
  }
  // Tests that want MySQL figures call this before their first report; the element in the file can
  // stay empty.
  void vexator_installed() { write_file(root_ / "etc/container/mysql-vexator.xml", "<vexator/>\n"); }
  // Stores a canned reply for one cpapi subcommand under the simulated root. The file is named
  // after the subcommand, so a second call with the same name replaces the first reply.
  void cpapi(const std::string& sub, const std::string& reply) {
    write_file(root_ / "var/lib/fakehelpers/cpapi" / (sub + ".json"), reply);
  }
  // Adds stored names to the SQLite database under the simulated root, so callers run
  // write_history first. One uid may be given several names. A failed assertion leaves this helper
  // but not the calling test, which goes on to its own checks.
  void user_names(const std::vector<std::tuple<std::string, int64_t, std::string>>& rows) {
    auto pool = connect_pool_url(DbKind::Sqlite, (root_ / "var/zel/tessorim2.db").string());
    ASSERT_TRUE(pool.ok());
    for (const auto& [server, uid, name] : rows) {
      auto done = execute_batch(pool.value(), {BoundQuery{"INSERT INTO tessorim2_user (server_id, uid, user_name) VALUES (?, ?, ?)",
                                                          {SqlValue::Text(server), SqlValue::Int(uid), SqlValue::Text(name)}}});
      ASSERT_TRUE(done.ok()) << done.error().display();
    }
    pool.value().close();
  }
  // The document of a run, parsed; the raw text on a parse failure.
  json report(std::vector<std::string> args) {
    // -j goes in front, so a test passes just the options it is about. Exit code 0 is expected
    // even when the request cannot be met, as with an unknown domain: the reason is then in the
    // document's "result".
    args.insert(args.begin(), "-j");
    testing::ProgramRun r = tool(args);
    EXPECT_EQ(r.exit_code, 0);
    // Without exceptions a parse failure gives a discarded value, which lets the next check print
    // the raw text. Empty output is caught there too.
    auto doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    // The first newline has to be the last character, so the document is a single line with one
    // line end.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    return doc;
  }
  // Ids in printed order, so comparing them checks the ordering of the report as well as its
  // selection.
  static std::vector<int64_t> ids(const json& list) {
    std::vector<int64_t> out;
    for (const auto& e : list) out.push_back(e.at("id").get<int64_t>());
    return out;
  }
  // A parsed object iterates in sorted key order, so this tells which members an entry has and not
  // how they were placed in the text.
  static std::vector<std::string> keys(const json& entry) {
    std::vector<std::string> out;
    for (const auto& [k, v] : entry.items()) out.push_back(k);
    return out;
  }
  // One minute of range: [10:00, 10:01).
  const std::vector<std::string> one_minute{"--from", "2024-05-01", "10:00", "--to", "2024-05-01", "10:01"};
  // Takes in rows stamped kT0 and kT0 + 60, where one_minute stops short of the second.
  const std::vector<std::string> two_minutes{"--from", "2024-05-01", "10:00", "--to", "2024-05-01", "10:02"};
  const std::vector<std::string> ten_minutes{"--from", "2024-05-01", "10:00", "--to", "2024-05-01", "10:10"};
};

// Lets a test join a range and its own options in one expression. The left side is taken by value,
// so the shared ranges of the fixture stay as they are.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The administrator has the highest cpu figure, so a report that failed to leave it out would list
// it first. The row of uid 0 gives no entry either.
TEST_F(StatisticsReport, AccountAndResellerEntriesWithoutTheAdministrators) {
  testing::FixtureUsers users;
  testing::FixtureUser admin;
  ASSERT_TRUE(users.add("stadm", admin, "", 40000));
  HistoryFixture f;
  // 1000001500 is the container of the reseller with uid 1500: container ids are 1000000000 plus
  // the reseller's uid.
  f.history = {usage_row(0, kT0 + 60, 0), usage_row(1001, kT0 + 60, 4000, 25),
               usage_row(1002, kT0 + 60, 2000, 10), usage_row(1000001500, kT0 + 60, 6000, 35),
               usage_row(admin.uid, kT0 + 60, 9000, 5)};
  write_history(f);
  // The reply carries names while history carries uids, so the report has to get from admin.name
  // to admin.uid. That is why the test needs a real fixture user here.
  cpapi("admins", json::array({admin.name}).dump());
  // Uid 1002 is missing from this reply on purpose, so that its name has to come from elsewhere
  // and its domain and reseller have no source.
  cpapi("user-info-sys", R"({"users":[)"
                         R"({"username":"alice","uid":1001,"email":"","domain":"alice.example","locale":"","reseller":"r1","display_name":""},)"
                         R"({"username":"r1","uid":1500,"email":"","domain":"","locale":"","reseller":"","display_name":""}],)"
                         R"("unresolved":[]})");
  user_names({{"web1", 1002, "bob"}});

  json doc = report(ten_minutes);
  ASSERT_EQ(doc.at("result"), "success");
  // The account with 4000 comes before the one with 2000: without --order-by the higher cpu figure
  // leads.
  ASSERT_EQ(ids(doc.at("users")), (std::vector<int64_t>{1001, 1002}));
  const json& alice = doc["users"][0];
  EXPECT_EQ(keys(alice), (std::vector<std::string>{"domain", "faults", "id", "limits", "reseller", "usage", "username"}));
  EXPECT_EQ(alice["username"], "alice");
  EXPECT_EQ(alice["domain"], "alice.example");
  EXPECT_EQ(alice["reseller"], "r1");
  // 25 pages of 4096 bytes are 102400 bytes.
  EXPECT_EQ(alice["usage"]["pmem"]["zel"].get<double>(), 25.0 * 4096);
  EXPECT_EQ(alice["limits"]["pmem"]["zel"].get<double>(), 1000.0 * 4096);
  // No panel record: the name comes from tessorim2_user.
  const json& bob = doc["users"][1];
  EXPECT_EQ(bob["username"], "bob");
  EXPECT_EQ(bob["domain"], "N/A");
  EXPECT_EQ(bob["reseller"], "N/A");
  ASSERT_EQ(doc.at("resellers").size(), 1u);
  EXPECT_EQ(doc["resellers"][0]["id"], 1000001500);
  EXPECT_EQ(doc["resellers"][0]["name"], "r1");
  // A reseller entry has "name" in place of "username", and neither a domain nor a reseller of its
  // own.
  EXPECT_EQ(keys(doc["resellers"][0]), (std::vector<std::string>{"faults", "id", "limits", "name", "usage"}));
}

TEST_F(StatisticsReport, MysqlFiguresCoverTheWholeRange) {
  vexator_installed();
  HistoryFixture f;
  // The second row of 1002 lies at 10:01, outside one_minute and inside two_minutes, so the same
  // fixture shows both a single row and an average.
  f.vex = {vex_row(1001, kT0, 12.25, 1.5, 0.5), vex_row(1002, kT0, 12.0), vex_row(1002, kT0 + 60, 6.0)};
  write_history(f);

  json doc = report(Args({"--show", "mysql"}) + one_minute);
  ASSERT_EQ(doc.at("result"), "success") << doc;
  ASSERT_EQ(ids(doc.at("users")), (std::vector<int64_t>{1001, 1002}));
  const json& first = doc["users"][0];
  // MySQL figures come with no fault counts, so an entry with no other column has no "faults" at
  // all.
  EXPECT_FALSE(first.contains("faults"));
  // Comparing the text pins the number forms too: cpu is a rounded float, 12.25 giving 12.3, and
  // io is whole bytes, (1.5 + 0.5) MiB giving 2097152. The "zel" zeros fill in for container
  // figures that were not asked for.
  EXPECT_EQ(first["usage"].dump(), R"({"cpu":{"mysql":12.3,"zel":0.0},"io":{"mysql":2097152,"zel":0.0}})");
  EXPECT_EQ(first["limits"].dump(), R"({"cpu":{"mysql":0,"zel":0.0},"io":{"mysql":2097152,"zel":0.0}})");

  // Two rows over two minutes: their average per minute, not one row.
  doc = report(Args({"--show", "mysql"}) + two_minutes);
  ASSERT_EQ(ids(doc.at("users")), (std::vector<int64_t>{1001, 1002}));
  // (12.0 + 6.0) / 2 is 9.0; taking just one of the rows would give 12.0 or 6.0.
  EXPECT_EQ(doc["users"][1]["usage"]["cpu"]["mysql"].get<double>(), 9.0);

  // With the cpu column the figure joins the container's.
  doc = report(Args({"--show", "cpu,mysql"}) + one_minute);
  // Once another column is shown, io no longer gets a filler "zel" member. The cpu one stays
  // because cpu is a shown column, and it is 0.0 because the account has no history row.
  EXPECT_EQ(doc["users"][0]["usage"].dump(), R"({"cpu":{"mysql":12.3,"zel":0.0},"io":{"mysql":2097152}})");
  EXPECT_EQ(doc["users"][0]["faults"].dump(), R"({"cpu":{"zel":0}})");
}

TEST_F(StatisticsReport, OrderingAndSelectionByMysqlFigures) {
  vexator_installed();
  HistoryFixture f;
  // 1003 and 1004 tie at 5 so that the order of equals is covered, and 1003 has no limit so that
  // selection by share has something to leave out.
  f.vex = {vex_row(1001, kT0, 1, 0, 0, 10), vex_row(1002, kT0, 9, 0, 0, 10), vex_row(1003, kT0, 5, 0, 0, 0),
           vex_row(1004, kT0, 5, 0, 0, 10)};
  write_history(f);
  struct Case {
    std::vector<std::string> args;
    std::vector<int64_t> ids;
  };
  // The shares are 10% for 1001, 90% for 1002 and 50% for 1004. At 50 the account exactly on the
  // bound is kept, at 60 it goes. In the ordered cases 1003 comes before 1004 at the same figure,
  // and the limit of 2 cuts between them.
  const Case cases[] = {
      {{"--order-by", "mysql_cpu", "--limit", "2"}, {1002, 1003}},
      {{"--order-by", "mysql_cpu"}, {1002, 1003, 1004, 1001}},
      // Half the vexator CPU limit or more; no positive limit: left out.
      {{"--by-usage", "mysql_cpu", "--percentage", "50"}, {1002, 1004}},
      {{"--by-usage", "mysql_cpu", "--percentage", "60"}, {1002}},
  };
  for (const Case& c : cases) {
    json doc = report(Args({"--show", "mysql"}) + one_minute + c.args);
    ASSERT_EQ(doc.at("result"), "success") << c.args[1];
    EXPECT_EQ(ids(doc.at("users")), c.ids) << c.args[0] << " " << c.args[1];
  }
}

// If the limit were applied before the accounts are picked out, the two busiest rows would use it
// up and no account would be printed.
TEST_F(StatisticsReport, TheLimitCountsPrintedAccounts) {
  testing::FixtureUsers users;
  testing::FixtureUser admin;
  ASSERT_TRUE(users.add("stadm", admin, "", 40000));
  HistoryFixture f;
  // The busiest are an administrator, a system uid and a reseller
  // container; none of them is an account entry.
  f.history = {usage_row(0, kT0 + 60, 0),         usage_row(admin.uid, kT0 + 60, 9900),
               usage_row(100, kT0 + 60, 9800),    usage_row(1000001500, kT0 + 60, 9700),
               usage_row(1001, kT0 + 60, 3000),   usage_row(1002, kT0 + 60, 2000),
               usage_row(1003, kT0 + 60, 1000)};
  write_history(f);
  cpapi("admins", json::array({admin.name}).dump());
  json doc = report(ten_minutes + std::vector<std::string>{"--limit", "2"});
  EXPECT_EQ(ids(doc.at("users")), (std::vector<int64_t>{1001, 1002}));
  // The reseller entry is still there with both places taken by accounts, so it does not count
  // towards the limit.
  EXPECT_EQ(ids(doc.at("resellers")), (std::vector<int64_t>{1000001500}));
}

// --period counts back from the present, so the rows are placed relative to now and not at kT0.
TEST_F(StatisticsReport, OneAccountAsATimeSeries) {
  const int64_t now = std::time(nullptr);
  HistoryFixture f;
  // Five rows, from 3000 to 600 seconds ago, all inside the hour. They are 600 seconds apart, so
  // no two can share a 300-second bucket and at least five buckets must come out.
  for (int64_t t = now - 3000; t < now; t += 600) f.history.push_back(usage_row(1001, t, 1000));
  write_history(f);
  json doc = report({"--id", "1001", "--time-unit", "5m", "--period", "1h"});
  ASSERT_EQ(doc.at("result"), "success") << doc;
  // A series is listed under "user", as buckets of one account, and not under "users".
  EXPECT_FALSE(doc.contains("users"));
  ASSERT_GE(doc.at("user").size(), 5u);
  int64_t last = 0;
  for (const json& e : doc["user"]) {
    EXPECT_EQ(e["to"].get<int64_t>() - e["from"].get<int64_t>(), 300);
    // Strictly rising starts rule out both disorder and a bucket printed twice. Starting from 0
    // lets the first bucket pass.
    EXPECT_GT(e["from"].get<int64_t>(), last);
    last = e["from"].get<int64_t>();
  }
  // No more than 100000 buckets over a long range.
  doc = report({"--id", "1001", "--period", "400d"});
  ASSERT_FALSE(doc.at("user").empty());
  // 400 days are 34560000 seconds; divided by 100000 that is 345.6, rounded up to 346 so that the
  // count stays within the bound.
  EXPECT_EQ(doc["user"][0]["to"].get<int64_t>() - doc["user"][0]["from"].get<int64_t>(), 346);
}

TEST_F(StatisticsReport, DomainSelectionAndNestedDomains) {
  const int64_t now = std::time(nullptr);
  HistoryFixture f;
  f.history = {usage_row(0, now - 120, 0), usage_row(1001, now - 120, 3000), usage_row(1002, now - 120, 2000)};
  // Domain rows share the minute of the account rows, so each period used below takes in both
  // kinds.
  auto domain_row = [&](int64_t owner, int64_t domain, int64_t cpu) {
    DomainHistoryInsertRow r;
    r.server_id = "web1";
    r.owner_uid = owner;
    r.domain_id = domain;
    r.created = now - 120;
    r.cpu = cpu;
    r.cpu_limit = 1000;
    return r;
  };
  // Domains 7 and 8 have one name and different owners, which makes the name ambiguous, while 9 is
  // the one domain with a name of its own.
  f.domain_history = {domain_row(1001, 7, 500), domain_row(1002, 8, 300), domain_row(1002, 9, 200)};
  f.domains = {{"web1", 1001, 7, "example.com", "/home/a/public_html"},
               {"web1", 1002, 8, "example.com", "/home/b/public_html"},
               {"web1", 1002, 9, "b.example", "/home/b/b"}};
  write_history(f);

  // A failed selection is told in "result", with no account list beside it, so a reader cannot
  // take an empty list for an answer.
  json doc = report({"--domain", "nosuch"});
  EXPECT_EQ(doc.at("result"), "No domain matching 'nosuch' (tried name, then docroot, then numeric id)");
  EXPECT_FALSE(doc.contains("users"));
  doc = report({"--domain", "example.com"});
  EXPECT_EQ(doc.at("result"),
            "'example.com' matches 2 domains, owned by uids 1001, 1002. Narrow it with --id <uid>, or select the "
            "domain by name.");

  // The 8 days go past the 7 that domain data is kept for. The report still succeeds and carries a
  // warning; at 6 days, further down, the warning is gone.
  doc = report({"--with-domains", "--period", "8d"});
  ASSERT_EQ(doc.at("result"), "success") << doc;
  EXPECT_EQ(doc.at("warning"),
            "per-domain data is retained for 7 days, shorter than the requested range, so the nested `domains` may "
            "cover less of it than the account figures do");
  ASSERT_EQ(ids(doc.at("users")), (std::vector<int64_t>{1001, 1002}));
  EXPECT_EQ(ids(doc["users"][0].at("domains")), (std::vector<int64_t>{7}));
  // Domains within an account are ordered as accounts are, the higher cpu figure first: 300 for
  // domain 8, then 200 for 9.
  EXPECT_EQ(ids(doc["users"][1].at("domains")), (std::vector<int64_t>{8, 9}));
  EXPECT_EQ(doc["users"][1]["domains"][0]["name"], "example.com");
  EXPECT_EQ(keys(doc["users"][1]), (std::vector<std::string>{"domain", "domains", "faults", "id", "limits", "reseller",
                                                             "usage", "username"}));

  doc = report({"--with-domains", "--period", "6d"});
  EXPECT_FALSE(doc.contains("warning"));
  // A selected domain narrows the nested figures to itself.
  doc = report({"--domain", "b.example", "--period", "1h"});
  ASSERT_EQ(doc.at("result"), "success") << doc;
  // 1001 does not own b.example. It is still listed as an account, but without a "domains" member.
  // The nested figures appear for 1002 although --with-domains was not given.
  EXPECT_FALSE(doc["users"][0].contains("domains"));
  EXPECT_EQ(ids(doc["users"][1].at("domains")), (std::vector<int64_t>{9}));
}

TEST_F(StatisticsReport, AResellersReportCoversItsUsersItselfAndItsContainer) {
  testing::FixtureUsers users;
  testing::FixtureUser reseller, customer;
  ASSERT_TRUE(users.add("strsl", reseller, "", 40000));
  ASSERT_TRUE(users.add("stcus", customer, "", 40000));
  HistoryFixture f;
  // The 64-bit constant makes the sum 64-bit, to match the type of the ids in history.
  const int64_t container = int64_t{1000000000} + reseller.uid;
  // 1001 is the busiest but does not belong to this reseller, so any leak from outside the
  // selection would show at the head of the list.
  f.history = {usage_row(0, kT0 + 60, 0), usage_row(customer.uid, kT0 + 60, 3000), usage_row(reseller.uid, kT0 + 60, 2000),
               usage_row(container, kT0 + 60, 5000), usage_row(1001, kT0 + 60, 9000)};
  write_history(f);
  // The reply lists just the customer; the reseller's own account and container have to be added
  // by the report.
  cpapi("reseller-users", json::array({customer.name}).dump());
  json doc = report(ten_minutes + Args{"--for-reseller", reseller.name});
  ASSERT_EQ(doc.at("result"), "success") << doc;
  EXPECT_EQ(ids(doc.at("users")), (std::vector<int64_t>{customer.uid, reseller.uid}));
  EXPECT_EQ(ids(doc.at("resellers")), (std::vector<int64_t>{container}));
  EXPECT_EQ(doc["users"][0]["username"], customer.name);
}

TEST_F(StatisticsReport, AUidWithTwoNamesTakesTheSystemNameOrTheFirst) {
  testing::FixtureUsers users;
  testing::FixtureUser sys;
  ASSERT_TRUE(users.add("stzed", sys, "", 40000));
  HistoryFixture f;
  HistoryInsertRow a = usage_row(1001, kT0 + 60, 2000), b = usage_row(sys.uid, kT0 + 60, 1000),
                   p = usage_row(0, kT0 + 60, 0);
  // Moves the rows to another server, which the report is then asked for with --server_id.
  for (HistoryInsertRow* r : {&a, &b, &p}) r->server_id = "other";
  f.history = {p, a, b};
  write_history(f);
  // "zoe" is stored before "alice", so the expected "alice" is the first in sorted order and not
  // in order of insertion. For the fixture user "aaa" sorts first, yet the name the system knows
  // for that uid is taken.
  user_names({{"other", 1001, "zoe"}, {"other", 1001, "alice"}, {"other", sys.uid, "aaa"},
              {"other", static_cast<int64_t>(sys.uid), sys.name}});
  json doc = report(ten_minutes + std::vector<std::string>{"--server_id", "other"});
  ASSERT_EQ(doc.at("result"), "success") << doc;
  ASSERT_EQ(doc.at("users").size(), 2u);
  EXPECT_EQ(doc["users"][0]["username"], "alice");
  EXPECT_EQ(doc["users"][1]["username"], sys.name);
}

// Hundreds of accounts have their system names looked up together (on
// several threads): each still gets its own, the system's before the
// stored one, the stored one without a system user, "N/A" without either.
TEST_F(StatisticsReport, ManyAccountsEachGetTheirOwnName) {
  testing::FixtureUsers users;
  testing::FixtureUser sys;
  ASSERT_TRUE(users.add("stmany", sys, "", 45000));
  // The test expects "N/A" for odd uids, so no user of the test machine may have a uid from 50000
  // to 50299.
  constexpr int64_t kFirst = 50000, kCount = 300;
  HistoryFixture f;
  f.history = {usage_row(0, kT0 + 60, 0), usage_row(sys.uid, kT0 + 60, 5000)};
  // The fixture user also gets a stored name, which must lose against the system's.
  std::vector<std::tuple<std::string, int64_t, std::string>> stored = {
      {"web1", static_cast<int64_t>(sys.uid), "stored-" + sys.name}};
  for (int64_t uid = kFirst; uid < kFirst + kCount; ++uid) {
    f.history.push_back(usage_row(uid, kT0 + 60, uid - kFirst + 1));
    if (uid % 2 == 0) stored.emplace_back("web1", uid, "n" + std::to_string(uid));
  }
  write_history(f);
  user_names(stored);
  // A limit of 0 means no limit: all 301 accounts are printed.
  json doc = report(ten_minutes + Args{"--limit", "0"});
  ASSERT_EQ(doc.at("result"), "success") << doc.dump().substr(0, 500);
  ASSERT_EQ(doc.at("users").size(), static_cast<size_t>(kCount + 1));
  for (const json& e : doc.at("users")) {
    const int64_t uid = e.at("id").get<int64_t>();
    // The fixture user is tested for first, since its uid may be even as well.
    const std::string want = uid == static_cast<int64_t>(sys.uid) ? sys.name
                             : uid % 2 == 0                       ? "n" + std::to_string(uid)
                                                                  : "N/A";
    EXPECT_EQ(e.at("username"), want) << uid;
  }
}

TEST_F(StatisticsReport, AStoredNameThatIsNotUtf8IsPrintedWithReplacementCharacters) {
  // Accounts on another server take their names from tessorim2_user only;
  // one of two names of 1002 is not UTF-8 either, and the first by bytes.
  HistoryFixture f;
  HistoryInsertRow p = usage_row(0, kT0 + 60, 0), a = usage_row(1001, kT0 + 60, 2000), b = usage_row(1002, kT0 + 60, 1000);
  for (HistoryInsertRow* r : {&p, &a, &b}) r->server_id = "other";
  f.history = {p, a, b};
  write_history(f);
  // The hex escape ends before the "o", which is no hex digit, so the first name is the four bytes
  // b, 0xff, o, b. For 1002, "a" sorts before "z", so the broken name is the one taken.
  user_names({{"other", 1001, "b\xffob"}, {"other", 1002, "a\xfe"}, {"other", 1002, "zed"}});
  json doc = report(ten_minutes + std::vector<std::string>{"--server_id", "other"});
  ASSERT_EQ(doc.at("result"), "success") << doc;
  ASSERT_EQ(ids(doc.at("users")), (std::vector<int64_t>{1001, 1002}));
  // The parser refuses invalid UTF-8, so that the document parsed at all shows the raw byte was
  // not passed through; here each bad byte has become one U+FFFD.
  EXPECT_EQ(doc["users"][0]["username"], "b\uFFFDob");
  EXPECT_EQ(doc["users"][1]["username"], "a\uFFFD");
}

}  // namespace
}  // namespace tessorim

namespace tessorim {
namespace {

// One fixture on every backend: the documents of the same reports agree
// but for their timestamp.
class StatisticsReportBackends : public StatisticsReport, public ::testing::WithParamInterface<DbKind> {
 protected:
  // Built from constants alone, so the two calls that fill SQLite and the server write identical
  // rows.
  static HistoryFixture fixture() {
    HistoryFixture f;
    f.history.push_back(usage_row(0, kT0 + 60, 0));
    f.history.push_back(usage_row(0, kT0 + 120, 0));
    // More accounts than one user-name statement takes; no two alike in
    // an ordered figure, so every backend gives one order.
    for (int64_t uid = 1001; uid < 1001 + 260; ++uid) {
      // k runs from 1 to 260. Average cpu is 5k and rises with it, while memphy is 300 - k, stays
      // positive and falls, so ordering by cpu and by pmem give opposite lists.
      const int64_t k = uid - 1000;
      f.history.push_back(usage_row(uid, kT0 + 60, 7 * k, 300 - k));
      f.history.push_back(usage_row(uid, kT0 + 120, 3 * k, 300 - k));
      // The cpu figure repeats every 19 accounts, but the read figure differs for each. Quarters
      // and 64ths are exact in binary, so no backend can differ through rounding of the stored
      // values.
      f.vex.push_back(vex_row(uid, kT0 + 60, 0.25 * static_cast<double>(k % 19), static_cast<double>(k) / 64.0, 0.25, 40));
    }
    f.history.push_back(usage_row(1000001500, kT0 + 60, 9000, 3));
    // A second minute for 1001, so that averaging over several vexator rows is compared too.
    f.vex.push_back(vex_row(1001, kT0 + 180, 3.5, 1, 2, 40));
    DomainHistoryInsertRow d;
    d.server_id = "web1";
    d.owner_uid = 1001;
    d.domain_id = 7;
    d.created = kT0 + 60;
    d.cpu = 400;
    d.cpu_limit = 1000;
    f.domain_history = {d};
    // The first domain row was copied into the vector, so the same variable can be changed and
    // added again as the second.
    d.domain_id = 8;
    d.cpu = 300;
    d.created = kT0 + 120;
    f.domain_history.push_back(d);
    f.domains = {{"web1", 1001, 7, "a.example", "/home/a/a"}, {"web1", 1001, 8, "b.example", "/home/a/b"}};
    return f;
  }
  // Stored names for the 260 accounts and for uid 1500, the reseller behind container 1000001500.
  static std::vector<std::tuple<std::string, int64_t, std::string>> names() {
    std::vector<std::tuple<std::string, int64_t, std::string>> out;
    for (int64_t uid = 1001; uid < 1001 + 260; ++uid) out.emplace_back("web1", uid, "u" + std::to_string(uid));
    out.emplace_back("web1", 1500, "r1");
    return out;
  }
  const std::vector<Args> runs{
      ten_minutes + Args{"--with-domains"},
      ten_minutes + Args{"--order-by", "mysql_io", "--limit", "20"},
      ten_minutes + Args{"--by-fault", "any", "--threshold", "0", "--order-by", "pmem"},
      ten_minutes + Args{"--id", "1001", "--with-domains"},
      ten_minutes + Args{"--domain", "b.example"},
      ten_minutes + Args{"--domain", "7", "--id", "1001", "--time-unit", "2m"},
  };
  // Runs the same list of reports against whichever database the settings name at the time, which
  // lets one function produce both sides of the comparison.
  std::vector<std::string> documents() {
    std::vector<std::string> out;
    for (const Args& args : runs) {
      json doc = report(args);
      EXPECT_EQ(doc.value("result", ""), "success") << args.back() << ": " << doc;
      // The time of the run differs between the two passes and would make every comparison fail.
      doc.erase("timestamp");
      out.push_back(doc.dump());
    }
    return out;
  }
};

TEST_P(StatisticsReportBackends, SameDocumentsAsOnSqlite) {
  vexator_installed();
  write_history(fixture());
  user_names(names());
  // The SQLite documents have to be taken before settings() points the program at the server.
  // Coming before the skip below, these reports are also checked where no server is available.
  const std::vector<std::string> on_sqlite = documents();

  const char* base = std::getenv(testing::backend_env(GetParam()));
  if (base == nullptr || *base == '\0') {
    if (std::getenv("CI") != nullptr) FAIL() << testing::backend_env(GetParam()) << " is not set";
    GTEST_SKIP() << testing::backend_env(GetParam()) << " is not set (scripts/lib/db-servers.sh starts the servers)";
  }
  // A database of its own on the test server, named in the settings.
  const std::string url = base;
  const std::string name = testing::unique_name("tr_");
  auto admin = connect_pool_url(GetParam(), url);
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  ASSERT_TRUE(execute_sql(admin.value(), "CREATE DATABASE " + name).ok());
  // The connect string wants the part between the scheme and the last slash, and db_url swaps what
  // follows that slash for the new name. The test URL must therefore end in a database part.
  const std::string server = url.substr(url.find("://") + 3, url.rfind('/') - url.find("://") - 3);
  const std::string db_url = url.substr(0, url.rfind('/') + 1) + name;
  {
    auto pool = connect_pool_url(GetParam(), db_url);
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    ASSERT_TRUE(testing::write_history_fixture(pool.value(), fixture()).ok());
    for (const auto& [srv, uid, user] : names()) {
      // PostgreSQL numbers its parameters, MySQL takes plain question marks.
      std::string ph1 = GetParam() == DbKind::Postgresql ? "$1" : "?", ph2 = GetParam() == DbKind::Postgresql ? "$2" : "?",
                  ph3 = GetParam() == DbKind::Postgresql ? "$3" : "?";
      ASSERT_TRUE(execute_batch(pool.value(), {BoundQuery{"INSERT INTO tessorim2_user (server_id, uid, user_name) VALUES (" +
                                                              ph1 + ", " + ph2 + ", " + ph3 + ")",
                                                          {SqlValue::Text(srv), SqlValue::Int(uid), SqlValue::Text(user)}}})
                      .ok());
    }
    pool.value().close();
  }
  // From here on the program reads from the server database instead of the SQLite file.
  settings(std::string("db_type=") + (GetParam() == DbKind::Mysql ? "mysql" : "postgresql") +
           "\nconnect_string=" + server + "/" + name + "\nserver_id=web1\nenv=testing\n");
  const std::vector<std::string> here = documents();
  (void)execute_sql(admin.value(), "DROP DATABASE " + name);
  admin.value().close();
  // The database is already dropped at this point, so a failed comparison does not leave it
  // behind. Equal sizes make the shared index below valid.
  ASSERT_EQ(here.size(), on_sqlite.size());
  for (size_t i = 0; i < here.size(); ++i) {
    // With both ends given, the search stops at the shorter text. The position found is thus
    // within both, and neither substr below can start past the end.
    const auto diff = std::mismatch(here[i].begin(), here[i].end(), on_sqlite[i].begin(), on_sqlite[i].end());
    const size_t at = static_cast<size_t>(diff.first - here[i].begin());
    EXPECT_EQ(here[i], on_sqlite[i]) << runs[i].back() << " differs at " << at << ": "
                                     << here[i].substr(at > 200 ? at - 200 : 0, 300) << "\nSQLite: "
                                     << on_sqlite[i].substr(at > 200 ? at - 200 : 0, 300);
  }
}

// SQLite is not a parameter, as it provides the reference in each run.
INSTANTIATE_TEST_SUITE_P(Servers, StatisticsReportBackends, ::testing::Values(DbKind::Postgresql, DbKind::Mysql),
                         testing::BackendName());

}  // namespace
}  // namespace tessorim
