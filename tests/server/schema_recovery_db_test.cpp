// Schema recovery against a real SQLite database: a table dropped behind
// the daemon's back is created again when a plugin reports a schema
// failure, and the other tables keep their rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/runner.hpp"
#include "server/schema_recovery.hpp"
#include "server/tick_loop.hpp"
#include "tests/server/pipeline_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::FakePlugin;
using testing::LogCapture;
using testing::StoppingClock;

// Looks the table up in SQLite's own catalogue, so it works on that database only. A failed query
// gives -1, which matches neither the 0 nor the 1 the test compares with.
int64_t table_count(const DbPool& pool, const std::string& table) {
  auto n = fetch_i64(pool, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().display());
  return n.ok() ? n.value() : -1;
}

TEST(SchemaRecoveryDb, MissingTablesAreBackAfterwards) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-pipeline-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so the string must be writable and the path may be
  // built only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir(tmpl);
  {
    auto pool = connect_pool_url(DbKind::Sqlite, (dir / "stats.db").string());
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    const DbPool& db = pool.value();
    // The schema is brought to its complete state first, so the two tables dropped below are what
    // recovery has to put back.
    ASSERT_TRUE(create_missing_tables(db).ok());
    ASSERT_TRUE(run_migrations(db, MigrationOptions{[] { return Result<std::string>(std::string("localhost")); },
                                                    std::chrono::milliseconds(2000), nullptr})
                    .ok());
    // The row in this extra table is the witness for the non-destructive part: 42 must still be
    // readable after the recovery.
    ASSERT_TRUE(execute_sql(db, "CREATE TABLE keep_rows (v INTEGER)").ok());
    ASSERT_TRUE(execute_sql(db, "INSERT INTO keep_rows VALUES (42)").ok());
    ASSERT_TRUE(execute_sql(db, "DROP TABLE tessorim2_history_x60").ok());
    // The plugin's error names only the x60 table. Dropping a second one shows that recovery goes
    // through the whole schema, not just the table in the message.
    ASSERT_TRUE(execute_sql(db, "DROP TABLE tessorim2_incident").ok());
    ASSERT_EQ(table_count(db, "tessorim2_history_x60"), 0);

    MigrationOptions migrate_options;
    migrate_options.server_id = [] { return Result<std::string>(std::string("localhost")); };
    migrate_options.lock_wait = std::chrono::milliseconds(2000);
    // Recovery gets its two steps as callbacks that hold db and migrate_options by reference, so
    // both must outlive it.
    SchemaRecovery recovery([&db] { return create_missing_tables(db); },
                            [&db, &migrate_options] { return run_migrations(db, migrate_options); });
    StoppingClock clock;
    InactiveReportScope reports;
    std::vector<std::unique_ptr<Plugin>> pipeline;
    auto plugin = std::make_unique<FakePlugin>("DBSaverX60", 11000, &clock);
    // The fake never touches the database; returning this kind of error is enough to make the loop
    // start the recovery.
    plugin->fail_with = CoreError::db_schema_failure("DBSaverX60", "no such table: tessorim2_history_x60");
    pipeline.push_back(std::move(plugin));

    LogCapture cap(LogLevel::Info);
    TickLoop loop(pipeline, 5, clock.flag, TickLoopServices{clock, reports, recovery});
    // Recovery runs inside the tick, so its result can be checked as soon as the call returns.
    loop.tick();

    EXPECT_TRUE(cap.contains("DB schema error reported; running non-destructive schema recovery"));
    EXPECT_TRUE(cap.contains("schema recovery complete"));
    EXPECT_EQ(table_count(db, "tessorim2_history_x60"), 1);
    EXPECT_EQ(table_count(db, "tessorim2_incident"), 1);
    auto kept = fetch_i64(db, "SELECT v FROM keep_rows");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value(), 42);
    // The pool is closed before the folder holding its database file is removed.
    db.close();
  }
  // With an error_code a failed cleanup is ignored instead of throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessorim
