// The statement operations, the decoding table and the pool's connection
// rules, run as one table of cases on SQLite, MySQL and PostgreSQL.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "backend_fixture.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/migrations/history_rows.hpp"
#include "tests/support/hidden_library.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::ScratchDb;

std::vector<std::string> values_of(const TextRow& row) {
  std::vector<std::string> out;
  for (const auto& [name, value] : row) out.push_back(value);
  return out;
}

class EngineBackend : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override { TESSORIM_REQUIRE_DB(db_); }
  DbPool& pool() { return db_.pool(); }
  DbKind kind() const { return GetParam(); }
  std::string ph(uint32_t n) const { return kind() == DbKind::Postgresql ? "$" + std::to_string(n) : "?"; }
  void make_table() {
    ASSERT_TRUE(execute_sql(pool(), "CREATE TABLE t (id INTEGER NOT NULL, name VARCHAR(64), big BIGINT, PRIMARY KEY (id))").ok());
  }

  ScratchDb db_{GetParam()};
};

TEST_P(EngineBackend, BatchWithADuplicateKeyLeavesNothingBehind) {
  make_table();
  std::string ins = "INSERT INTO t (id, name) VALUES (" + ph(1) + ", " + ph(2) + ")";
  std::string dup_sql = "INSERT INTO t (id, name) VALUES (" + ph(1) + ", 'third')";
  std::vector<BoundQuery> batch = {
      {ins, {SqlValue::Int(1), SqlValue::Text("one")}},
      {ins, {SqlValue::Int(2), SqlValue::Text("two")}},
      {dup_sql, {SqlValue::Int(1)}},
  };
  testing::LogCapture cap(LogLevel::Debug);
  auto r = execute_batch(pool(), batch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  const std::string shown = r.error().display();
  EXPECT_EQ(shown.rfind("Database error: error returned from database: ", 0), 0u) << shown;
  EXPECT_EQ(shown.find("INSERT"), std::string::npos) << "the SQL must not be in the error";

  auto left = fetch_i64(pool(), "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), 0);

  int failures = 0;
  for (const auto& rec : cap.records()) {
    if (rec.message.rfind("SQL query failed: ", 0) != 0) continue;
    ++failures;
    EXPECT_EQ(rec.level, LogLevel::Debug);
    EXPECT_EQ(rec.target, "tessorim_db::engine");
    EXPECT_TRUE(rec.fields.empty());
    EXPECT_EQ(rec.message, "SQL query failed: " + r.error().text() + ": " + dup_sql);
  }
  EXPECT_EQ(failures, 1);

  // The connection went back clean: a new batch commits.
  auto ok = execute_batch(pool(), {{ins, {SqlValue::Int(5), SqlValue::Text("five")}}});
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(fetch_i64(pool(), "SELECT COUNT(*) FROM t").value(), 1);
}

// A commit reports success exactly when the transaction's rows are
// stored. PostgreSQL rolls back a transaction in which a statement failed
// and answers its COMMIT as if nothing were wrong; MySQL and SQLite keep
// the statements that succeeded.
TEST_P(EngineBackend, CommitReportsSuccessOnlyWhenTheRowsAreStored) {
  make_table();
  auto session = DbSession::open(pool());
  ASSERT_TRUE(session.ok()) << session.error().display();
  ASSERT_TRUE(session->begin().ok());
  ASSERT_TRUE(session->execute_with("INSERT INTO t (id, name) VALUES (1, 'one')", {}).ok());
  EXPECT_FALSE(session->execute_with("INSERT INTO no_such_table (id) VALUES (1)", {}).ok());
  auto committed = session->commit();
  EXPECT_FALSE(session->in_transaction());
  auto stored = fetch_i64(pool(), "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(committed.ok(), stored.value() == 1)
      << "commit " << (committed.ok() ? "succeeded" : "failed") << " with " << stored.value() << " rows stored";
  if (kind() == DbKind::Postgresql) {
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().display(),
              "Database error: error returned from database: the transaction was rolled back, since a statement in it "
              "had failed");
  }
  // The session's connection is back out of the transaction.
  EXPECT_TRUE(session->execute_with("INSERT INTO t (id, name) VALUES (2, 'two')", {}).ok());
}

TEST_P(EngineBackend, RowsAffectedOfStatementsAndBatches) {
  make_table();
  auto created = execute_sql(pool(), "CREATE TABLE u (id INTEGER NOT NULL)");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value(), 0u);
  auto total = execute_batch(pool(), {{"INSERT INTO t (id) VALUES (1), (2), (3)", {}},
                                      {"INSERT INTO t (id) VALUES (4), (5)", {}}});
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(total.value(), 5u);
  auto deleted = execute_sql(pool(), "DELETE FROM t WHERE id > 3");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted.value(), 2u);
  auto ddl = execute_sql(pool(), "CREATE INDEX ix_t_name ON t (name)");
  ASSERT_TRUE(ddl.ok());
  EXPECT_EQ(ddl.value(), 0u);
  auto updated = execute_with(pool(), "UPDATE t SET name = " + ph(1) + " WHERE id <= " + ph(2),
                              {SqlValue::Text("x"), SqlValue::Int(2)});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated.value(), 2u);
}

