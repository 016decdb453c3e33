// The connection pool's rules on a scripted opener: limits, waiting,
// ping-before-reuse, retry back-off and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "db/engine/connection_pool.hpp"
#include "db/engine/sqlite_connection.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using namespace std::chrono_literals;

struct FakeState {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> ping_ok{true};
};

class FakeConnection : public Connection {
 public:
  explicit FakeConnection(FakeState& s) : s_(s) { ++s_.opened; }
  ~FakeConnection() override { ++s_.closed; }
  Result<uint64_t, std::string> execute(const std::string&, const std::vector<SqlValue>&) override { return uint64_t{0}; }
  Result<RawResult, std::string> query(const std::string&, const std::vector<SqlValue>&) override { return RawResult{}; }
  Result<void, std::string> control(const char*) override { return {}; }
  bool ping() override { return s_.ping_ok; }
  bool healthy() const override { return true; }

 private:
  FakeState& s_;
};

std::shared_ptr<ConnectionPool> make_pool(FakeState& s, PoolOptions o) {
  return std::make_shared<ConnectionPool>(
      [&s](std::chrono::milliseconds) { return OpenResult(std::unique_ptr<Connection>(new FakeConnection(s))); }, o);
}

TEST(ConnectionPool, ReusesIdleConnectionsAndOpensUpToTheLimit) {
  FakeState s;
  PoolOptions o;
  o.max_connections = 2;
  o.acquire_timeout = 50ms;
  auto pool = make_pool(s, o);
  ASSERT_TRUE(pool->open_first().ok());
  EXPECT_EQ(s.opened, 1);
  {
    auto a = pool->acquire();
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(s.opened, 1);  // the first connection was reused
    auto b = pool->acquire();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(s.opened, 2);
    auto c = pool->acquire();  // the limit is reached: waits, then times out
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), kPoolTimedOut);
  }
  EXPECT_EQ(pool->open_count(), 2u);
  auto again = pool->acquire();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(s.opened, 2);
}

TEST(ConnectionPool, WaiterGetsTheConnectionThatComesBack) {
  FakeState s;
  PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = 5000ms;
  auto pool = make_pool(s, o);
  auto held = pool->acquire();
  ASSERT_TRUE(held.ok());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = pool->acquire();
    got = c.ok();
  });
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(held).value(); }
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(s.opened, 1);
}

TEST(ConnectionPool, ReplacesAConnectionThatFailsItsPing) {
  FakeState s;
  auto pool = make_pool(s, PoolOptions{});
  ASSERT_TRUE(pool->open_first().ok());
  s.ping_ok = false;
  auto c = pool->acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(s.closed, 1);
}

TEST(ConnectionPool, ClosesIdleConnectionsPastTheirIdleTime) {
  FakeState s;
  testing::FakeClock clock;
  PoolOptions o;
  o.clock = &clock;
  auto pool = make_pool(s, o);
  ASSERT_TRUE(pool->open_first().ok());
  clock.advance(601s);
  auto c = pool->acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(s.closed, 1);
}

TEST(ConnectionPool, RetriesRefusedOpensWithCappedDoublingWaitsUntilTheTimeout) {
  testing::FakeClock clock;
  int attempts = 0;
  PoolOptions o;
  o.clock = &clock;
  o.acquire_timeout = 1000ms;
  ConnectionPool pool(
      [&](std::chrono::milliseconds) {
        ++attempts;
        return OpenResult(OpenError{"error communicating with database: Connection refused", true, 0});
      },
      o);
  auto r = pool.open_first();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(kPoolTimedOut) +
                           " (last attempt: error communicating with database: Connection refused)");
  ASSERT_GE(clock.sleeps.size(), 5u);
  EXPECT_EQ(clock.sleeps[0], 10ms);
  EXPECT_EQ(clock.sleeps[1], 20ms);
  EXPECT_EQ(clock.sleeps[2], 40ms);
  for (auto d : clock.sleeps) EXPECT_LE(d, 200ms);  // a fifth of the time left at the start
  EXPECT_EQ(attempts, static_cast<int>(clock.sleeps.size()));
}

// An opener whose answer the test sets: a connection, or the failure.
struct ScriptedOpener {
  FakeState state;
  std::optional<OpenError> failure;
  int attempts = 0;
  OpenResult operator()() {
    ++attempts;
    if (failure) return *failure;
    return OpenResult(std::unique_ptr<Connection>(new FakeConnection(state)));
  }
};

