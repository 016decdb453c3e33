/*
 * Exercises the parts of the tool framework that deal with the host: helper programs, crash
 * reports and the statistics database. Helper replies are scripted through a fake host, which also
 * records the calls, so a test can check both the parsed result and whether the helper ran. Crash
 * reports travel through a real client to a loopback HTTP server and are read back as JSON, with a
 * fake clock fixing the length of the window. The database test works on a file in a temporary
 * directory and opens it in its different modes, one after another.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/frame/db_runner.hpp"
#include "cli/frame/error_reporting.hpp"
#include "cli/frame/host_checks.hpp"
#include "cli/frame/reseller_access.hpp"
#include "core/crash_report/crash_report.hpp"
#include "core/host_paths.hpp"
#include "db/engine/statements.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "tests/plugins/helpers_fake_host.hpp"
#include "tests/server/loopback_http.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeHelperHost;

// Creates the parent directories first, because opening the stream would otherwise fail without a
// sign. An existing file is emptied.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// Surrounding white space is accepted, and order and duplicates are kept. A non-string element, a
// second JSON document after the first or an object instead of an array fails the whole reply; no
// partial list is returned.
TEST(ResellerUsers, RepliesOfTheControlPanel) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  const std::string prefix = "failed to parse reseller-users JSON: ";
  struct Case {
    const char* reply;
    std::vector<std::string> users;  // when the reply is good
    bool ok;
  } cases[] = {
      {" [\"u1\", \"u2\", \"u1\"]\n", {"u1", "u2", "u1"}, true},
      {"[]", {}, true},
      {"[\"u1\", 7]", {}, false},
      {"[\"u1\"] [\"u2\"]", {}, false},
      {"{\"u1\": 1}", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    host.reply("cpapi", "reseller-users", c.reply, "r1");
    auto got = helpers::get_reseller_users("r1");
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got.value(), c.users);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message.rfind(prefix, 0), 0u) << got.error().message;
      // The message must not include the helper's raw output.
      EXPECT_EQ(got.error().message.find("output="), std::string::npos);
    }
  }
  // Nothing is cached: every question ran the helper with the name.
  const auto calls = host.calls();
  // One call per row also shows that a reply which cannot be parsed does not lead to a second
  // attempt.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls.front(), R"(["cpapi", "reseller-users", "r1"])");
}

TEST(ResellerUsers, AllowedContainerList) {
  // r1alias shares uid 1500 with r1, which lets a row reach the reseller's own uid through a panel
  // user.
  const std::map<std::string, uint32_t> system{{"r1", 1500}, {"u1", 1501}, {"u2", 1502}, {"r1alias", 1500}};
  const UidLookup lookup = [&](std::string_view name) -> Result<uint32_t> {
    auto it = system.find(std::string(name));
    if (it == system.end()) return CoreError::user_not_found(std::string(name));
    return it->second;
  };
  auto panel = [](std::vector<std::string> names) {
    // Captures the names by value, since the returned lookup is called long after panel() has
    // ended.
    return [names](std::string_view) -> HelperResult<std::vector<std::string>> { return names; };
  };
  const ResellerUsersLookup failing = [](std::string_view) -> HelperResult<std::vector<std::string>> {
    return HelperError{"helper missing"};
  };
  // The list holds the panel users' uids in panel order, then the reseller's own uid unless it is
  // already there, then the reseller's container id. For r1 with u1 and u2 that is 1501, 1502,
  // 1500 and 1500 + 1000000000; with big uids the last is 1500 + 2147483647. A failing panel still
  // leaves the reseller's own two ids, while a reseller without an account adds neither.
  struct Case {
    const char* name;
    const char* reseller;
    bool big;
    ResellerUsersLookup users;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"users, own uid, container", "r1", false, panel({"u1", "u2"}), {1501, 1502, 1500, 1000001500}},
      {"big uids", "r1", true, panel({"u1", "u2"}), {1501, 1502, 1500, 2147485147}},
      {"unknown user skipped", "r1", false, panel({"u1", "ghost"}), {1501, 1500, 1000001500}},
      {"own uid listed once", "r1", false, panel({"r1alias", "u1"}), {1500, 1501, 1000001500}},
      {"panel fails", "r1", false, failing, {1500, 1000001500}},
      {"reseller without account", "ghost", false, panel({"u1"}), {1501}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reseller_allowed_ids(c.reseller, c.big, c.users, lookup), c.ids);
  }
}

TEST(VexChartMode, WithoutVexatorTheHelperIsNotRun) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  // The scripted reply differs from the default, so getting the default back shows that the reply
  // was not used.
  host.reply("vex", "chart-info", R"({"mode": "all", "ignored": true})");
  EXPECT_EQ(vex_chart_mode(FakeHelperHost::vex(), "alice"), VexChartMode{});
  EXPECT_TRUE(host.calls().empty());
}

TEST(VexChartMode, RepliesOfTheHelper) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  // With this file in place the helper is consulted; the test above leaves it out and expects no
  // call.
  touch(paths::host_path(paths::kVexatorConfig));
  struct Case {
    const char* reply;
    const char* mode;  // failure modes of the helper, or ""
    // The two fields fall back separately: a missing mode becomes "none" while a valid "ignored"
    // is kept, and the string "true" does not count as a boolean. A non-zero exit discards even a
    // well-formed reply.
    VexChartMode result;
  } cases[] = {
      {" \n{\"mode\": \"all\", \"ignored\": true, \"other\": 1}\r\n", "", {"all", true}},
      {R"({"mode": 5, "ignored": "true"})", "", {"none", false}},
      {R"({"ignored": true})", "", {"none", true}},
      {R"({"mode": "per-user", "ignored": true})", R"({"exit": 1})", {"none", false}},
      {R"(["all"])", "", {"none", false}},
      {"not json", "", {"none", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    host.reply("vex", "chart-info", c.reply);
    // Rows without a mode set an empty object, which replaces the failing exit status left by an
    // earlier row.
    host.mode("vex", "chart-info", *c.mode ? c.mode : "{}");
    EXPECT_EQ(vex_chart_mode(FakeHelperHost::vex(), "alice"), c.result);
  }
  EXPECT_EQ(host.calls().back(), R"(["vex", "chart-info", "alice"])");
}

// The one real wait of these tests: a helper that never answers in time
// is given up after the vexator helper's time-out.
TEST(VexChartMode, HelperThatHangsIsGivenUp) {
  FakeHelperHost host;
  ASSERT_TRUE(host.installed());
  // Uses the other configuration file, which is enough by itself for the helper to be run.
  touch(paths::host_path(paths::kVexatorRunConfig));
  host.reply("vex", "chart-info", R"({"mode": "all"})");
  // The helper sleeps for 20 seconds, longer than the 19-second upper bound below, so returning in
  // time means that the wait was cut short and not that the helper finished.
  host.mode("vex", "chart-info", R"({"sleep": 20})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vex_chart_mode(FakeHelperHost::vex(), "alice"), VexChartMode{});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(19));
}

// Gives each test its own directory to serve as the per-domain registry, and a way to make a crash
// report client that sends to a loopback server. The process ID in the name keeps test processes
// running side by side apart.
class UsageGapReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessorim-zed-ids-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The port is read from the server, so the server has to exist before the client is made.
  std::unique_ptr<CrashReportClient> client(const tessorim::testing::LoopbackHttp& http) {
    CrashReportOptions options;
    options.dsn = "http://key@127.0.0.1:" + std::to_string(http.port()) + "/42";
    options.environment = "production";
    return std::make_unique<CrashReportClient>(options);
  }

  fs::path dir_;
};

// The fake clock stands at 1700000000, so the two calls describe windows of 1800 and 7200 seconds.
// The single request must come from the second one, which its window_from and window_secs confirm.
// Registry entries that are not plain numbers do not prevent the report.
TEST_F(UsageGapReport, OneReportForALongEmptyWindow) {
  touch(dir_ / "12");
  touch(dir_ / "+12");
  touch(dir_ / "not-a-number");
  tessorim::testing::LoopbackHttp http;
  auto reporter = client(http);
  testing::FakeClock clock(1700000000);

  report_domain_usage_gap(1700000000 - 1800, *reporter, clock, dir_);  // 30 minutes: nothing
  report_domain_usage_gap(1700000000 - 7200, *reporter, clock, dir_);  // 2 hours: one report
  // Waits for the client to hand over what it has queued before the server is asked what arrived.
  ASSERT_TRUE(reporter->flush(std::chrono::seconds(5)));
  const auto requests = http.wait_for(1, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 1u);
  const auto event = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"]["formatted"],
            "per-domain limits are enabled but a per-domain usage read returned nothing; usage may not be "
            "reaching the domain ZELs");
  EXPECT_EQ(event["tags"]["feature"], "domain_zel");
  EXPECT_EQ(event["fingerprint"], (nlohmann::json{"domain-zel", "usage-gap"}));
  EXPECT_EQ(event["extra"]["window_from"], 1700000000 - 7200);
  EXPECT_EQ(event["extra"]["window_secs"], 7200);
}

TEST_F(UsageGapReport, WindowFromTheEarliestInstantCountsAsLong) {
  touch(dir_ / "12");
  tessorim::testing::LoopbackHttp http;
  auto reporter = client(http);
  testing::FakeClock clock(1700000000);
  // Subtracting INT64_MIN from the current time does not fit in 64 bits, so the length is expected
  // to stop at INT64_MAX rather than wrap to a negative number, which would look like a short
  // window.
  report_domain_usage_gap(INT64_MIN, *reporter, clock, dir_);
  ASSERT_TRUE(reporter->flush(std::chrono::seconds(5)));
  const auto requests = http.wait_for(1, std::chrono::seconds(5));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["extra"]["window_secs"], INT64_MAX);
}

TEST_F(UsageGapReport, HostWithoutPerDomainContainersSendsNothing) {
  tessorim::testing::LoopbackHttp http;
  auto reporter = client(http);
  testing::FakeClock clock(1700000000);
  tessorim::testing::LogCapture log;
  report_domain_usage_gap(1700000000 - 7200, *reporter, clock, dir_);  // empty registry
  // A missing directory also sends nothing, but leaves a debug line naming the path.
  report_domain_usage_gap(1700000000 - 7200, *reporter, clock, dir_ / "missing");
  ASSERT_TRUE(reporter->flush(std::chrono::seconds(5)));
  // Absence can only be shown by waiting a while, hence the short time limit.
  EXPECT_TRUE(http.wait_for(1, std::chrono::milliseconds(300)).empty());
  auto logged = log.find("per-domain registry unreadable; treating host as non-isolated");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->level, LogLevel::Debug);
  EXPECT_EQ(logged->target, "tessorim_plugins::domain_registry");
  EXPECT_EQ(tessorim::testing::LogCapture::field(*logged, "dir"), (dir_ / "missing").string());
}

// The tool's own crash reporting carries the report, with its settings'
// environment and server ID; for an ordinary user it sends nothing.
TEST_F(UsageGapReport, ThroughTheToolsErrorReporting) {
  touch(dir_ / "12");
  tessorim::testing::LoopbackHttp http;
  const std::string dsn = "http://key@127.0.0.1:" + std::to_string(http.port()) + "/42";
  testing::FakeClock clock(1700000000);
  {
    // The DSN is valid here too, so the uid is what keeps reporting off. scope() can still be used
    // on the inactive object.
    ErrorReporting user = init_error_reporting(Caller{1001, true}, "production", "web1", dsn);
    EXPECT_FALSE(user.active());
    report_domain_usage_gap(1700000000 - 7200, user.scope(), clock, dir_);
  }
  {
    ErrorReporting root = init_error_reporting(Caller{0, true}, "production", "web1", dsn);
    ASSERT_TRUE(root.active());
    report_domain_usage_gap(1700000000 - 7200, root.scope(), clock, dir_);
  }  // dropping the guard sends what is pending
  // Asks for two requests although one is expected, so that a stray report from the ordinary user
  // would have time to show up and fail the count.
  const auto requests = http.wait_for(2, std::chrono::milliseconds(500));
  ASSERT_EQ(requests.size(), 1u);
  const auto event = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["server_id"], "web1");
  EXPECT_EQ(event["tags"]["feature"], "domain_zel");
}

// Follows one database path through its stages: absent, created, read, written and finally moved
// below a directory that does not exist. The order matters, because the later opens rely on the
// file and table made by the Create step.
TEST(RunWithDb, OpensOrExplainsWhyNot) {
  const fs::path dir = fs::temp_directory_path() / ("tessorim-cli-db-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Config config;
  config.sqlite_db_path = (dir / "stats.db").string();
  // Only the schema tool makes the file; the others say why they cannot
  // open it, the operating system's reason included, and make none.
  for (SqliteOpen mode : {SqliteOpen::Existing, SqliteOpen::ReadOnly}) {
    auto failed = run_with_db(config, mode);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to connect to database");
    ASSERT_EQ(failed.error().causes().size(), 1u);
    EXPECT_EQ(failed.error().causes()[0].rfind("Database error: ", 0), 0u) << failed.error().causes()[0];
    EXPECT_TRUE(failed.error().causes()[0].ends_with(": No such file or directory (os error 2)"))
        << failed.error().causes()[0];
    // Checked in both modes, since a failed open that left an empty file behind would let the next
    // attempt succeed.
    EXPECT_FALSE(fs::exists(config.sqlite_db_path));
  }
  auto pool = run_with_db(config, SqliteOpen::Create);
  ASSERT_TRUE(pool.ok()) << format_error_report(pool.error());
  EXPECT_EQ(pool.value().kind(), DbKind::Sqlite);
  ASSERT_TRUE(execute_sql(pool.value(), "CREATE TABLE t (a INTEGER)").ok());
  // Closed before the next open, so that the reader starts from a finished file.
  pool.value().close();
  // A reader opens the file as it is and writes nothing to it.
  auto reader = run_with_db(config, SqliteOpen::ReadOnly);
  ASSERT_TRUE(reader.ok()) << format_error_report(reader.error());
  EXPECT_EQ(fetch_i64(reader.value(), "SELECT COUNT(*) FROM t").value(), 0);
  // The same statement succeeds through the writer below, so the refusal comes from the read-only
  // mode and not from the SQL.
  EXPECT_FALSE(execute_sql(reader.value(), "INSERT INTO t VALUES (1)").ok());
  reader.value().close();
  auto writer = run_with_db(config, SqliteOpen::Existing);
  ASSERT_TRUE(writer.ok());
  EXPECT_TRUE(execute_sql(writer.value(), "INSERT INTO t VALUES (1)").ok());
  writer.value().close();

  // Create makes the database file but not its parent directory, so this open has to fail with the
  // same outer message.
  config.sqlite_db_path = (dir / "missing" / "stats.db").string();
  auto failed = run_with_db(config, SqliteOpen::Create);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to connect to database");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessorim::cli