TEST_P(EngineBackend, EmptyBatchTouchesNoConnection) {
  pool().close();
  auto r = execute_batch(pool(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
  auto closed = execute_sql(pool(), "SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().display(), "Database error: attempted to acquire a connection on a closed pool");
}

TEST_P(EngineBackend, ParametersAreStoredAsGiven) {
  make_table();
  const std::string tricky = "it's; DROP TABLE t; -- \"quoted\" h\xc3\xa9";
  ASSERT_TRUE(execute_with(pool(), "INSERT INTO t (id, name, big) VALUES (" + ph(1) + ", " + ph(2) + ", " + ph(3) + ")",
                           {SqlValue::Int(1), SqlValue::Text(tricky), SqlValue::Null()})
                  .ok());
  ASSERT_TRUE(execute_with(pool(), "INSERT INTO t (id, name, big) VALUES (" + ph(1) + ", " + ph(2) + ", " + ph(3) + ")",
                           {SqlValue::Int(2), SqlValue::Null(), SqlValue::Int(INT64_MAX)})
                  .ok());
  auto rows = fetch_rows(pool(), "SELECT id, name AS label, big FROM t WHERE id >= " + ph(1) + " ORDER BY id",
                         {SqlValue::Int(1)});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (TextRow{{"id", "1"}, {"label", tricky}, {"big", "NULL"}}));
  EXPECT_EQ((*rows)[1], (TextRow{{"id", "2"}, {"label", "NULL"}, {"big", "9223372036854775807"}}));
  auto none = fetch_rows(pool(), "SELECT id FROM t WHERE id > 100", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(EngineBackend, FloatParametersRoundTrip) {
  ASSERT_TRUE(execute_sql(pool(), kind() == DbKind::Postgresql ? "CREATE TABLE f (v DOUBLE PRECISION)"
                                                               : "CREATE TABLE f (v DOUBLE PRECISION)")
                  .ok());
  for (double v : {0.1, -2.5, 1e21, 123456.789})
    ASSERT_TRUE(execute_with(pool(), "INSERT INTO f (v) VALUES (" + ph(1) + ")", {SqlValue::Float(v)}).ok());
  auto rows = fetch_rows(pool(), "SELECT v FROM f ORDER BY v", {});
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  for (auto& r : *rows) got.push_back(r[0].second);
  EXPECT_EQ(got, (std::vector<std::string>{"-2.5", "0.1", "123456.789", "1000000000000000000000"}));
}

// The decoding table: one statement per backend and the texts it gives.
TEST_P(EngineBackend, DecodingTable) {
  struct Setup {
    std::vector<std::string> statements;
    std::string select;
    std::vector<std::string> expected;
  } s;
  switch (kind()) {
    case DbKind::Sqlite:
      s = {{"CREATE TABLE r (v REAL, t TEXT)", "INSERT INTO r VALUES (42, '12')"},
           "SELECT 3.0, 1e21, NULL, x'00', 0.1, v, t, -7 FROM r",
           {"3", "1000000000000000000000", "NULL", "NULL", "0.1", "42", "12", "-7"}};
      break;
    case DbKind::Mysql:
      s = {{"CREATE TABLE m (i INT, u BIGINT UNSIGNED, b BOOLEAN, f FLOAT, d DOUBLE, de DECIMAL(10,4), "
            "s VARCHAR(10), vb VARBINARY(10), dt DATETIME, n INT) ENGINE=InnoDB",
            "INSERT INTO m VALUES (-5, 7, 1, 0.1, 2.5, 2.5000, 'txt', 'bin', '2020-01-01 00:00:00', NULL)"},
           "SELECT i, u, b, f, d, de, s, vb, dt, n, COUNT(*) OVER (), SUM(i) OVER (), 1e300 FROM m",
           {"-5", "NULL", "1", "0.10000000149011612", "2.5", "2.5", "txt", "NULL", "NULL", "NULL", "1", "-5",
            "1" + std::string(300, '0')}};
      break;
    case DbKind::Postgresql:
      s = {{"CREATE TABLE p (b BIGINT)", "INSERT INTO p VALUES (10)"},
           "SELECT SUM(b), AVG(5), 10::bigint, 5::int, 3::smallint, 2.5::float8, 'x'::text, 'n'::name, "
           "'c'::char(2), true, 1.5::real, NULL::int, 'NaN'::numeric, now() FROM p",
           {"10", "5", "10", "5", "3", "2.5", "x", "n", "c ", "NULL", "NULL", "NULL", "NULL", "NULL"}};
      break;
  }
  for (const auto& st : s.statements) ASSERT_TRUE(execute_sql(pool(), st).ok()) << st;
  auto rows = fetch_rows(pool(), s.select, {});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(values_of((*rows)[0]), s.expected);
}

// The rows a visitor sees are the rows fetch_rows returns: the same
// names, texts and readings of those texts, for every kind of value the
// backend gives; a visitor that stops ends the read without failing it,
// and the connection serves the next statement.
TEST_P(EngineBackend, VisitedRowsReadAsTheFetchedRowsAndMayStopEarly) {
  make_table();
  for (const char* values : {"(1, 'a', 9007199254740993)", "(2, NULL, -4)", "(3, '12', NULL)", "(4, '-0', 0)"})
    ASSERT_TRUE(execute_sql(pool(), std::string("INSERT INTO t (id, name, big) VALUES ") + values).ok());
  const std::string select = kind() == DbKind::Mysql
                                 ? "SELECT id, name, big, id * 2.5 AS d, CAST(id AS DOUBLE) / 3 AS f, NULL AS n FROM t ORDER BY id"
                                 : "SELECT id, name, big, id * 2.5 AS d, CAST(id AS DOUBLE PRECISION) / 3 AS f, NULL AS n "
                                   "FROM t ORDER BY id";
  auto fetched = fetch_rows(pool(), select, {});
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  ASSERT_EQ(fetched->size(), 4u);
  size_t visited = 0;
  auto all = for_each_row(pool(), select, {}, [&](const RowView& row) {
    const TextRow& expected = (*fetched)[visited++];
    EXPECT_EQ(row.size(), expected.size());
    for (size_t i = 0; i < expected.size() && i < row.size(); ++i) {
      EXPECT_EQ(row.name(i), expected[i].first);
      EXPECT_EQ(row.text(i), expected[i].second) << expected[i].first;
      EXPECT_EQ(row.i64(i), parse_opt_i64(expected[i].second)) << expected[i].second;
      auto f = parse_f64(expected[i].second);
      EXPECT_EQ(row.f64(i), f.ok() ? std::optional<double>(f.value()) : std::nullopt) << expected[i].second;
      EXPECT_EQ(row.find(expected[i].first), std::optional<size_t>(i));
    }
    return true;
  });
  ASSERT_TRUE(all.ok()) << all.error().display();
  EXPECT_EQ(visited, 4u);

  visited = 0;
  auto stopped = for_each_row(pool(), select, {}, [&](const RowView&) { return ++visited < 2; });
  ASSERT_TRUE(stopped.ok()) << stopped.error().display();
  EXPECT_EQ(visited, 2u);
  EXPECT_EQ(fetch_i64(pool(), "SELECT COUNT(*) FROM t").value(), 4);

  visited = 0;
  auto failed = for_each_row(pool(), "SELECT nothing FROM no_such_table", {}, [&](const RowView&) {
    ++visited;
    return true;
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(visited, 0u);
}

TEST_P(EngineBackend, ColumnNamesAreAliasesOrColumnNames) {
  make_table();
  ASSERT_TRUE(execute_sql(pool(), "INSERT INTO t (id, name) VALUES (1, 'a')").ok());
  auto rows = fetch_rows(pool(), "SELECT id, name AS n, id FROM t", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (TextRow{{"id", "1"}, {"n", "a"}, {"id", "1"}}));
}

TEST_P(EngineBackend, ScalarFetches) {
  make_table();
  ASSERT_TRUE(execute_sql(pool(), "CREATE TABLE e (created INTEGER)").ok());
  auto count = fetch_i64(pool(), "SELECT COUNT(*) FROM e");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 0);

  auto max_empty = fetch_i64(pool(), "SELECT MAX(created) FROM e");
  if (kind() == DbKind::Sqlite) {
    ASSERT_TRUE(max_empty.ok());
    EXPECT_EQ(max_empty.value(), 0);
  } else {
    ASSERT_FALSE(max_empty.ok());
    EXPECT_EQ(max_empty.error().text().rfind("error occurred while decoding column 0: ", 0), 0u);
  }
  auto opt_empty = fetch_opt_i64(pool(), "SELECT MAX(created) FROM e");
  ASSERT_TRUE(opt_empty.ok());
  EXPECT_EQ(opt_empty.value(), std::nullopt);

  ASSERT_TRUE(execute_sql(pool(), "INSERT INTO e (created) VALUES (4), (9)").ok());
  ASSERT_TRUE(execute_sql(pool(), "INSERT INTO t (id, big) VALUES (1, 4), (2, 6)").ok());
  auto opt_max = fetch_opt_i64(pool(), "SELECT MAX(created) FROM e");
  ASSERT_TRUE(opt_max.ok()) << opt_max.error().display();
  EXPECT_EQ(opt_max.value(), 9);

  auto sum_big = fetch_opt_i64(pool(), "SELECT SUM(big) FROM t");
  auto sum_int = fetch_opt_i64(pool(), "SELECT SUM(created) FROM e");
  switch (kind()) {
    case DbKind::Postgresql:
      ASSERT_FALSE(sum_big.ok());
      EXPECT_EQ(sum_big.error().display(), "Database error: column 0 is not an integer type");
      ASSERT_TRUE(sum_int.ok());
      EXPECT_EQ(sum_int.value(), 13);
      break;
    case DbKind::Mysql:
      ASSERT_FALSE(sum_int.ok());
      EXPECT_EQ(sum_int.error().text().rfind("error occurred while decoding column 0: ", 0), 0u);
      break;
    case DbKind::Sqlite:
      ASSERT_TRUE(sum_int.ok());
      EXPECT_EQ(sum_int.value(), 13);
      break;
  }
  if (kind() == DbKind::Sqlite) {
    auto avg = fetch_i64(pool(), "SELECT AVG(created) FROM e");
    ASSERT_FALSE(avg.ok());
    EXPECT_NE(avg.error().text().find("mismatched types"), std::string::npos);
    auto text_digits = fetch_i64(pool(), "SELECT '12'");
    EXPECT_FALSE(text_digits.ok());
  }

  // Every scalar fetch reads the first row (INTEGER is INT4 on PostgreSQL,
  // which only the optional fetch widens).
  auto first = fetch_opt_i64(pool(), "SELECT created FROM e ORDER BY created");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 4);

  auto no_row = fetch_i64(pool(), "SELECT created FROM e WHERE created > 100");
  ASSERT_FALSE(no_row.ok());
  EXPECT_EQ(no_row.error().text(), "no rows returned by a query that expected to return at least one row");

  auto str_none = fetch_string(pool(), "SELECT name FROM t WHERE id > 100");
  ASSERT_TRUE(str_none.ok());
  EXPECT_EQ(str_none.value(), std::nullopt);
  auto str_null = fetch_string(pool(), "SELECT name FROM t WHERE id = 1");
  if (kind() == DbKind::Sqlite) {
    ASSERT_TRUE(str_null.ok());
    EXPECT_EQ(str_null.value(), std::string());
  } else {
    EXPECT_FALSE(str_null.ok());
  }
  ASSERT_TRUE(execute_sql(pool(), "UPDATE t SET name = 'rev' WHERE id = 1").ok());
  auto str = fetch_string(pool(), "SELECT name FROM t WHERE id = 1");
  ASSERT_TRUE(str.ok());
  EXPECT_EQ(str.value(), "rev");
}

TEST_P(EngineBackend, FailedStatementLogsOnlyAtDebug) {
  {
    testing::LogCapture info(LogLevel::Info);
    auto r = execute_sql(pool(), "SELECT * FROM no_such_table");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(info.records().empty());
  }
  testing::LogCapture debug(LogLevel::Debug);
  auto r = execute_sql(pool(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("error returned from database: ", 0), 0u);
  EXPECT_TRUE(debug.contains("SQL query failed: " + r.error().text() + ": SELECT * FROM no_such_table"));
  // The scalar fetches write no event.
  testing::LogCapture quiet(LogLevel::Debug);
  EXPECT_FALSE(fetch_i64(pool(), "SELECT * FROM no_such_table").ok());
  EXPECT_TRUE(quiet.records().empty());
}

// A clock whose monotonic time moves on by a fixed step each time it is
// read, so a statement appears to take exactly that step.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return now_ += step_; }
  void sleep_for(std::chrono::nanoseconds d) override { now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d); }

 private:
  std::chrono::milliseconds step_;
  std::chrono::steady_clock::time_point now_{};
};

// The MySQL and PostgreSQL clients log each completed statement at debug
// level and one that ran longer than a second at warning level; the
// SQLite client logs no statements.
TEST_P(EngineBackend, ClientStatementLog) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::milliseconds takes;
    std::string message;
    LogLevel level;
  } cases[] = {
      {500ms, "SELECT 1", LogLevel::Debug},
      {1000ms, "SELECT 1", LogLevel::Debug},
      {1500ms, "slow statement: execution time exceeded alert threshold", LogLevel::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.takes.count());
    SteppingClock clock(c.takes);
    PoolOptions options;
    options.clock = &clock;
    auto p = db_.reopen(options);
    ASSERT_TRUE(p.ok()) << p.error().display();
    testing::LogCapture cap(LogLevel::Debug);
    ASSERT_TRUE(fetch_opt_i64(*p, "SELECT 1").ok());
    auto rec = cap.find(c.message);
    if (kind() == DbKind::Sqlite) {
      EXPECT_EQ(rec, nullptr);
    } else {
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->level, c.level);
      if (c.level == LogLevel::Warn) {
        EXPECT_EQ(testing::LogCapture::field(*rec, "sql"), "\"SELECT 1\"");
      }
    }
    EXPECT_FALSE(cap.contains(c.level == LogLevel::Warn ? "SELECT 1" : "slow statement: execution time exceeded alert threshold"));
    p->close();
  }
}