OpenError refused() {
  OpenError e{"error communicating with database: connection to server failed: Connection refused", true, 0};
  e.no_server = true;
  e.cause = "Connection refused";
  return e;
}
OpenError too_many_clients() {
  return OpenError{"error returned from database: sorry, too many clients already", true, 0};
}
OpenError wrong_password() {
  return OpenError{"error returned from database: password authentication failed for user \"u\"", false, 0};
}

// How long each acquisition may wait: the short outage wait for the one
// that finds no server answering, one attempt without waiting for those
// after it until an open succeeds, the whole time-out for a server that
// answers busy and for a pool without an outage wait (the tools), none for
// a refused password.
// Each case: the outage wait, then per acquisition the opener's answer,
// the fake time it took and its error ("" for a connection).
TEST(ConnectionPool, OutageWaitBoundsAcquisitionsWhileNoServerAnswers) {
  using Answer = std::optional<OpenError>;
  struct Step {
    Answer answer;
    std::chrono::milliseconds takes;
    std::string error;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds outage_wait;
    std::vector<Step> steps;
  };
  const std::string refused_timeout = std::string(kPoolTimedOut) + " (last attempt: Connection refused)";
  const std::string busy_timeout =
      std::string(kPoolTimedOut) + " (last attempt: error returned from database: sorry, too many clients already)";
  const Case cases[] = {
      {"daemon: outage, recovery, outage again",
       1000ms,
       {{refused(), 1000ms, refused_timeout},
        {refused(), 0ms, refused_timeout},
        {std::nullopt, 0ms, ""},
        {refused(), 1000ms, refused_timeout}}},
      {"daemon: a busy server is waited for in full", 1000ms, {{too_many_clients(), 30000ms, busy_timeout}}},
      {"daemon: a server answering busy after refusals", 1000ms,
       {{refused(), 1000ms, refused_timeout}, {too_many_clients(), 30000ms, busy_timeout}}},
      {"tool: a refused port costs the whole wait and says why", 0ms,
       {{refused(), 30000ms, refused_timeout}, {refused(), 30000ms, refused_timeout}}},
      {"a wrong password is reported at once", 1000ms,
       {{wrong_password(), 0ms, wrong_password().text}, {refused(), 1000ms, refused_timeout},
        {wrong_password(), 0ms, wrong_password().text}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    ScriptedOpener opener;
    PoolOptions o;
    o.clock = &clock;
    o.outage_wait = c.outage_wait;
    auto pool = std::make_shared<ConnectionPool>([&](std::chrono::milliseconds) { return opener(); }, o);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("acquisition " + std::to_string(i));
      const Step& step = c.steps[i];
      opener.failure = step.answer;
      opener.state.ping_ok = !step.answer;  // a kept connection is lost with its server
      const auto before = clock.steady_now();
      auto r = pool->acquire();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - before), step.takes);
      if (step.error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), step.error);
      }
    }
  }
}

// The outage is logged when it begins and when it ends, not per attempt;
// start-up's first open keeps the whole time-out.
TEST(ConnectionPool, OutageIsLoggedOncePerChangeAndStartUpWaitsInFull) {
  testing::FakeClock clock;
  ScriptedOpener opener;
  PoolOptions o;
  o.clock = &clock;
  o.outage_wait = 1000ms;
  auto pool = std::make_shared<ConnectionPool>([&](std::chrono::milliseconds) { return opener(); }, o);
  opener.failure = refused();
  const auto before = clock.steady_now();
  ASSERT_FALSE(pool->open_first().ok());
  EXPECT_EQ(clock.steady_now() - before, o.acquire_timeout);
  testing::LogCapture cap;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool->acquire().ok());
  opener.failure.reset();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool->acquire().ok());
  size_t down = 0, up = 0;
  for (const auto& rec : cap.records()) {
    down += rec.message.rfind("database server not answering", 0) == 0;
    up += rec.message == "database server answering again";
  }
  // The pool counted the server down during start-up already, so the
  // acquisitions log only its return.
  EXPECT_EQ(down, 0u);
  EXPECT_EQ(up, 1u);
  opener.failure = refused();
  opener.state.ping_ok = false;
  ASSERT_FALSE(pool->acquire().ok());
  ASSERT_FALSE(pool->acquire().ok());
  down = 0;
  for (const auto& rec : cap.records()) down += rec.message.rfind("database server not answering", 0) == 0;
  EXPECT_EQ(down, 1u);
}

