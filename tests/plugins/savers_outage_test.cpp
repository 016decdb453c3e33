// The history savers through a real outage of the MariaDB and PostgreSQL
// test servers: the server is stopped for longer than the pool's wait and
// started again. Every period of the outage is in the history afterwards,
// none twice, and the savers go on working throughout; past the one-hour
// bound the oldest kept periods are dropped with their line. The servers
// are shared, so this binary runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "plugins/savers/db_saver.hpp"
#include "plugins/savers/domain_history_saver.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/db_server_control.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;

PoolOptions short_wait() {
  PoolOptions o;
  o.acquire_timeout = 500ms;
  return o;
}

class SaversThroughAnOutage : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_DB(db_);
    const std::string reason = testing::DbServerOutage::unavailable_reason();
    if (!reason.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << reason;
      GTEST_SKIP() << reason;
    }
    auto made = create_missing_tables(db_.pool());
    ASSERT_TRUE(made.ok()) << made.error().display();
    dir_ = std::filesystem::temp_directory_path() / testing::unique_name("tessorim-outage-");
    std::filesystem::create_directories(dir_);
    lock_.path = dir_ / "zel" / "tessorim.lock";
    lock_.tries = 1;
    lock_.interval = 1ms;
    history_.emplace(db_.pool(), "srv", lock_);
    domains_.emplace(db_.pool(), "srv", lock_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // One closed period of two containers and one domain, run through both
  // savers as the tick that closes it would; true when both succeed.
  bool close_period(int64_t created) {
    ZelData data;
    for (uint32_t id : {0u, 501u}) {
      AggregatedZelUsage u;
      u.id = id;
      u.created = created;
      u.cpu = 10;
      data.zel_usage[id] = u;
    }
    data.zel_usage_ready = true;
    data.ZEL_VERSION = 10;
    AggregatedZelUsage d;
    d.id = 7;
    d.created = created;
    d.cpu = 1;
    data.domain_usage[{501, 7}] = d;
    data.domain_owners = std::make_shared<const DomainOwnerMap>(DomainOwnerMap{{7, {"/home/u/site", std::nullopt, 501}}});
    const bool history = history_->execute(data).ok();
    const bool domains = domains_->execute(data).ok();
    return history && domains;
  }

  // created -> rows stored, for the table, in ascending order of created.
  std::vector<std::string> stored(const std::string& table) {
    auto r = fetch_rows(db_.pool(), "SELECT created, COUNT(*) AS n FROM " + table + " GROUP BY created ORDER BY created", {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& row : *r) out.push_back(*text_row_value(row, "created") + "x" + *text_row_value(row, "n"));
    return out;
  }

  testing::ScratchDb db_{GetParam(), short_wait()};
  std::filesystem::path dir_;
  RebootLockPolicy lock_;
  std::optional<DbSaver> history_;
  std::optional<DomainHistorySaver> domains_;
};

TEST_P(SaversThroughAnOutage, EveryPeriodOfTheOutageIsStoredOnceAfterIt) {
  testing::DbServerOutage outage(GetParam());
  ASSERT_TRUE(close_period(1000));

  ASSERT_TRUE(outage.stop());
  testing::LogCapture cap;
  const auto down_since = std::chrono::steady_clock::now();
  for (int64_t created : {1060, 1120, 1180}) EXPECT_FALSE(close_period(created)) << created;
  EXPECT_GT(std::chrono::steady_clock::now() - down_since, short_wait().acquire_timeout)
      << "the server was away for longer than the pool's wait";
  EXPECT_EQ(history_->kept_periods(), 3u);
  EXPECT_EQ(domains_->kept_periods(), 3u);
  EXPECT_TRUE(cap.contains("DBSaver: kept history period for retry"));
  ASSERT_TRUE(outage.start());

  testing::LogCapture back;
  ASSERT_TRUE(close_period(1240));
  EXPECT_TRUE(back.contains("DBSaver: wrote kept history periods"));
  EXPECT_TRUE(back.contains("DomainHistorySaver: wrote kept per-domain history periods"));
  const std::vector<std::string> want = {"1000x2", "1060x2", "1120x2", "1180x2", "1240x2"};
  EXPECT_EQ(stored("tessorim2_history"), want);
  const std::vector<std::string> want_domains = {"1000x1", "1060x1", "1120x1", "1180x1", "1240x1"};
  EXPECT_EQ(stored("tessorim2_history_domain"), want_domains);
}

TEST_P(SaversThroughAnOutage, PastTheBoundTheOldestPeriodsAreDropped) {
  testing::DbServerOutage outage(GetParam());
  ASSERT_TRUE(outage.stop());
  testing::LogCapture cap;
  for (int64_t created : {2000, 3000, 4000, 5000, 5600, 6000}) EXPECT_FALSE(close_period(created)) << created;
  ASSERT_TRUE(outage.start());
  std::vector<std::string> dropped;
  for (const auto& r : cap.records())
    if (r.message == "DBSaver: dropped kept history period, older than an hour")
      dropped.push_back(testing::LogCapture::field(r, "created"));
  EXPECT_EQ(dropped, (std::vector<std::string>{"2000"}));
  ASSERT_TRUE(close_period(6060));
  EXPECT_EQ(stored("tessorim2_history"),
            (std::vector<std::string>{"3000x2", "4000x2", "5000x2", "5600x2", "6000x2", "6060x2"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, SaversThroughAnOutage, ::testing::Values(DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

}  // namespace
}  // namespace tessorim