TEST_P(EngineBackend, DuplicateIgnoringHistoryInsertKeepsTheBatchGoing) {
  ASSERT_TRUE(execute_sql(pool(), "CREATE TABLE tessorim2_history (id INTEGER NOT NULL, created INTEGER NOT NULL, "
                                  "server_id VARCHAR(255) NOT NULL, cpu INTEGER, cpu_limit INTEGER, cpu_fault INTEGER, "
                                  "mep INTEGER, mep_limit INTEGER, mep_fault INTEGER, io INTEGER, io_limit INTEGER, "
                                  "io_fault INTEGER, mem INTEGER, mem_limit INTEGER, mem_fault INTEGER, lmemphy INTEGER, "
                                  "memphy INTEGER, memphy_fault INTEGER, lnproc INTEGER, nproc INTEGER, "
                                  "nproc_fault INTEGER, liops INTEGER, iops INTEGER, iops_fault INTEGER, "
                                  "PRIMARY KEY (id, created, server_id))")
                  .ok());
  HistoryInsertRow a;
  a.server_id = "s";
  a.id = 1;
  a.created = 60;
  a.cpu = 11;
  ASSERT_TRUE(execute_batch(pool(), {build_history_insert(kind(), {a})}).ok());
  HistoryInsertRow dup = a;
  dup.cpu = 99;
  HistoryInsertRow fresh = a;
  fresh.id = 2;
  EXPECT_FALSE(execute_batch(pool(), {build_history_insert(kind(), {dup, fresh})}).ok());
  auto r = execute_batch(pool(), {build_history_insert_ignoring_duplicates(kind(), {dup, fresh})});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(fetch_i64(pool(), "SELECT COUNT(*) FROM tessorim2_history").value(), 2);
  EXPECT_EQ(fetch_opt_i64(pool(), "SELECT cpu FROM tessorim2_history WHERE id = 1").value(), 11);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, EngineBackend,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

// ---- connection rules that need no scratch database ----

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The time-out says why: the last attempt's reason, in the client's words
// reduced to the operating system's.
TEST(EngineConnect, ClosedPortEndsWithThePoolTimeoutAndTheLastAttemptsReason) {
  PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(800);
  std::string port = std::to_string(closed_port());
  for (auto [kind, url] : {std::pair{DbKind::Mysql, "mysql://u:pw@127.0.0.1:" + port + "/d"},
                           std::pair{DbKind::Postgresql, "postgres://u:pw@127.0.0.1:" + port + "/d"}}) {
    auto r = connect_pool_url(kind, url, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "Database error: pool timed out while waiting for an open connection (last attempt: Connection refused)");
  }
}

// MariaDB Connector/C is loaded when the first MySQL connection opens; a
// host without it gets a configuration error that names the library
// instead of a connection attempt.
TEST(EngineConnect, AMissingMariadbLibraryIsAnErrorNamingIt) {
  TESSORIM_RUN_WITHOUT_LIBRARY(run, "libmariadb.so.3", [] {
    PoolOptions o;
    o.acquire_timeout = std::chrono::milliseconds(2000);
    auto r = connect_pool_url(DbKind::Mysql, "mysql://u:pw@127.0.0.1:1/d", o);
    return r.ok() ? std::string("connected") : r.error().display();
  });
  EXPECT_NE(run.text.find("error with configuration: the MariaDB client library libmariadb.so.3 could not be loaded: "),
            std::string::npos)
      << run.text;
}

TEST(EngineConnect, PasswordsStayOutOfErrorsAndLogs) {
  testing::LogCapture cap(LogLevel::Trace);
  std::vector<std::pair<DbKind, std::string>> targets = {
      {DbKind::Postgresql, "postgres://u:TopSecret9@127.0.0.1:notaport/d"},
      {DbKind::Mysql, "mysql://u:TopSecret9@127.0.0.1:notaport/d"},
  };
  for (const char* env : {"TESSORIM_TEST_PG_URL", "TESSORIM_TEST_MYSQL_URL"}) {
    const char* base = std::getenv(env);
    if (base == nullptr) continue;
    std::string url = base;
    size_t colon = url.find(':', url.find("://") + 3);
    size_t at = url.find('@');
    url.replace(colon + 1, at - colon - 1, "TopSecret9");
    targets.emplace_back(std::string(env).find("PG") != std::string::npos ? DbKind::Postgresql : DbKind::Mysql, url);
  }
  PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(3000);
  for (const auto& [kind, url] : targets) {
    auto r = connect_pool_url(kind, url, o);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().display().find("TopSecret9"), std::string::npos) << r.error().display();
  }
  for (const auto& rec : cap.records()) {
    EXPECT_EQ(rec.message.find("TopSecret9"), std::string::npos) << rec.message;
    for (const auto& f : rec.fields) EXPECT_EQ(f.value.raw().find("TopSecret9"), std::string::npos);
  }
}