TEST(ConnectionPool, OtherOpenFailuresAreReturnedAtOnce) {
  int attempts = 0;
  ConnectionPool pool(
      [&](std::chrono::milliseconds) {
        ++attempts;
        return OpenResult(OpenError{"error returned from database: denied", false, 1045});
      },
      PoolOptions{});
  auto r = pool.open_first();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error returned from database: denied");
  EXPECT_EQ(attempts, 1);
}

TEST(ConnectionPool, CloseRefusesLaterAcquisitionsAndWaitsForHandedOutOnes) {
  FakeState s;
  auto pool = make_pool(s, PoolOptions{});
  auto held = pool->acquire();
  ASSERT_TRUE(held.ok());
  std::thread closer([&] { pool->close(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pool->is_closed());
  auto later = pool->acquire();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), kPoolClosed);
  { auto drop = std::move(held).value(); }
  closer.join();
  EXPECT_EQ(pool->open_count(), 0u);
  EXPECT_EQ(s.closed, s.opened.load());
}

TEST(ConnectionPool, SlowAcquisitionIsLoggedAsWarning) {
  testing::LogCapture cap;
  testing::FakeClock clock;
  PoolOptions o;
  o.clock = &clock;
  int calls = 0;
  ConnectionPool* raw = nullptr;
  FakeState s;
  auto pool = std::make_shared<ConnectionPool>(
      [&](std::chrono::milliseconds) {
        if (calls++ > 0) clock.advance(3s);  // the second open is slow
        return OpenResult(std::unique_ptr<Connection>(new FakeConnection(s)));
      },
      o);
  raw = pool.get();
  auto a = raw->acquire();
  EXPECT_FALSE(cap.contains("acquired connection, but time to acquire exceeded slow threshold"));
  auto b = raw->acquire();
  ASSERT_TRUE(b.ok());
  auto rec = cap.find("acquired connection, but time to acquire exceeded slow threshold");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->level, LogLevel::Warn);
}

// A connection whose PRAGMAs fail as a locked, a read-only and a broken
// database make them fail.
class PragmaFailures : public FakeConnection {
 public:
  explicit PragmaFailures(FakeState& s) : FakeConnection(s) {}
  Result<RawResult, std::string> query(const std::string& sql, const std::vector<SqlValue>&) override {
    ran.push_back(sql);
    if (sql == "PRAGMA journal_mode = DELETE") return std::string("error returned from database: (code: 5) database is locked");
    if (sql == "PRAGMA synchronous = FULL")
      return std::string("error returned from database: (code: 8) attempt to write a readonly database");
    if (sql == "PRAGMA optimize") return std::string("error returned from database: (code: 11) disk image is malformed");
    return RawResult{};
  }
  std::vector<std::string> ran;
};

TEST(SqlitePragmas, FailuresAreSkippedOrWarnedAndNeverStopTheList) {
  FakeState s;
  PragmaFailures conn(s);
  testing::LogCapture cap(LogLevel::Debug);
  apply_sqlite_pragmas(conn);
  EXPECT_EQ(conn.ran, (std::vector<std::string>{"PRAGMA journal_mode = DELETE", "PRAGMA synchronous = FULL",
                                                "PRAGMA cache_size = -16000", "PRAGMA busy_timeout = 5000",
                                                "PRAGMA temp_store = MEMORY", "PRAGMA optimize"}));
  auto locked = cap.find("SQLite PRAGMA journal_mode skipped (error returned from database: (code: 5) database is locked)");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->level, LogLevel::Debug);
  EXPECT_TRUE(cap.contains(
      "SQLite PRAGMA synchronous skipped (error returned from database: (code: 8) attempt to write a readonly database)"));
  EXPECT_TRUE(cap.contains("SQLite PRAGMA cache_size set successfully"));
  auto warned = cap.find("Failed to set SQLite PRAGMA optimize: error returned from database: (code: 11) disk image is malformed");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->level, LogLevel::Warn);
  EXPECT_EQ(warned->target, "tessorim_db::engine");
}

}  // namespace
}  // namespace tessorim
