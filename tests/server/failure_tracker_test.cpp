// Failure classes, the report throttle, the transient grace, the early
// retry of hourly plugins, crash-report scopes and schema recovery.
#include "server/failure_tracker.hpp"

#include <gtest/gtest.h>

#include "server/schema_recovery.hpp"
#include "server/tick_loop.hpp"
#include "tests/server/pipeline_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;
using testing::FakePlugin;
using testing::LogCapture;
using testing::RecordingReportScope;
using testing::StoppingClock;

// Each row gives an error, the class text derived from it and whether that class counts as
// transient. Database errors are told apart by their message text, the other kinds by the kind of
// error.
TEST(FailureClass, ClassifiesEveryKindAndDatabaseText) {
  struct Case {
    CoreError error;
    const char* cls;
    bool transient;
  };
  const std::string pre = "error returned from database: ";
  // SQLite's extended codes are reduced to their low byte: 517 is 2 * 256 + 5 and becomes busy,
  // 2067 is 8 * 256 + 19 and becomes constraint, and -1 becomes 255. A sign or a missing closing
  // bracket is accepted, while text that is no number, or one too large, falls back to "returned".
  // The MySQL rows start with the error number followed by the SQLSTATE in brackets.
  const Case cases[] = {
      {CoreError::database(pre + "(code: 5) database is locked"), "database:sqlite-busy", true},
      {CoreError::database(pre + "(code: 517) database is locked"), "database:sqlite-busy", true},
      {CoreError::database(pre + "(code: 6) table locked"), "database:sqlite-locked", true},
      {CoreError::database(pre + "(code: 9) interrupted"), "database:sqlite-9", false},
      {CoreError::database(pre + "(code: 1) no such table: x"), "database:sqlite-error", false},
      {CoreError::database(pre + "(code: 2067) UNIQUE constraint failed"), "database:sqlite-constraint", false},
      {CoreError::database(pre + "(code: 26"), "database:sqlite-notadb", false},
      {CoreError::database(pre + "(code: +14)"), "database:sqlite-cantopen", false},
      {CoreError::database(pre + "(code: -1)"), "database:sqlite-255", false},
      {CoreError::database(pre + "(code: abc)"), "database:returned", false},
      {CoreError::database(pre + "(code: )"), "database:returned", false},
      {CoreError::database(pre + "(code: -)"), "database:returned", false},
      {CoreError::database(pre + "(code: 99999999999999999999)"), "database:returned", false},
      {CoreError::database(pre + "1213 (40001): Deadlock found"), "database:mysql-1213", true},
      {CoreError::database(pre + "1205 (HY000): Lock wait timeout"), "database:mysql-1205", true},
      {CoreError::database(pre + "1146 (42S02): Table doesn't exist"), "database:mysql-1146", false},
      {CoreError::database(pre + "relation \"x\" does not exist"), "database:returned", false},
      {CoreError::database("pool timed out while waiting for an open connection"), "database:pool-timeout", false},
      {CoreError::database("error communicating with database: Connection refused"), "database:connection", false},
      {CoreError::database("something else"), "database:other", false},
      {CoreError::config("x"), "config", false},
      {CoreError::io_errno(2), "io", false},
      {CoreError::parse("x"), "parse", false},
      {CoreError::plugin("P", "x"), "plugin", false},
      {CoreError::plugin_timeout("P", 30), "plugin-timeout", false},
      {CoreError::db_schema_failure("P", "x"), "db-schema-failure", false},
      {CoreError::unsupported_zel_version(4), "unsupported-zel-version", false},
      {CoreError::user_not_found("bob"), "user-not-found", false},
      {CoreError::user_lookup_failed("bob", 5), "user-lookup-failed", false},
      {CoreError::chart("x"), "chart", false},
      {CoreError::migration("x"), "migration", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    const std::string cls = failure_class(c.error);
    EXPECT_EQ(cls, c.cls);
    // Transience is decided from the class text alone, so renaming a class means changing both
    // functions together.
    EXPECT_EQ(is_transient_failure_class(cls), c.transient);
  }
}

// A record belongs to a pair of plugin and class and holds the time of the last report. Calls that
// return false must leave that time alone, or a steadily failing plugin would not be reported
// again.
TEST(FailureThrottle, ReportsOncePerWindowPerPairUntilCleared) {
  FailureThrottle t;
  const MonoTime t0{std::chrono::seconds(100)};
  EXPECT_TRUE(t.should_report_failure("P", "plugin", t0));
  EXPECT_FALSE(t.should_report_failure("P", "plugin", t0 + 3599s));
  EXPECT_TRUE(t.should_report_failure("P", "io", t0 + 10s)) << "classes are throttled independently";
  EXPECT_TRUE(t.should_report_failure("Q", "plugin", t0 + 10s));
  // Exactly 3600 s after the report the window is over, so this call reports and starts a new
  // window at t0 + 3600 s.
  EXPECT_TRUE(t.should_report_failure("P", "plugin", t0 + 3600s));
  // Counted from the second report this is 7199 - 3600 = 3599 s, one second short of a new report.
  EXPECT_FALSE(t.should_report_failure("P", "plugin", t0 + 7199s)) << "the hour counts from the last report";
  EXPECT_FALSE(t.should_report_failure("P", "plugin", t0)) << "a clock reading earlier counts as no time";
  // Clearing drops P's records for both classes, "plugin" and "io", and leaves Q alone.
  t.clear_plugin("P");
  EXPECT_EQ(t.reported_count(), 1u) << "only Q's record is left";
  // The same pair at the same time was suppressed a few lines above; it reports now because its
  // record is gone.
  EXPECT_TRUE(t.should_report_failure("P", "plugin", t0 + 7199s));
}

// Drives a one-plugin pipeline with a 5 s interval on the fake clock.
class FailureLoopTest : public ::testing::Test {
 protected:
  // The pipeline owns the plugin; the returned reference lets a test change its behaviour between
  // ticks and dangles once pipeline_ is cleared.
  FakePlugin& add(std::string name, uint32_t order = 1000) {
    auto p = std::make_unique<FakePlugin>(std::move(name), order, &clock_);
    FakePlugin& ref = *p;
    pipeline_.push_back(std::move(p));
    return ref;
  }
  // A vector of unique_ptr cannot be copied, so the loop works on the fixture's own pipeline.
  // Clear or refill it only when no loop from an earlier case is alive.
  std::unique_ptr<TickLoop> make_loop(ReportScope& reports) {
    return std::make_unique<TickLoop>(pipeline_, 5, clock_.flag, TickLoopServices{clock_, reports, recovery_});
  }
  // The whole message must match, so a reported failure and its variant with a "(repeat; ...)" or
  // "(transient; ...)" suffix are counted apart.
  static size_t count(const LogCapture& cap, const std::string& message) {
    size_t n = 0;
    for (auto& r : cap.records())
      if (r.message == message) ++n;
    return n;
  }
  StoppingClock clock_;
  SchemaRecovery recovery_;
  InactiveReportScope inactive_;
  std::vector<std::unique_ptr<Plugin>> pipeline_;
};

TEST_F(FailureLoopTest, RepeatedFailureIsReportedOnceAnHourAndASuccessResets) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& p = add("P");
  p.fail_with = CoreError::plugin("P", "broken");
  auto loop = make_loop(inactive_);
  const std::string reported = "Plugin 'P' execution failed: plugin";
  const std::string repeat = reported + " (repeat; suppressed from Sentry)";

  loop->iterate();
  auto rec = cap.find(reported);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->level, LogLevel::Error);
  EXPECT_EQ(LogCapture::field(*rec, "plugin"), "\"P\"");
  EXPECT_EQ(LogCapture::field(*rec, "cause"), "\"plugin\"");
  EXPECT_EQ(LogCapture::field(*rec, "error"), CoreError::plugin("P", "broken").display());

  // The first iteration ran at 0 s and each one moves the clock on by 5 s, so 719 more end at 719
  // * 5 = 3595 s, still inside the hour.
  for (int i = 1; i < 720; ++i) loop->iterate();  // up to 3595 s
  EXPECT_EQ(count(cap, reported), 1u);
  EXPECT_EQ(count(cap, repeat), 719u);
  EXPECT_EQ(cap.find(repeat)->level, LogLevel::Warn);
  loop->iterate();  // 3600 s after the report
  EXPECT_EQ(count(cap, reported), 2u);

  p.fail_with.reset();
  loop->iterate();
  p.fail_with = CoreError::plugin("P", "broken");
  loop->iterate();
  // This failure comes at 3610 s, only 10 s after the second report. Without the success at 3605 s
  // it would have been logged as a repeat.
  EXPECT_EQ(count(cap, reported), 3u) << "a success makes the next failure report at once";
}

