// A database server that vanishes without closing its connections: every
// packet of the connection dropped, while the statement runs or before it
// is sent. The statement must end with a connection error within some
// seconds, not after the kernel's quarter of an hour of retransmits, and
// the pool must open a new connection once the server can be reached
// again. Runs on the test servers, through a route that can be cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/lossy_route.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

enum class Cut { WhileTheStatementRuns, BeforeItIsSent };

struct LostServerCase {
  DbKind kind;
  Cut when;
};

std::string case_name(const ::testing::TestParamInfo<LostServerCase>& info) {
  return testing::backend_label(info.param.kind) +
         (info.param.when == Cut::WhileTheStatementRuns ? "WhileTheStatementRuns" : "BeforeItIsSent");
}

class LostServer : public ::testing::TestWithParam<LostServerCase> {};

// The test server's URL with its port replaced by `port`; empty when the
// URL names no 127.0.0.1 port.
std::string via_port(const std::string& url, uint16_t* server_port, uint16_t port) {
  static const std::regex kHostPort(R"(@127\.0\.0\.1:([0-9]+)/)");
  std::smatch m;
  if (!std::regex_search(url, m, kHostPort)) return "";
  *server_port = static_cast<uint16_t>(std::stoi(m[1].str()));
  return m.prefix().str() + "@127.0.0.1:" + std::to_string(port) + "/" + m.suffix().str();
}

TEST_P(LostServer, StatementEndsSoonAndThePoolRecovers) {
  const DbKind kind = GetParam().kind;
  const Cut when = GetParam().when;
  const char* base = std::getenv(testing::backend_env(kind));
  if (base == nullptr || *base == '\0') {
    if (testing::running_under_ci()) FAIL() << testing::backend_env(kind) << " is not set";
    GTEST_SKIP() << testing::backend_env(kind) << " is not set: no server for this test";
  }
  uint16_t server_port = 0;
  if (via_port(base, &server_port, 0).empty()) FAIL() << "the test server's URL names no 127.0.0.1 port: " << base;
  testing::LossyRoute route(server_port);
  if (!route.unavailable_reason().empty()) {
    if (testing::running_under_ci()) FAIL() << route.unavailable_reason();
    GTEST_SKIP() << route.unavailable_reason();
  }

  // Long enough for the unmended wait to show, well short of the kernel's.
  constexpr auto kGuard = seconds(60);
  const char* one_sql = kind == DbKind::Mysql ? "SELECT 1" : "SELECT CAST(1 AS BIGINT)";
  const char* sleep_sql = kind == DbKind::Mysql ? "DO SLEEP(3)" : "SELECT pg_sleep(3)";
  std::mutex mutex;
  std::condition_variable changed;
  bool statement_done = false;
  std::atomic<bool> guard_fired{false};
  std::string setup_failure, statement_error, after_error;
  bool statement_failed = false;
  int64_t after = 0;
  steady_clock::duration waited{};

  std::thread guard;
  const std::string entered = route.run_inside([&] {
    PoolOptions options;
    options.acquire_timeout = std::chrono::milliseconds(5000);
    auto pool = connect_pool_url(kind, via_port(base, &server_port, route.port()), options);
    if (!pool.ok()) {
      setup_failure = "cannot connect through the route: " + pool.error().display();
      return;
    }
    auto first = fetch_i64(*pool, one_sql);
    if (!first.ok() || first.value() != 1) {
      setup_failure = "the route does not carry a statement: " + (first.ok() ? std::to_string(first.value()) : first.error().display());
      return;
    }
    guard = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, kGuard, [&] { return statement_done; })) {
        guard_fired = true;
        route.reset_all();
      }
    });
    std::thread cutter;
    if (when == Cut::BeforeItIsSent) {
      route.cut();
    } else {
      cutter = std::thread([&] {
        std::this_thread::sleep_for(seconds(1));
        route.cut();
      });
    }
    const auto start = steady_clock::now();
    auto result = execute_sql(*pool, sleep_sql);
    waited = steady_clock::now() - start;
    if (cutter.joinable()) cutter.join();
    statement_failed = !result.ok();
    if (!result.ok()) statement_error = result.error().display();
    {
      std::lock_guard<std::mutex> lock(mutex);
      statement_done = true;
    }
    changed.notify_all();
    guard.join();

    route.mend();
    auto again = fetch_i64(*pool, one_sql);
    if (again.ok())
      after = again.value();
    else
      after_error = again.error().display();
    pool->close();
  });
  ASSERT_EQ(entered, "");
  ASSERT_EQ(setup_failure, "");

  EXPECT_FALSE(guard_fired) << "the statement still waited on the vanished server after "
                            << kGuard.count() << " s";
  EXPECT_TRUE(statement_failed) << "a statement whose answer never came reported success";
  EXPECT_LT(waited, seconds(40)) << statement_error;
  EXPECT_EQ(after, 1) << "once the server can be reached again the pool should work: " << after_error;
}

INSTANTIATE_TEST_SUITE_P(Backends, LostServer,
                         ::testing::Values(LostServerCase{DbKind::Postgresql, Cut::WhileTheStatementRuns},
                                           LostServerCase{DbKind::Postgresql, Cut::BeforeItIsSent},
                                           LostServerCase{DbKind::Mysql, Cut::WhileTheStatementRuns},
                                           LostServerCase{DbKind::Mysql, Cut::BeforeItIsSent}),
                         case_name);

}  // namespace
}  // namespace tessorim