// A folder of its own holding one SQLite file, opened by a pool of one
// connection; the folder goes with the test.
class EngineSqlite : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Result<DbPool> open_one() {
    PoolOptions one;
    one.max_connections = 1;
    return connect_pool_url(DbKind::Sqlite, (dir_ / "t.db").string(), one);
  }
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / testing::unique_name("tessorim-sqlite-");
};

// A read that sorts on temporary files sets them, SQLite's default page
// cache and its sorter threads on its own connection for the statement
// only: the connection goes back to the pool with the in-memory setting,
// the cache every connection is opened with and no sorter threads.
TEST_F(EngineSqlite, AFileSortedReadRestoresTheConnectionsTempStore) {
  auto pool = open_one();
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  std::optional<int64_t> during, cache_during;
  auto read = for_each_row(*pool, "PRAGMA temp_store", {}, [&](const RowView& row) {
    during = row.i64(0);
    return true;
  }, TempStore::File);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(during, std::optional<int64_t>(1));  // FILE
  EXPECT_EQ(fetch_i64(*pool, "PRAGMA temp_store").value(), 2);  // MEMORY again
  // The large read sorts with SQLite's own 2 MB cache, not the 16 MB.
  read = for_each_row(*pool, "PRAGMA cache_size", {}, [&](const RowView& row) {
    cache_during = row.i64(0);
    return true;
  }, TempStore::File);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(cache_during, std::optional<int64_t>(-2000));
  EXPECT_EQ(fetch_i64(*pool, "PRAGMA cache_size").value(), -16000);
  // Sorter threads are asked for by the read and last as long as it does;
  // a read that asks for none, or that keeps the connection's store, gets
  // none.
  struct Case {
    TempStore temp;
    uint32_t threads;
    int64_t during;
  } cases[] = {{TempStore::File, 3, 3}, {TempStore::File, 0, 0}, {TempStore::Connection, 3, 0}};
  for (const Case& c : cases) {
    std::optional<int64_t> threads_during;
    read = for_each_row(*pool, "PRAGMA threads", {}, [&](const RowView& row) {
      threads_during = row.i64(0);
      return true;
    }, c.temp, c.threads);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(threads_during, std::optional<int64_t>(c.during)) << c.threads;
    EXPECT_EQ(fetch_i64(*pool, "PRAGMA threads").value(), 0) << c.threads;
  }
  pool->close();
}