// A transient class passes through three stages: retry messages during the first 900 s of the
// streak, then one real report, then the usual hourly suppression.
TEST_F(FailureLoopTest, SqliteBusyIsOnlyReportedAfterTheGrace) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& p = add("DBSaver");
  p.fail_with = CoreError::database("error returned from database: (code: 5) database is locked");
  auto loop = make_loop(inactive_);
  const std::string base = "Plugin 'DBSaver' execution failed: database:sqlite-busy";

  // 180 iterations at 5 s end at 179 * 5 = 895 s, the last one inside the grace.
  for (int i = 0; i < 180; ++i) loop->iterate();  // 0 s .. 895 s
  EXPECT_EQ(count(cap, base + " (transient; retrying)"), 180u);
  EXPECT_EQ(count(cap, base), 0u);
  loop->iterate();  // 900 s
  EXPECT_EQ(count(cap, base), 1u);
  for (int i = 0; i < 10; ++i) loop->iterate();
  EXPECT_EQ(count(cap, base), 1u);
  EXPECT_EQ(count(cap, base + " (repeat; suppressed from Sentry)"), 10u);

  p.fail_with.reset();
  // One success has to erase both the start of the transient streak and the report record; a
  // leftover streak would make a later busy error skip its grace.
  loop->iterate();
  EXPECT_FALSE(loop->throttle().has_transient_streak("DBSaver"));
  EXPECT_EQ(loop->throttle().reported_count(), 0u);
}

