// DomainHistorySaver on all three backends: per-domain rows, the catalogue
// with its All/NewOnly scopes, unvouched domains, and the overlap check.
#include <gtest/gtest.h>

#include "plugins/savers/domain_history_saver.hpp"
#include "savers_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::SaverBackend;

constexpr const char* kDoubleCount =
    "DomainHistorySaver: domain ZEL ids appear among the account rows; their usage is being counted as a user and "
    "double-counted against the owner";
constexpr const char* kOutside =
    "DomainHistorySaver: registered domain ZEL ids are live outside their owner's ZEP, so they are reported as "
    "accounts; the id collision is zel-utils', not a double-count";

SharedDomainOwnerMap registry(std::initializer_list<std::pair<const uint32_t, DomainEntry>> entries) {
  return std::make_shared<const DomainOwnerMap>(entries);
}

AggregatedZelUsage domain_usage(int64_t created, double cpu = 1, double mep = 0) {
  AggregatedZelUsage u;
  u.created = created;
  u.cpu = cpu;
  u.mep = mep;
  return u;
}

class DomainHistory : public SaverBackend {};

TEST_P(DomainHistory, StoresRowsAndRefreshesTheCatalogueByScope) {
  DomainHistorySaver saver(pool(), "srv", lock_);
  ZelData data;
  data.domain_owners = registry({{7, {"/home/a/site", std::string("a.example"), 1000}},
                                 {8, {"/home/a/other", std::nullopt, 1000}},
                                 {9, {"/home/b/x", std::string("b.example"), 2000}}});
  data.domain_usage[{1000, 7}] = domain_usage(6000, 2.5, 2.9);
  data.domain_usage[{1000, 8}] = domain_usage(6000);
  data.domain_usage[{1000, 9}] = domain_usage(6000);  // 9 belongs to another owner now
  testing::LogCapture cap;
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();

  auto hist = rows("SELECT domain_id, cpu, mep FROM tessorim2_history_domain ORDER BY domain_id");
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(value(hist[0], "cpu"), "3");
  EXPECT_EQ(value(hist[0], "mep"), "2");
  auto cat = rows("SELECT domain_id, domain_name, docroot, first_seen, last_seen FROM tessorim2_domain ORDER BY domain_id");
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(value(cat[0], "domain_name"), "a.example");
  EXPECT_EQ(value(cat[1], "domain_name"), "NULL");
  ASSERT_NE(cap.find("DomainHistorySaver: domains no longer registered to this owner (removed or id reassigned) "
                     "between analysis and write; usage stored, catalogue not updated"),
            nullptr);
  auto logged = cap.find("DomainHistorySaver: inserted per-domain history rows");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "catalogue_scope"), "\"All\"");

  // 60 s later, same registry object: only the new pair is catalogued, and
  // a nameless entry keeps the name stored earlier.
  data.domain_owners = registry({{7, {"/home/a/site", std::nullopt, 1000}}, {8, {"/home/a/other", std::nullopt, 1000}}});
  data.domain_usage.clear();
  data.domain_usage[{1000, 7}] = domain_usage(6060);
  ASSERT_TRUE(saver.execute(data).ok());  // registry changed: All again
  EXPECT_EQ(value(rows("SELECT domain_name FROM tessorim2_domain WHERE domain_id = 7")[0], "domain_name"), "a.example");
  data.domain_usage.clear();
  data.domain_usage[{1000, 7}] = domain_usage(6120);
  data.domain_usage[{1000, 8}] = domain_usage(6120);
  testing::LogCapture second;
  ASSERT_TRUE(saver.execute(data).ok());
  logged = second.find("DomainHistorySaver: inserted per-domain history rows");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "catalogue_scope"), "\"NewOnly\"");
  EXPECT_EQ(testing::LogCapture::field(*logged, "catalogue"), "1");
  auto seen = rows("SELECT first_seen, last_seen FROM tessorim2_domain WHERE domain_id = 8");
  EXPECT_EQ(value(seen[0], "first_seen"), "6000");
  EXPECT_EQ(value(seen[0], "last_seen"), "6120");
  // 300 s of history time after the refresh: All again.
  data.domain_usage.clear();
  data.domain_usage[{1000, 7}] = domain_usage(6360);
  testing::LogCapture third;
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(testing::LogCapture::field(*third.find("DomainHistorySaver: inserted per-domain history rows"),
                                       "catalogue_scope"),
            "\"All\"");
  // A period stored twice keeps its rows and succeeds.
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain"), 7);
}

// A period of more rows than one insert takes (several statements on
// SQLite, one on the servers) is stored whole, each row once, also when
// some of its rows in the middle runs were stored before.
TEST_P(DomainHistory, PeriodOfSeveralInsertsIsStoredWhole) {
  DomainHistorySaver saver(pool(), "srv", lock_);
  ZelData data;
  data.domain_owners = registry({});
  constexpr uint32_t kDomains = 250;
  for (uint32_t d = 1; d <= kDomains; ++d) data.domain_usage[{1000, d}] = domain_usage(6000, d);
  ZelData earlier = data;
  earlier.domain_usage.clear();
  for (uint32_t d : {50u, 150u, 201u}) earlier.domain_usage[{1000, d}] = domain_usage(6000, d);
  ASSERT_TRUE(saver.execute(earlier).ok());
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain"), kDomains);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT domain_id) FROM tessorim2_history_domain"), kDomains);
  EXPECT_EQ(count("SELECT SUM(cpu) FROM tessorim2_history_domain"), kDomains * (kDomains + 1) / 2);
}

TEST_P(DomainHistory, FailedHistoryBatchIsReportedWithItsPeriod) {
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_domain").ok());
  DomainHistorySaver saver(pool(), "srv", lock_);
  ZelData data;
  data.domain_owners = registry({{7, {"/d", std::nullopt, 1000}}});
  data.domain_usage[{1000, 7}] = domain_usage(6000);
  testing::LogCapture cap;
  EXPECT_FALSE(saver.execute(data).ok());
  auto logged = cap.find("DomainHistorySaver: failed to store per-domain history period");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "created"), "6000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_domain"), 0);
}

// As for the account history: a failed period is kept and written, with
// its own `created`, on a later closing tick, also one without per-domain
// usage; a tick on which no period closed does not try.
TEST_P(DomainHistory, FailedPeriodsAreKeptAndWrittenOnALaterClosingTick) {
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_domain").ok());
  DomainHistorySaver saver(pool(), "srv", lock_);
  ZelData data;
  data.domain_owners = registry({{7, {"/d", std::nullopt, 1000}}, {8, {"/e", std::nullopt, 1000}}});
  testing::LogCapture cap;
  for (int64_t created : {6000, 6060}) {
    data.domain_usage.clear();
    data.domain_usage[{1000, 7}] = domain_usage(created);
    data.domain_usage[{1000, 8}] = domain_usage(created);
    EXPECT_FALSE(saver.execute(data).ok());
  }
  auto kept = cap.find("DomainHistorySaver: kept per-domain history period for retry");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*kept, "created"), "6000");
  EXPECT_EQ(testing::LogCapture::field(*kept, "rows"), "2");
  EXPECT_EQ(saver.kept_periods(), 2u);

  ASSERT_TRUE(create_missing_tables(pool()).ok());
  data.domain_usage.clear();
  data.zel_usage_ready = false;
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(saver.kept_periods(), 2u) << "no period closed: nothing is tried";
  data.zel_usage_ready = true;
  testing::LogCapture back;
  auto done = saver.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(saver.kept_periods(), 0u);
  auto got = rows("SELECT created, COUNT(*) AS n FROM tessorim2_history_domain GROUP BY created ORDER BY created");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(value(got[0], "created"), "6000");
  EXPECT_EQ(value(got[1], "created"), "6060");
  EXPECT_EQ(value(got[1], "n"), "2");
  auto wrote = back.find("DomainHistorySaver: wrote kept per-domain history periods");
  ASSERT_NE(wrote, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*wrote, "periods"), "2");
}

// The kept periods live only in the daemon: a stop writes them, once the
// database takes them again, rather than losing them with the process.
TEST_P(DomainHistory, KeptPeriodsAreWrittenWhenTheDaemonStops) {
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_domain").ok());
  DomainHistorySaver saver(pool(), "srv", lock_);
  ZelData data;
  data.domain_owners = registry({{7, {"/d", std::nullopt, 1000}}});
  data.domain_usage[{1000, 7}] = domain_usage(6000);
  EXPECT_FALSE(saver.execute(data).ok());
  ASSERT_EQ(saver.kept_periods(), 1u);

  ASSERT_TRUE(create_missing_tables(pool()).ok());
  auto done = saver.shutdown();
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(saver.kept_periods(), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain WHERE created = 6000"), 1);
  ASSERT_TRUE(saver.shutdown().ok()) << "nothing kept: nothing to do";
}

INSTANTIATE_TEST_SUITE_P(AllBackends, DomainHistory, ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

// The overlap check needs no database rows: an empty domain_usage ends the
// run before any write.
class OverlapCheck : public SaverBackend {};

TEST_P(OverlapCheck, DoubleCountIsReportedOncePerChangeAndOutsideIdsAtDebug) {
  int tagged = 0;
  DomainHistorySaver saver(pool(), "srv", lock_, [&](const std::vector<ReportTag>& tags, const std::function<void()>& emit) {
    EXPECT_EQ(tags, (std::vector<ReportTag>{{"feature", "domain_zel"}}));
    ++tagged;
    emit();
  });
  ZelData data;
  data.domain_owners = registry({{7, {"/d7", std::nullopt, 1000}}, {8, {"/d8", std::nullopt, 1000}}});
  ZelUsageMap accounts = {{7, {}}, {8, {}}, {1000, {}}};
  data.zel_usages_5s = std::make_shared<const ZelUsageMap>(accounts);
  data.stats[7].parent_zep_id = 1000;  // inside its owner's container: double-counted
  data.stats[8].parent_zep_id = 5;     // elsewhere: reported as an account

  auto errors = [](const testing::LogCapture& cap) {
    int n = 0;
    for (const auto& r : cap.records()) n += r.message == kDoubleCount ? 1 : 0;
    return n;
  };
  testing::LogCapture cap;
  ASSERT_TRUE(saver.execute(data).ok());
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(errors(cap), 1);
  EXPECT_EQ(tagged, 1);
  auto err = cap.find(kDoubleCount);
  EXPECT_EQ(testing::LogCapture::field(*err, "domain_ids"), "[7]");
  EXPECT_EQ(testing::LogCapture::field(*err, "accounts"), "3");
  auto outside = cap.find(kOutside);
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*outside, "domain_ids"), "[8]");

  data.stats.erase(7);  // absent from stats: outside, and the report re-arms
  ASSERT_TRUE(saver.execute(data).ok());
  data.stats[7].parent_zep_id = 1000;
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_EQ(errors(cap), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain"), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, OverlapCheck, ::testing::Values(DbKind::Sqlite), testing::BackendName());

}  // namespace
}  // namespace tessorim
