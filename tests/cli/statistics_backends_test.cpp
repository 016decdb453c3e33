// kolvarenix-statistics as a program on each of the three backends: the
// settings name a database of the test's own on the servers of
// scripts/lib/db-servers.sh (a SQLite file on the simulated root).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "tests/cli/statistics_program_fixture.hpp"
#include "tests/db/backend_fixture.hpp"

namespace tessorim {
namespace {

using nlohmann::json;
using testing::HistoryFixture;

// The connect string of a "scheme://user:pass@host:port/db" URL.
std::string connect_string_of(const std::string& url) { return url.substr(url.find("://") + 3); }

class StatisticsBackends : public testing::StatisticsProgram, public ::testing::WithParamInterface<DbKind> {
 protected:
  void SetUp() override {
    testing::StatisticsProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ::setenv("TZ", "UTC", 1);
    if (GetParam() == DbKind::Sqlite) {
      pool_ = connect_pool_url(DbKind::Sqlite, (root_ / "var/zel/tessorim2.db").string()).value();
      return;
    }
    const char* base = std::getenv(testing::backend_env(GetParam()));
    if (base == nullptr || *base == '\0') {
      if (testing::running_under_ci()) FAIL() << testing::backend_env(GetParam()) << " is not set";
      GTEST_SKIP() << testing::backend_env(GetParam()) << " is not set (scripts/lib/db-servers.sh starts a server)";
    }
    // A database of the test's own, named in the settings as an
    // administrator would name it.
    base_ = base;
    auto admin = connect_pool_url(GetParam(), base_, testing::ScratchDb::short_timeout());
    ASSERT_TRUE(admin.ok()) << admin.error().display();
    name_ = testing::unique_name("tt_stats_");
    auto made = execute_sql(*admin, "CREATE DATABASE " + name_);
    admin->close();
    ASSERT_TRUE(made.ok()) << made.error().display();
    const std::string url = base_.substr(0, base_.rfind('/') + 1) + name_;
    auto pool = connect_pool_url(GetParam(), url);
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    pool_ = std::move(pool).value();
    settings(std::string("db_type=") + (GetParam() == DbKind::Mysql ? "mysql" : "postgresql") +
             "\nconnect_string=" + connect_string_of(url) + "\nserver_id=web1\nenv=testing\n");
  }
  void TearDown() override {
    if (pool_) pool_->close();
    if (!name_.empty()) {
      auto admin = connect_pool_url(GetParam(), base_, testing::ScratchDb::short_timeout());
      if (admin.ok()) {
        (void)execute_sql(*admin, "DROP DATABASE IF EXISTS " + name_);
        admin->close();
      }
    }
    ::unsetenv("TZ");
    testing::StatisticsProgram::TearDown();
  }
  void write(const HistoryFixture& f) {
    auto written = testing::write_history_fixture(*pool_, f);
    ASSERT_TRUE(written.ok()) << written.error().display();
  }

  std::optional<DbPool> pool_;
  std::string base_, name_;
};

// 2026-01-02 23:30 UTC.
constexpr int64_t k2330 = 1767396600;

TEST_P(StatisticsBackends, ASeriesLimitKeepsTheNewestBucketsOldestFirst) {
  // Thirty one-minute rows of 1002, the last ten at a CPU of 9000.
  HistoryFixture f;
  for (int64_t k = 0; k < 30; ++k) {
    HistoryInsertRow r;
    r.server_id = "web1";
    r.id = 1002;
    r.created = k2330 + 60 * (k + 1);
    r.cpu = k >= 20 ? 9000 : 1000;
    r.cpu_limit = 10000;
    f.history.push_back(r);
  }
  write(f);
  const std::vector<std::string> series = {"-j",          "--id",   "1002", "--from", "2026-01-02 23:30",
                                           "--to",        "2026-01-03 00:00", "--time-unit", "10m",
                                           "--show",      "cpu"};
  const auto froms = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = series;
    args.insert(args.end(), extra.begin(), extra.end());
    testing::ProgramRun r = tool(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int64_t> out;
    json doc = json::parse(r.out, nullptr, false);
    if (!doc.is_object() || !doc.contains("user")) {
      ADD_FAILURE() << r.out;
      return out;
    }
    for (const json& e : doc["user"]) out.push_back(e.at("from").get<int64_t>());
    return out;
  };
  const std::vector<int64_t> all = froms({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(froms({"--limit", "1"}), (std::vector<int64_t>{all[2]}));
  EXPECT_EQ(froms({"--limit", "2"}), (std::vector<int64_t>{all[1], all[2]}));
  EXPECT_EQ(froms({"--limit", "5"}), all);

  // The newest bucket is the busy one.
  testing::ProgramRun one = tool({"-j", "--id", "1002", "--from", "2026-01-02 23:30", "--to", "2026-01-03 00:00",
                                  "--time-unit", "10m", "--show", "cpu", "--limit", "1"});
  json doc = json::parse(one.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << one.out;
  ASSERT_EQ(doc["user"].size(), 1u) << one.out;
  EXPECT_GT(doc["user"][0]["usage"]["cpu"]["zel"].get<double>(), 50.0) << one.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, StatisticsBackends,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

}  // namespace
}  // namespace tessorim