// A statement binding many values (a period's insert of many rows) is reused
// by the chunks of its transaction, then goes with the page cache's pages
// when the transaction ends, in or out of an explicit one: the connection
// does not keep megabytes from one period to the next.
TEST_F(EngineSqlite, ALargeStatementGoesWithItsTransaction) {
  auto pool = open_one();
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  constexpr int kColumns = 20, kRows = 1000;
  std::string create = "CREATE TABLE w (id INTEGER PRIMARY KEY";
  std::string row = "(?";
  for (int c = 1; c < kColumns; ++c) {
    create += ", c" + std::to_string(c) + " INTEGER";
    row += ", ?";
  }
  row += ")";
  ASSERT_TRUE(execute_sql(*pool, create + ")").ok());
  std::string insert = "INSERT INTO w VALUES " + row;
  for (int r = 1; r < kRows; ++r) insert += ", " + row;
  int64_t next_id = 0;
  auto chunk = [&] {
    std::vector<SqlValue> values;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c) values.push_back(SqlValue::Int(c == 0 ? ++next_id : 1234567 + c));
    return values;
  };
  ASSERT_EQ(fetch_i64(*pool, "SELECT COUNT(*) FROM w").value(), 0);
  const int64_t before = sqlite3_memory_used();
  {
    auto session = DbSession::open(*pool);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(session->begin().ok());
    for (int k = 0; k < 3; ++k) {
      auto r = session->execute_with(insert, chunk());
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value(), uint64_t{kRows});
    }
    // The statement and the rows' pages are held while the transaction runs.
    EXPECT_GT(sqlite3_memory_used() - before, int64_t{1} << 20);
    ASSERT_TRUE(session->commit().ok());
  }
  EXPECT_LT(sqlite3_memory_used() - before, int64_t{256} << 10);
  // Outside a transaction the statement goes after its run.
  auto alone = execute_with(*pool, insert, chunk());
  ASSERT_TRUE(alone.ok()) << alone.error().display();
  EXPECT_LT(sqlite3_memory_used() - before, int64_t{256} << 10);
  // A failing run (the ids are stored already) drops it as well and keeps
  // the connection usable.
  next_id = 0;
  EXPECT_FALSE(execute_with(*pool, insert, chunk()).ok());
  EXPECT_LT(sqlite3_memory_used() - before, int64_t{256} << 10);
  EXPECT_EQ(fetch_i64(*pool, "SELECT COUNT(*) FROM w").value(), 4 * kRows);
  EXPECT_EQ(fetch_i64(*pool, "SELECT SUM(c3) FROM w").value(), int64_t{4} * kRows * (1234567 + 3));
  pool->close();
}