TEST_F(FailureLoopTest, HourlyPluginRetriesAMinuteAfterATransientFailureOnly) {
  struct Case {
    CoreError error;
    int runs_after_65s;
  };
  const Case cases[] = {
      {CoreError::database("error returned from database: 1213 (40001): Deadlock"), 2},
      {CoreError::database("error returned from database: (code: 1) no such table"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    // The previous case's loop is already destroyed at this point, so its plugin can be removed.
    pipeline_.clear();
    LogCapture cap(LogLevel::Info);
    FakePlugin& p = add("DBSaverX60");
    // With a period of an hour the next regular run would be at 3600 s, so a second run within 65
    // s can only be the early retry.
    p.period_ = 3600;
    p.fail_with = c.error;
    auto loop = make_loop(inactive_);
    loop->iterate();  // fails at 0 s
    for (int i = 0; i < 11; ++i) loop->iterate();  // 5 s .. 55 s
    EXPECT_EQ(p.runs, 1);
    loop->iterate();  // 60 s
    // Covers 65 s as well, so the check does not depend on which of the two ticks around the
    // minute starts the retry.
    loop->iterate();  // 65 s
    // The deadlock is transient and gives a second run; the missing table is not, so that plugin
    // stays at one run and waits for its normal period.
    EXPECT_EQ(p.runs, c.runs_after_65s);
  }
}

// A 60 s plugin comes round again within a minute anyway, so its recorded start must stay the real
// one and not be shifted for an early retry.
TEST_F(FailureLoopTest, ShortPeriodsAreNotMovedByATransientFailure) {
  LogCapture cap(LogLevel::Info);
  FakePlugin& p = add("P");
  p.period_ = 60;
  p.fail_with = CoreError::database("error returned from database: 1205 (HY000): Lock wait timeout");
  auto loop = make_loop(inactive_);
  // A single tick() is used in place of iterate(), so the recorded start can be compared with the
  // fake clock's present time.
  loop->tick();
  EXPECT_EQ(loop->last_start(0), clock_.steady_now());
}

// An active client gets one scope per reported failure. DomainSaverX60 gets a second one inside
// it, which adds a feature tag but no fingerprint. An inactive client gets no scope, though the
// failure is still logged.
TEST_F(FailureLoopTest, ActiveClientGetsFingerprintAndTagsInNestedScopes) {
  struct Case {
    const char* plugin;
    bool active;
    size_t scopes;
  };
  const Case cases[] = {{"P", true, 1}, {"DomainSaverX60", true, 2}, {"DomainSaverX60", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + (c.active ? " active" : " inactive"));
    pipeline_.clear();
    LogCapture cap(LogLevel::Info);
    RecordingReportScope reports(c.active);
    add(c.plugin).fail_with = CoreError::io_errno(2);
    // The temporary loop is gone at the end of this statement, before the next case clears the
    // pipeline.
    make_loop(reports)->tick();
    EXPECT_TRUE(cap.contains(std::string("Plugin '") + c.plugin + "' execution failed: io"));
    ASSERT_EQ(reports.calls.size(), c.scopes);
    // The inactive case recorded no calls, so indexing calls[0] below would be out of range.
    if (c.scopes == 0) continue;
    EXPECT_EQ(reports.calls[0].fingerprint,
              (std::vector<std::string>{"plugin-execution-failed", c.plugin, "io"}));
    EXPECT_EQ(reports.calls[0].tags, (std::vector<ReportTag>{{"error_cause", "io"}}));
    EXPECT_EQ(reports.calls[0].depth, 0);
    if (c.scopes == 2) {
      EXPECT_EQ(reports.calls[1].tags, (std::vector<ReportTag>{{"feature", "domain_zel"}}));
      EXPECT_TRUE(reports.calls[1].fingerprint.empty());
      // Depth 1 shows that this scope was opened while the outer one was still open, so its tag
      // adds to the outer tags.
      EXPECT_EQ(reports.calls[1].depth, 1);
    }
  }
}

TEST_F(FailureLoopTest, TransientAndSuppressedFailuresOpenNoScope) {
  LogCapture cap(LogLevel::Info);
  RecordingReportScope reports(true);
  FakePlugin& p = add("P");
  p.fail_with = CoreError::database("error returned from database: (code: 5) busy");
  auto loop = make_loop(reports);
  loop->iterate();
  // The busy error is still within its grace, so no scope is opened for it.
  EXPECT_TRUE(reports.calls.empty());
  p.fail_with = CoreError::parse("bad");
  // The change of class makes this a first failure that is reported at once; the next iteration
  // repeats it and is suppressed, which leaves one call.
  loop->iterate();
  loop->iterate();
  EXPECT_EQ(reports.calls.size(), 1u) << "only the reported parse failure opens a scope";
}

class SchemaRecoveryTest : public FailureLoopTest {
 protected:
  // Replaces the recovery that has no steps before the test body builds its loop. The callbacks
  // note their step first and read the result member when called, so a test can choose the outcome
  // afterwards and a failing step is still recorded.
  void SetUp() override {
    recovery_ = SchemaRecovery(
        [this]() -> Status {
          steps_.push_back("create");
          return create_result_;
        },
        [this]() -> Status {
          steps_.push_back("migrate");
          return migrate_result_;
        });
  }
  std::vector<std::string> steps_;
  // A default Status means success, so a test sets only the step it wants to fail.
  Status create_result_;
  Status migrate_result_;
};

TEST_F(SchemaRecoveryTest, SchemaFailureRunsCreateThenMigrate) {
  LogCapture cap(LogLevel::Info);
  // The error names a different plugin from the one that ran: the failure line uses the pipeline's
  // plugin, while the recovery messages use the name carried in the error.
  add("DBSaver").fail_with = CoreError::db_schema_failure("HistorySaver", "no such table: zel_history");
  make_loop(inactive_)->tick();
  EXPECT_TRUE(cap.contains("Plugin 'DBSaver' execution failed: db-schema-failure"));
  auto warn = cap.find("DB schema error reported; running non-destructive schema recovery");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, LogLevel::Warn);
  EXPECT_EQ(LogCapture::field(*warn, "plugin"), "\"HistorySaver\"");
  auto done = cap.find("schema recovery complete");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(LogCapture::field(*done, "plugin"), "\"HistorySaver\"");
  EXPECT_EQ(steps_, (std::vector<std::string>{"create", "migrate"}));
}

// Throttling limits reports, not repairs: two failing ticks run create and migrate twice, which
// makes four steps although the second failure is logged as a repeat.
TEST_F(SchemaRecoveryTest, RecoveryRunsEvenWhenTheFailureIsSuppressed) {
  LogCapture cap(LogLevel::Info);
  add("DBSaver").fail_with = CoreError::db_schema_failure("DBSaver", "x");
  auto loop = make_loop(inactive_);
  loop->tick();
  loop->tick();
  EXPECT_TRUE(cap.contains("Plugin 'DBSaver' execution failed: db-schema-failure (repeat; suppressed from Sentry)"));
  EXPECT_EQ(steps_.size(), 4u);
}

TEST_F(SchemaRecoveryTest, FailedCreateStopsAndIsReportedOnceAnHour) {
  LogCapture cap(LogLevel::Info);
  create_result_ = CoreError::database("disk I/O error");
  add("DBSaver").fail_with = CoreError::db_schema_failure("DBSaver", "x");
  auto loop = make_loop(inactive_);
  loop->tick();
  // The migration relies on the create step having succeeded, so it must not run after a failure
  // there.
  EXPECT_EQ(steps_, (std::vector<std::string>{"create"}));
  auto err = cap.find("schema recovery failed");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->level, LogLevel::Error);
  EXPECT_EQ(LogCapture::field(*err, "error"), "Database error: disk I/O error");
  EXPECT_FALSE(cap.contains("schema recovery complete"));
  // The recovery's own failure is throttled like a plugin's: the second one within the hour drops
  // to a warning with the repeat suffix.
  loop->tick();
  auto rep = cap.find("schema recovery failed (repeat; suppressed from Sentry)");
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->level, LogLevel::Warn);
}

// Both steps have to succeed for a recovery to count; a failure in the second is reported just
// like one in the first.
TEST_F(SchemaRecoveryTest, FailedMigrationIsAFailedRecovery) {
  LogCapture cap(LogLevel::Info);
  migrate_result_ = CoreError::migration("step 3 failed");
  add("DBSaver").fail_with = CoreError::db_schema_failure("DBSaver", "x");
  make_loop(inactive_)->tick();
  EXPECT_EQ(steps_, (std::vector<std::string>{"create", "migrate"}));
  EXPECT_TRUE(cap.contains("schema recovery failed"));
}

// A default-constructed recovery has nothing to run and must return an error, because success
// would be logged as a completed recovery.
TEST(SchemaRecoveryNoDb, RunWithoutStepsFails) {
  SchemaRecovery none;
  EXPECT_FALSE(none.run().ok());
}

}  // namespace
}  // namespace tessorim