TEST_F(EngineSqlite, NewFileGetsTheConnectionSettings) {
  auto dir = std::filesystem::temp_directory_path() / testing::unique_name("tessorim-sqlite-");
  std::filesystem::create_directories(dir);
  auto path = dir / "new.db";
  {
    testing::LogCapture cap(LogLevel::Debug);
    auto pool = connect_pool_url(DbKind::Sqlite, path.string());
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(fetch_string(*pool, "PRAGMA journal_mode").value(), "delete");
    EXPECT_EQ(fetch_i64(*pool, "PRAGMA synchronous").value(), 2);  // FULL
    EXPECT_EQ(fetch_i64(*pool, "PRAGMA cache_size").value(), -16000);
    EXPECT_EQ(fetch_i64(*pool, "PRAGMA busy_timeout").value(), 5000);
    EXPECT_EQ(fetch_i64(*pool, "PRAGMA temp_store").value(), 2);  // MEMORY
    EXPECT_EQ(fetch_i64(*pool, "PRAGMA foreign_keys").value(), 1);
    for (const char* name : {"journal_mode", "synchronous", "cache_size", "busy_timeout", "temp_store", "optimize"})
      EXPECT_TRUE(cap.contains(std::string("SQLite PRAGMA ") + name + " set successfully")) << name;
    auto backed = sqlite_backing_file(*pool);
    ASSERT_TRUE(backed.ok());
    EXPECT_TRUE(backed.value());
    pool->close();
  }
  auto memory = connect_pool_url(DbKind::Sqlite, ":memory:");
  ASSERT_TRUE(memory.ok());
  EXPECT_FALSE(sqlite_backing_file(*memory).value());

  auto missing = connect_pool_url(DbKind::Sqlite, (dir / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("error returned from database: ", 0), 0u) << missing.error().text();
  std::filesystem::remove_all(dir);
}

TEST(EngineMysql, RefusedLoginRetriesThroughTheTrustedSocket) {
  const char* base = std::getenv("TESSORIM_TEST_MYSQL_URL");
  const char* socket_path = std::getenv("TESSORIM_TEST_MYSQL_SOCKET");
  if (base == nullptr || socket_path == nullptr) {
    if (std::getenv("CI") != nullptr) FAIL() << "TESSORIM_TEST_MYSQL_URL / _SOCKET not set";
    GTEST_SKIP() << "TESSORIM_TEST_MYSQL_URL / _SOCKET not set: no MySQL server for this test";
  }
  std::string url = base;
  auto admin = connect_pool_url(DbKind::Mysql, url);
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  std::string user = testing::unique_name("so");
  ASSERT_TRUE(execute_sql(*admin, "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'sockpw'").ok());
  std::string dbname = url.substr(url.rfind('/') + 1);
  ASSERT_TRUE(execute_sql(*admin, "GRANT ALL ON " + dbname + ".* TO '" + user + "'@'localhost'").ok());
  std::string hostport = url.substr(url.find('@') + 1);
  std::string socket_only = "mysql://" + user + ":sockpw@" + hostport;
  PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(5000);
  auto tcp_only = connect_pool_url(DbKind::Mysql, socket_only, o);
  ASSERT_FALSE(tcp_only.ok());
  EXPECT_TRUE(tcp_only.error().text().find("1045") != std::string::npos ||
              tcp_only.error().text().find("1130") != std::string::npos ||
              tcp_only.error().text().find("1698") != std::string::npos)
      << tcp_only.error().text();
  auto via_socket = connect_pool_url(DbKind::Mysql, socket_only, o, std::string(socket_path));
  EXPECT_TRUE(via_socket.ok()) << via_socket.error().display();
  if (via_socket.ok()) {
    EXPECT_EQ(fetch_i64(*via_socket, "SELECT 1").value(), 1);
    via_socket->close();
  }
  (void)execute_sql(*admin, "DROP USER '" + user + "'@'localhost'");
  admin->close();
}

}  // namespace
}  // namespace tessorim
