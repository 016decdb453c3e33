// The schema on all three backends: creation of missing tables, the
// migration chain from every older revision, the vexator history uid
// migration (with an interrupted copy) and the migration lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "backend_fixture.hpp"
#include "core/clock.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/migration_lock.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/schema_sql.hpp"
#include "db/migrations/table_names.hpp"
#include "db/migrations/versions/m_15fed017ca0b_add_uid_column.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::PgScratch;
using testing::ScratchDb;

// The first 13 names are single-column indexes, the last four composite ones. The vexator index
// ends in "_ts_2" because the older table has one named "_ts", and in SQLite and PostgreSQL both
// names must be free while the old table is set aside.
const std::vector<std::string> kAllIndexes = {
    "ix_tessorim2_history_created",           "ix_tessorim2_history_x60_created",
    "ix_tessorim2_history_vex_ts_2",          "ix_tessorim2_incident_uid",
    "ix_tessorim2_incident_server_id",        "ix_tessorim2_incident_incident_start_time",
    "ix_tessorim2_incident_incident_end_time", "ix_tessorim2_user_uid",
    "ix_tessorim2_user_server_id",            "ix_tessorim2_bursting_events_timestamp",
    "ix_tessorim2_history_domain_created",    "ix_tessorim2_history_domain_x60_created",
    "ix_tessorim2_domain_last_seen",          "ix_tessorim2_history_server_created",
    "ix_tessorim2_history_x60_server_created", "ix_tessorim2_history_vex_server_ts",
    "ix_tessorim2_incident_server_start",
};

// The server id is handed over as a function that returns a Result, here with a fixed "srv1", the
// server that the tests give their rows. The lock wait is an upper bound, so a run that finds the
// lock free does not take 5 seconds.
MigrationOptions test_options() {
  MigrationOptions o;
  o.server_id = [] { return Result<std::string>(std::string("srv1")); };
  o.lock_wait = std::chrono::milliseconds(5000);
  return o;
}

// Tables with their columns and types, and the ix_ indexes with their
// tables: what two databases must share to have the same schema.
std::vector<std::string> schema_snapshot(const DbPool& pool) {
  // Both statements carry an ORDER BY, so two snapshots can be compared with == line by line.
  // Columns are sorted by their position in the table, which makes a different column order count
  // as a different schema.
  std::string columns, indexes;
  switch (pool.kind()) {
    case DbKind::Sqlite:
      columns = "SELECT m.name, p.name, p.type, p.\"notnull\", p.pk FROM sqlite_master m, pragma_table_info(m.name) p "
                "WHERE m.type = 'table' ORDER BY m.name, p.cid";
      // The name pattern leaves out the indexes that SQLite makes by itself for primary keys.
      indexes = "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE 'ix_%' ORDER BY name";
      break;
    case DbKind::Mysql:
      columns = "SELECT table_name, column_name, column_type, is_nullable, column_key FROM information_schema.columns "
                "WHERE table_schema = DATABASE() ORDER BY table_name, ordinal_position";
      // MySQL lists one row per index column, so the position is read too; otherwise two indexes
      // on the same columns in another order would look equal.
      indexes = "SELECT DISTINCT index_name, table_name, column_name, seq_in_index FROM information_schema.statistics "
                "WHERE table_schema = DATABASE() ORDER BY index_name, seq_in_index";
      break;
    case DbKind::Postgresql:
      columns = "SELECT table_name::text, column_name::text, data_type::text, is_nullable::text FROM "
                "information_schema.columns WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position";
      // Primary-key index names are the server's own (a table created while
      // its set-aside predecessor exists gets "_pkey1"); the key columns are
      // compared through the ix_ definitions and the column list.
      indexes = "SELECT indexname::text, tablename::text, indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                "AND indexname LIKE 'ix_%' ORDER BY indexname";
      break;
  }
  std::vector<std::string> out;
  for (const auto& sql : {columns, indexes}) {
    auto rows = fetch_rows(pool, sql, {});
    EXPECT_TRUE(rows.ok()) << rows.error().display();
    // A failed query has been recorded as a test failure above; the other one still runs, so the
    // snapshot holds what could be read.
    if (!rows.ok()) continue;
    for (const auto& r : *rows) {
      std::string line;
      // Every value ends with "|", so a search for a name plus "|" matches the whole name, and
      // "..._vex_ts" is not found in "..._vex_ts_2".
      for (const auto& [name, value] : r) line += value + "|";
      // PostgreSQL names the schema in each index definition.
      if (pool.kind() == DbKind::Postgresql) {
        // The four characters of " ON " are skipped and everything up to and including the dot is
        // erased. In " ON public.t" the dot is at 10, so 7 characters from position 4 go, which is
        // "public.". Without this, databases with different schema names would not compare equal.
        size_t on = line.find(" ON ");
        size_t dot = line.find('.', on);
        if (on != std::string::npos && dot != std::string::npos) line.erase(on + 4, dot - on - 3);
      }
      out.push_back(line);
    }
  }
  return out;
}

// Runs each test once per backend. The helpers all go through pool(), so the same code can build
// old tables in the fixture's own database or in another one.
class SchemaBackend : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override { TESSORIM_REQUIRE_DB(db_); }
  // While target_ is set, every helper and every call with pool() works on that database. It must
  // be reset before the database it points to goes away.
  DbPool& pool() { return target_ ? *target_ : db_.pool(); }
  DbKind kind() const { return GetParam(); }
  std::string ph(uint32_t n) const { return kind() == DbKind::Postgresql ? "$" + std::to_string(n) : "?"; }
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is recorded
  // and the test goes on.
  void run(const std::string& sql) { ASSERT_TRUE(execute_sql(pool(), sql).ok()) << sql; }
  std::string version(std::string_view table) {
    auto v = fetch_string(pool(), "SELECT version_num FROM " + std::string(table));
    return v.ok() && v.value() ? *v.value() : "<none>";
  }
  // -1 marks a failed query, so a missing table is not mistaken for an empty one.
  int64_t count(const std::string& table) {
    auto n = fetch_i64(pool(), "SELECT COUNT(*) FROM " + table);
    return n.ok() ? n.value() : -1;
  }
  std::string f() const { return std::string(schema::float_word(kind())); }
  std::string suffix() const { return std::string(schema::table_suffix(kind())); }

  // The vexator history keyed by user name, as older schemas had it.
  void make_legacy_vex() {
    // The user name is part of the primary key here. Two names that lead to one uid are therefore
    // separate rows in this table and collide only in the new one.
    run("CREATE TABLE tessorim2_history_vex (ts INTEGER NOT NULL, username VARCHAR(64) NOT NULL, "
        "server_id VARCHAR(255) NOT NULL, sum_cpu " + f() + ", sum_write " + f() + ", sum_read " + f() +
        ", limit_cpu_on_period_end INTEGER, limit_read_on_period_end INTEGER, limit_write_on_period_end INTEGER, "
        "cause_of_restrict INTEGER, PRIMARY KEY (ts, username, server_id))" + suffix());
    run("CREATE INDEX ix_tessorim2_history_vex_ts ON tessorim2_history_vex (ts)");
  }
  // cpu is pasted into the statement as SQL text, so passing "NULL" stores a real NULL. The values
  // 2 to 7 differ from each other so that a mixed-up column shows in the copy.
  void add_vex_row(int64_t ts, const std::string& user, const std::string& server, const char* cpu = "1.5") {
    run("INSERT INTO tessorim2_history_vex (ts, username, server_id, sum_cpu, sum_write, sum_read, "
        "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict) VALUES (" +
        std::to_string(ts) + ", '" + user + "', '" + server + "', " + cpu + ", 2, 3, 4, 5, 6, 7)");
  }
  // The incident table before revision 54d3ae3043dd.
  void make_legacy_incident() {
    // This form has no dump_time column, and that is what the migration to 54d3ae3043dd goes by.
    // The indexes are those of the current table.
    run("CREATE TABLE tessorim2_incident (uid INTEGER NOT NULL, server_id VARCHAR(255) NOT NULL, "
        "incident_start_time INTEGER NOT NULL, incident_end_time INTEGER, "
        "PRIMARY KEY (uid, server_id, incident_start_time))" + suffix());
    for (const auto& ix : schema::table_indexes(schema::kIncident)) run(schema::create_index_sql(schema::kIncident, ix));
  }
  // Creates the table and its single-column indexes, but not the composite ones, which the
  // migration run adds.
  void make_current(std::string_view table) {
    run(schema::create_table_sql(kind(), table));
    for (const auto& ix : schema::table_indexes(table)) run(schema::create_index_sql(table, ix));
  }
  // Writes only the alembic table, as a database has it that no run of this program has stamped
  // with a schema version yet.
  void stamp_alembic(const std::string& rev) {
    ASSERT_TRUE(write_alembic_version(pool(), rev).ok());
  }

  // PostgreSQL: a database of its own, since these tests take the migration
  // lock, whose key the suite's other PostgreSQL tests share otherwise.
  ScratchDb db_{GetParam(), {}, PgScratch::OwnDatabase};
  DbPool* target_ = nullptr;  // another scratch database the helpers work on
};

TEST_P(SchemaBackend, FreshDatabaseGetsTheWholeSchemaAndTheHeadStamp) {
  testing::LogCapture cap(LogLevel::Debug);
  auto r = run_migrations(pool(), test_options());
  ASSERT_TRUE(r.ok()) << r.error().display();
  for (auto table : schema::all_tables()) EXPECT_TRUE(table_exists(pool(), table).value()) << table;
  // The loop above passes for whatever all_tables() lists; the fixed number notices a table that
  // drops out of the list itself.
  int tables = 0;
  for (auto table : schema::all_tables()) tables += table_exists(pool(), table).value() ? 1 : 0;
  EXPECT_EQ(tables, 10);
  auto snapshot = schema_snapshot(pool());
  for (const auto& ix : kAllIndexes) {
    // rfind with position 0 tests only the start of the line, which is where the index name
    // stands.
    bool found = std::any_of(snapshot.begin(), snapshot.end(), [&](const std::string& l) { return l.rfind(ix + "|", 0) == 0; });
    EXPECT_TRUE(found) << ix;
  }
  // Two stamps are kept. The alembic table ends at 54d3ae3043dd, while the program's own table
  // goes one revision further, to a1c7e4f92b30.
  EXPECT_EQ(version(schema::kAlembicVersion), "54d3ae3043dd");
  EXPECT_EQ(version(schema::kSchemaVersion), "a1c7e4f92b30");
  // A new database is created in its final form and stamped, not walked through the old revisions.
  EXPECT_FALSE(cap.contains("applying migration"));
  EXPECT_TRUE(cap.contains("Composite indexes ensured"));
  if (kind() == DbKind::Mysql) {
    auto engines = fetch_rows(pool(), "SELECT table_name, engine FROM information_schema.tables WHERE table_schema = DATABASE()", {});
    ASSERT_TRUE(engines.ok());
    // The ten data tables and the two version tables.
    EXPECT_EQ(engines->size(), 12u);
    for (const auto& row : *engines) EXPECT_EQ(row[1].second, "InnoDB") << row[0].second;
  }
  if (kind() == DbKind::Postgresql) {
    // Sorted by name the rows are cpu, mep, time, so the first must be the float type and the
    // second an integer.
    auto t = fetch_rows(pool(), "SELECT data_type::text FROM information_schema.columns WHERE table_schema = current_schema() "
                                "AND table_name = 'tessorim2_history_domain_x60' AND column_name IN ('cpu', 'mep', 'time') "
                                "ORDER BY column_name",
                        {});
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0][0].second, "double precision");
    EXPECT_EQ((*t)[1][0].second, "integer");
  }

  // A second run on the finished schema must apply nothing and leave every table and index as it
  // was.
  testing::LogCapture second(LogLevel::Debug);
  ASSERT_TRUE(run_migrations(pool(), test_options()).ok());
  EXPECT_FALSE(second.contains("applying migration"));
  EXPECT_EQ(schema_snapshot(pool()), snapshot);
}

// The printed schema, run statement by statement, gives the tables,
// columns and single-column indexes of a database the daemon creates; the
// composite indexes come with the next migration run, which also leaves
// the stamps as they are.
TEST_P(SchemaBackend, PrintedSchemaLoadsAsTheDaemonsSchema) {
  ASSERT_TRUE(run_migrations(pool(), test_options()).ok());
  auto made = schema_snapshot(pool());

  ScratchDb printed(kind());
  TESSORIM_REQUIRE_DB(printed);
  std::string text = schema::schema_sql(kind());
  size_t start = 0;
  int statements = 0;
  while (start < text.size()) {
    // Statements are split at a semicolon followed by an empty line. The last one has no such
    // separator, only its semicolon, which the "- 1" takes off.
    size_t end = text.find(";\n\n", start);
    std::string stmt = text.substr(start, end == std::string::npos ? text.size() - start - 1 : end - start);
    ASSERT_TRUE(execute_sql(printed.pool(), stmt).ok()) << stmt;
    ++statements;
    if (end == std::string::npos) break;
    start = end + 3;
  }
  // 12 tables with the two version tables, 13 single-column indexes and the 2 inserts that write
  // the stamps.
  EXPECT_EQ(statements, 27);
  auto loaded = schema_snapshot(printed.pool());
  std::vector<std::string> without_composite;
  for (const auto& line : made) {
    // The composite indexes are told apart by the ends of their names. The closing "|" keeps
    // "_server_start" from matching anything longer.
    bool composite = line.find("_server_created|") != std::string::npos ||
                     line.find("_server_ts|") != std::string::npos || line.find("_server_start|") != std::string::npos;
    if (!composite) without_composite.push_back(line);
  }
  EXPECT_EQ(loaded, without_composite);

  // From here on pool() means the printed database, so the run below migrates that one and not the
  // database made first.
  target_ = &printed.pool();
  testing::LogCapture cap(LogLevel::Debug);
  ASSERT_TRUE(run_migrations(pool(), test_options()).ok());
  // The printed text inserts the head stamps itself, so the run finds nothing to apply and adds
  // only the composite indexes.
  EXPECT_FALSE(cap.contains("applying migration"));
  EXPECT_EQ(schema_snapshot(pool()), made);
  // A second row would mean that the run had inserted a stamp beside the printed one.
  EXPECT_EQ(count("alembic_version"), 1);
  EXPECT_EQ(version(schema::kSchemaVersion), "a1c7e4f92b30");
  target_ = nullptr;
}

TEST_P(SchemaBackend, MissingIndexesOfExistingTablesAreCreated) {
  testing::LogCapture cap(LogLevel::Info);
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  EXPECT_TRUE(cap.contains("Creating missing tables (if any)..."));
  EXPECT_TRUE(cap.contains("Missing tables check complete"));
  // In MySQL an index belongs to its table and can't be dropped without naming it.
  run(kind() == DbKind::Mysql ? "DROP INDEX ix_tessorim2_history_created ON tessorim2_history"
                              : "DROP INDEX ix_tessorim2_history_created");
  run(kind() == DbKind::Mysql ? "DROP INDEX ix_tessorim2_incident_uid ON tessorim2_incident"
                              : "DROP INDEX ix_tessorim2_incident_uid");
  // Makes sure that the drop took effect; otherwise the checks after the second call would pass
  // without anything having been created.
  ASSERT_FALSE(index_exists(pool(), schema::kHistory, schema::kIxHistoryCreated).value());
  // All tables exist by now, so this passes only if indexes are looked for one by one and not just
  // together with a missing table.
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  EXPECT_TRUE(index_exists(pool(), schema::kHistory, schema::kIxHistoryCreated).value());
  EXPECT_TRUE(index_exists(pool(), schema::kIncident, schema::kIxIncidentUid).value());
}

TEST_P(SchemaBackend, ProbesAnswerPerBackend) {
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  EXPECT_TRUE(table_exists(pool(), "tessorim2_user").value());
  EXPECT_FALSE(table_exists(pool(), "tessorim2_nothing").value());
  EXPECT_TRUE(column_exists(pool(), "tessorim2_history_x60", "time").value());
  // Of these two tables only the hourly one has the column time, so the same column name must give
  // different answers.
  EXPECT_FALSE(column_exists(pool(), "tessorim2_history_domain", "time").value());
  // Creating the tables does not create the version table; that is left to the migration run.
  EXPECT_FALSE(alembic_table_exists(pool()).value());
  ASSERT_TRUE(ensure_composite_indexes(pool()).ok());
  EXPECT_TRUE(index_exists(pool(), "tessorim2_history", "ix_tessorim2_history_server_created").value());
  // The index exists, but on another table: the probe has to look at the table as well as the
  // name.
  EXPECT_FALSE(index_exists(pool(), "tessorim2_user", "ix_tessorim2_history_server_created").value());
}

TEST_P(SchemaBackend, VexHistoryMigratesToUidsAndDropsTheSetAsideTable) {
  make_current(schema::kUser);
  // The user table gives alice a uid for another server, bob and bobby one for srv1, and zero the
  // uid 0. ghost is missing, so his name can't be resolved anywhere.
  run("INSERT INTO tessorim2_user (uid, server_id, user_name) VALUES (1001, 'other', 'alice'), "
      "(1002, 'srv1', 'bob'), (0, 'other', 'zero'), (1003, 'srv1', 'bobby')");
  make_legacy_vex();
  add_vex_row(100, "alice", "other");
  add_vex_row(100, "bob", "srv1");
  add_vex_row(200, "bob", "srv1", "NULL");
  add_vex_row(100, "bobby", "srv1");  // resolves to the same uid as bob: merged
  for (int ts = 1; ts <= 20; ++ts) add_vex_row(ts, "ghost", "srv1");
  add_vex_row(300, "zero", "other");

  VexMigrationSeams seams;
  int system_lookups = 0;
  // Stands in for the system's user database. It knows only bobby, and with 1002 where the user
  // table says 1003, so the test shows that the system's answer wins for the own server. bob is
  // unknown here and falls back to the table, which also gives 1002.
  seams.uid_for_username = [&](std::string_view name) -> Result<uint32_t> {
    ++system_lookups;
    if (name == "bobby") return uint32_t{1002};
    return CoreError::user_not_found(std::string(name));
  };
  testing::LogCapture cap(LogLevel::Info);
  auto r = migrate_history_vex_uid(pool(), "srv1", 7, seams);
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto done = cap.find("history_vex migration (15fed017ca0b) complete");
  ASSERT_NE(done, nullptr);
  // Copied are alice's row, bob's two and bobby's, which is counted although it merges into bob's.
  // Skipped are the 20 rows of ghost and the one of zero, since uid 0 is not taken as a user.
  // Together these are all 25 rows.
  EXPECT_EQ(testing::LogCapture::field(*done, "copied"), "4");
  EXPECT_EQ(testing::LogCapture::field(*done, "skipped"), "21");
  int ghost_warnings = 0;
  for (const auto& rec : cap.records())
    if (rec.message == "Can't obtain uid for user during history_vex migration" &&
        testing::LogCapture::field(rec, "username") == "\"ghost\"")
      ++ghost_warnings;
  // ghost has 20 rows but gives one warning, as the result for a name is remembered, failed
  // lookups included.
  EXPECT_EQ(ghost_warnings, 1);
  EXPECT_TRUE(cap.contains("history_vex rows of two user names resolve to one uid; keeping the first row"));
  EXPECT_EQ(system_lookups, 3);  // bob, bobby and ghost, once each; never for other servers

  EXPECT_FALSE(table_exists(pool(), kHistoryVexAside).value());
  EXPECT_FALSE(column_exists(pool(), schema::kHistoryVex, "username").value());
  auto rows = fetch_rows(pool(), "SELECT ts, uid, server_id, sum_cpu, cause_of_restrict FROM tessorim2_history_vex "
                                 "ORDER BY ts, uid", {});
  ASSERT_TRUE(rows.ok());
  // Four rows were copied but three remain: bob and bobby both have ts 100 and uid 1002 on srv1,
  // which is one key in the new table.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0][1].second, "1001");
  EXPECT_EQ((*rows)[1][1].second, "1002");
  EXPECT_EQ((*rows)[1][3].second, "1.5");
  // The NULL must arrive as NULL and not as 0.
  EXPECT_EQ((*rows)[2][3].second, "NULL");
  EXPECT_EQ((*rows)[2][4].second, "7");

  // With the set-aside table gone and no username column left, the migration is seen as done and
  // only logs it.
  testing::LogCapture again(LogLevel::Info);
  ASSERT_TRUE(migrate_history_vex_uid(pool(), "srv1", 7, seams).ok());
  EXPECT_TRUE(again.contains("history_vex already lacks `username` — migration 15fed017ca0b already applied"));
}

TEST_P(SchemaBackend, InterruptedVexCopyResumesAndCopiesEveryRow) {
  make_current(schema::kUser);
  run("INSERT INTO tessorim2_user (uid, server_id, user_name) VALUES (2001, 'srv1', 'u1'), (2002, 'srv1', 'u2')");
  make_legacy_vex();
  for (int ts = 1; ts <= 10; ++ts) {
    add_vex_row(ts, "u1", "srv1");
    add_vex_row(ts, "u2", "srv1");
  }
  VexMigrationSeams failing;
  // Nobody is known to the system, so both uids must come from the user table.
  failing.uid_for_username = [](std::string_view n) -> Result<uint32_t> { return CoreError::user_not_found(std::string(n)); };
  // Runs after each row with the number copied so far and breaks off at the ninth, in the middle
  // of the 20 rows.
  failing.after_row = [](uint64_t copied) -> Status {
    if (copied == 9) return CoreError::database("error communicating with database: connection lost");
    return {};
  };
  auto first = migrate_history_vex_uid(pool(), "srv1", 4, failing);
  ASSERT_FALSE(first.ok());
  // After the failure the old rows must still be complete in the set-aside table, because the new
  // table is empty and the next run has no other source.
  EXPECT_TRUE(table_exists(pool(), kHistoryVexAside).value());
  EXPECT_EQ(count(std::string(kHistoryVexAside)), 20);
  EXPECT_EQ(count("tessorim2_history_vex"), 0);  // the copy was rolled back

  VexMigrationSeams ok;
  ok.uid_for_username = failing.uid_for_username;
  testing::LogCapture cap(LogLevel::Info);
  // The table under the original name already has its new form, so its columns alone would suggest
  // a finished migration. The set-aside table that is still there must make this run copy again,
  // from the first row.
  auto second = migrate_history_vex_uid(pool(), "srv1", 4, ok);
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_TRUE(cap.contains("history_vex migration (15fed017ca0b) complete"));
  EXPECT_EQ(count("tessorim2_history_vex"), 20);
  EXPECT_FALSE(table_exists(pool(), kHistoryVexAside).value());
}

// Every older revision of the chain migrates to the same schema a new
// database gets.
TEST_P(SchemaBackend, OlderRevisionsMigrateToTheHeadSchema) {
  std::vector<std::string> fresh;
  {
    ScratchDb other(kind(), {}, PgScratch::OwnDatabase);
    ASSERT_TRUE(other.skip_reason().empty()) << other.skip_reason();
    ASSERT_TRUE(run_migrations(other.pool(), test_options()).ok());
    // Taken inside the block, so the text outlives the scratch database it describes.
    fresh = schema_snapshot(other.pool());
  }
  // Each start differs from the one before by what the revisions in between changed: the x60
  // table, then the uid key, then the new incident table and the removal of the snapshot table.
  struct Start {
    const char* alembic;  // nullptr: no version table at all
    bool vex_by_name;
    bool old_incident;
    bool snapshot_table;
    bool x60;
  } starts[] = {
      {nullptr, true, true, true, false},
      {"48efb1674139", true, true, true, true},
      {"15fed017ca0b", false, true, true, true},
      {"54d3ae3043dd", false, false, false, true},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.alembic ? s.alembic : "no alembic_version");
    ScratchDb legacy(kind(), {}, PgScratch::OwnDatabase);
    ASSERT_TRUE(legacy.skip_reason().empty());
    // The helpers below build the old schema in this database; target_ is reset at the end of each
    // round, before `legacy` is destroyed.
    target_ = &legacy.pool();
    make_current(schema::kHistory);
    if (s.x60) make_current(schema::kHistoryX60);
    if (s.vex_by_name) {
      make_legacy_vex();
    } else {
      make_current(schema::kHistoryVex);
    }
    if (s.old_incident) {
      make_legacy_incident();
      // A row in the old incident table shows what the migration does with it: the table comes out
      // empty at the end of the round.
      run("INSERT INTO tessorim2_incident (uid, server_id, incident_start_time) VALUES (5, 'srv1', 10)");
    } else {
      make_current(schema::kIncident);
    }
    make_current(schema::kServers);
    make_current(schema::kUser);
    // No fresh database has this table, so if the migration left it behind, it would be reported
    // as extra.
    if (s.snapshot_table) run("CREATE TABLE tessorim2_snapshot (uid INTEGER NOT NULL, ts INTEGER NOT NULL)" + suffix());
    if (s.alembic) stamp_alembic(s.alembic);

    testing::LogCapture cap(LogLevel::Info);
    auto r = run_migrations(pool(), test_options());
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Holds for the newest start too, because 54d3ae3043dd is the alembic head but a1c7e4f92b30
    // still comes after it.
    EXPECT_TRUE(cap.contains("applying migration"));
    auto migrated = schema_snapshot(pool());
    // The two loops name the lines that differ in either direction; the comparison after them also
    // covers their order, and with it the order of the columns.
    for (const auto& line : fresh)
      EXPECT_NE(std::find(migrated.begin(), migrated.end(), line), migrated.end()) << "missing: " << line;
    for (const auto& line : migrated)
      EXPECT_NE(std::find(fresh.begin(), fresh.end(), line), fresh.end()) << "extra: " << line;
    EXPECT_EQ(migrated, fresh);
    EXPECT_EQ(version(schema::kSchemaVersion), "a1c7e4f92b30");
    EXPECT_EQ(version(schema::kAlembicVersion), "54d3ae3043dd");
    if (s.old_incident) {
      // The old table had no dump_time, so it was replaced and its row is gone. In the next test
      // the column is already there and the row stays.
      EXPECT_EQ(count("tessorim2_incident"), 0);
    }
    target_ = nullptr;
  }
}

TEST_P(SchemaBackend, StoredRevisionDecidesWhereTheWalkStarts) {
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  run("INSERT INTO tessorim2_incident (uid, server_id, incident_start_time, dump_time) VALUES (1, 's', 2, 3)");
  ASSERT_TRUE(write_schema_version(pool(), "15fed017ca0b").ok());
  // Writing the schema version also writes the alembic stamp as long as the revision is part of
  // that chain.
  EXPECT_EQ(version(schema::kAlembicVersion), "15fed017ca0b");
  // The two stamps now disagree on purpose: alembic is at its head while the schema version is
  // still at 15fed017ca0b. Both later revisions are applied, so the walk starts from the schema
  // version.
  ASSERT_TRUE(write_alembic_version(pool(), "54d3ae3043dd").ok());
  testing::LogCapture cap(LogLevel::Info);
  ASSERT_TRUE(run_migrations(pool(), test_options()).ok());
  std::vector<std::string> applied;
  for (const auto& rec : cap.records())
    if (rec.message == "applying migration") applied.push_back(testing::LogCapture::field(rec, "revision"));
  // The order matters, as each revision builds on the one before. The quotes belong to the logged
  // field.
  EXPECT_EQ(applied, (std::vector<std::string>{"\"54d3ae3043dd\"", "\"a1c7e4f92b30\""}));
  EXPECT_EQ(count("tessorim2_incident"), 1);  // dump_time was there: rows kept

  // A stored revision that the chain doesn't know, as a newer program would leave it, starts no
  // walk and must not be overwritten.
  ASSERT_TRUE(write_schema_version(pool(), "ffffffffffff").ok());
  testing::LogCapture none(LogLevel::Info);
  ASSERT_TRUE(run_migrations(pool(), test_options()).ok());
  EXPECT_FALSE(none.contains("applying migration"));
  EXPECT_EQ(version(schema::kSchemaVersion), "ffffffffffff");
  // Asked for directly, the same unknown revision is an error and not a silent success.
  auto unknown = apply_revision(pool(), "ffffffffffff", "s");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "Database error: unknown alembic revision: ffffffffffff");
}

// The lock is this database's own: a test beside it that holds the lock of
// the server's shared test database throughout (as other tests migrating
// there do) keeps neither the holder nor the second run waiting.
TEST_P(SchemaBackend, SecondMigrationRunWaitsForTheLockAndGivesUp) {
  ScratchDb neighbour(kind());
  ASSERT_TRUE(neighbour.skip_reason().empty()) << neighbour.skip_reason();
  // This wait is long because other tests may hold the lock of the shared database for a while;
  // the waits of the test itself are short.
  auto beside = MigrationLock::acquire(neighbour.pool(), std::chrono::milliseconds(60000), real_clock());
  ASSERT_TRUE(beside.ok()) << beside.error().display();
  // A second pool on the same database plays the other program, since the lock has to be held by a
  // different connection.
  auto other = db_.reopen();
  ASSERT_TRUE(other.ok()) << other.error().display();
  auto held = MigrationLock::acquire(*other, std::chrono::milliseconds(300), real_clock());
  ASSERT_TRUE(held.ok()) << held.error().display();
  MigrationOptions o = test_options();
  o.lock_wait = std::chrono::milliseconds(300);
  auto r = run_migrations(pool(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Migration);
  // The run must give up before it creates anything: without the lock, not even the missing tables
  // may be made.
  EXPECT_FALSE(table_exists(pool(), schema::kHistory).value());
  { auto release = std::move(held).value(); }
  // The same options succeed once the lock is released, so the failure above came from the lock
  // alone.
  EXPECT_TRUE(run_migrations(pool(), o).ok());
  other->close();
}

// Hosts that share a fresh database and start together each create the
// missing tables: every one of them must start, and the schema must come
// out whole, not depend on who created a table first.
TEST_P(SchemaBackend, HostsCreatingTheMissingTablesTogetherAllSucceed) {
  constexpr int kHosts = 8;
  // Every host gets its own pool, as separate programs would. All pools are opened before the
  // first thread starts, so the vector no longer grows while threads refer to its elements.
  std::vector<DbPool> pools;
  for (int i = 0; i < kHosts; ++i) {
    auto p = db_.reopen();
    ASSERT_TRUE(p.ok()) << p.error().display();
    pools.push_back(std::move(p).value());
  }
  // Each thread counts itself in and then spins until all eight have arrived, so the calls start
  // close together and really compete for the same tables.
  std::atomic<int> ready{0};
  // Sized in advance and written by each thread only at its own index, so no mutex is needed; the
  // strings are read after the joins.
  std::vector<std::string> errors(kHosts);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kHosts) std::this_thread::yield();
      Status s = create_missing_tables(pools[i]);
      if (!s.ok()) errors[i] = s.error().display();
    });
  }
  for (auto& t : hosts) t.join();
  for (int i = 0; i < kHosts; ++i) EXPECT_EQ(errors[i], "") << "host " << i;
  for (auto& p : pools) p.close();
  // A database created by one host alone is the measure for the one that eight created together.
  ScratchDb alone(kind());
  ASSERT_TRUE(alone.skip_reason().empty()) << alone.skip_reason();
  ASSERT_TRUE(create_missing_tables(alone.pool()).ok());
  // Success of every call is not enough: an index that each host left to another would be missing
  // from the schema without any error.
  EXPECT_EQ(schema_snapshot(pool()), schema_snapshot(alone.pool()));
}

// A start on a whole schema creates nothing, so it does not wait for a
// migration that another program is running.
TEST_P(SchemaBackend, WholeSchemaIsCheckedWithoutTheMigrationLock) {
  ASSERT_TRUE(create_missing_tables(pool()).ok());
  // The lock is taken through a pool of its own and held during the second check of the tables.
  auto other = db_.reopen();
  ASSERT_TRUE(other.ok()) << other.error().display();
  auto held = MigrationLock::acquire(*other, std::chrono::milliseconds(1000), real_clock());
  ASSERT_TRUE(held.ok()) << held.error().display();
  // Waiting for the lock would end in the migration error after its
  // 60 seconds.
  Status again = create_missing_tables(pool());
  EXPECT_TRUE(again.ok()) << again.error().display();
  { auto release = std::move(held).value(); }
  other->close();
}

INSTANTIATE_TEST_SUITE_P(AllBackends, SchemaBackend,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

// MySQL lock names hold at most 64 characters; the lock of a database
// with a long name is still taken and released.
TEST(MigrationLockMysql, LongDatabaseName) {
  const char* base = std::getenv("TESSORIM_TEST_MYSQL_URL");
  if (base == nullptr || *base == '\0') {
    if (std::getenv("CI") != nullptr) FAIL() << "TESSORIM_TEST_MYSQL_URL is not set";
    GTEST_SKIP() << "no MySQL server";
  }
  std::string url(base);
  std::string name = testing::unique_name("tt_long_name_for_the_migration_lock_");
  // Pads the name to exactly 60 characters. MySQL still accepts that as a database name, but at
  // most four characters are left for anything a lock name adds to it. The unique name must not be
  // longer than 60, as the subtraction is unsigned.
  name += std::string(60 - name.size(), 'x');
  // A pool on the URL's own database, because the new one does not exist yet and can't be
  // connected to.
  auto admin = connect_pool_url(DbKind::Mysql, url, ScratchDb::short_timeout());
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  ASSERT_TRUE(execute_sql(*admin, "CREATE DATABASE " + name).ok());
  {
    // Keeps the URL up to its last slash and puts the new database name behind it.
    auto pool = connect_pool_url(DbKind::Mysql, url.substr(0, url.rfind('/') + 1) + name, ScratchDb::short_timeout());
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    {
      // The lock lives in an inner block, so it is released while its pool is still open.
      auto lock = MigrationLock::acquire(*pool, std::chrono::milliseconds(1000), real_clock());
      EXPECT_TRUE(lock.ok()) << lock.error().display();
    }
    pool->close();
  }
  // Dropped through the first pool after the one that used the database is closed.
  EXPECT_TRUE(execute_sql(*admin, "DROP DATABASE " + name).ok());
  admin->close();
}

// Replaces every occurrence of `from` in `text` and counts them.
int replace_all(std::string& text, const std::string& from, const std::string& to) {
  int n = 0;
  // Goes on behind the inserted text, so a replacement that contains the searched text is not
  // replaced again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

TEST(SchemaSql, PrintedTextLayout) {
  std::string lite = schema::schema_sql(DbKind::Sqlite);
  EXPECT_EQ(lite.rfind("CREATE TABLE IF NOT EXISTS tessorim2_history (\n\tid INTEGER NOT NULL,\n", 0), 0u);
  EXPECT_TRUE(lite.ends_with("INSERT INTO tessorim3_schema_version (version_num) VALUES ('a1c7e4f92b30');"));
  std::string copy = lite;
  // 26 separators stand between 27 statements, the same number that the loading test executes.
  EXPECT_EQ(replace_all(copy, ";\n\n", "|"), 26);
  EXPECT_EQ(lite.find("ENGINE"), std::string::npos);
  EXPECT_EQ(lite.find("\n\n\n"), std::string::npos);

  // PostgreSQL differs only by its float word, MySQL only by the table suffix.
  std::string pg = schema::schema_sql(DbKind::Postgresql);
  // Once the float word is replaced, the whole text must equal the SQLite one, so any other
  // difference between the backends fails here. The count shows that the word occurs in 11 places.
  EXPECT_EQ(replace_all(pg, "DOUBLE PRECISION", "FLOAT"), 11);
  EXPECT_EQ(pg, lite);
  std::string my = schema::schema_sql(DbKind::Mysql);
  // One suffix for each table, the two version tables included. The line break before the bracket
  // is part of the pattern, as the closing bracket stands on its own line.
  EXPECT_EQ(replace_all(my, "\n) ENGINE=InnoDB DEFAULT CHARSET=utf8;", "\n);"), 12);
  EXPECT_EQ(my, lite);

  for (const std::string table : {"tessorim2_history_domain", "tessorim2_history_domain_x60"}) {
    size_t at = lite.find("CREATE TABLE IF NOT EXISTS " + table + " (");
    ASSERT_NE(at, std::string::npos);
    // Cuts the statement out up to its first semicolon, so the checks below can't match text of
    // another table.
    std::string stmt = lite.substr(at, lite.find(';', at) - at);
    // The hourly table has time in front of the first resource column, the other one starts with
    // cpu directly.
    std::string next = table.ends_with("x60") ? "time INTEGER," : "cpu INTEGER,";
    // The resource columns are indented with spaces and the others with a tab. The printed text is
    // compared exactly, so this layout is part of what the test holds fixed.
    EXPECT_NE(stmt.find("\n\tserver_id VARCHAR(255) NOT NULL,\n            " + next), std::string::npos) << stmt;
    EXPECT_NE(stmt.find("\n            iops_fault INTEGER,\n\tPRIMARY KEY (owner_uid, domain_id, created, server_id)\n)"),
              std::string::npos)
        << stmt;
  }
  EXPECT_NE(lite.find("CREATE TABLE IF NOT EXISTS tessorim2_servers (\n\tserver_id VARCHAR(255) NOT NULL,\n\t"
                      "zel_version INTEGER,\n\tPRIMARY KEY (server_id)\n);\n\nCREATE TABLE IF NOT EXISTS tessorim2_user"),
            std::string::npos);
  EXPECT_NE(lite.find("CREATE TABLE IF NOT EXISTS alembic_version (\n\tversion_num VARCHAR(32) NOT NULL\n);\n\n"
                      "INSERT INTO alembic_version (version_num) VALUES ('54d3ae3043dd');"),
            std::string::npos);
  EXPECT_NE(lite.find("CREATE INDEX ix_tessorim2_incident_incident_start_time ON tessorim2_incident "
                      "(incident_start_time);"),
            std::string::npos);
}

TEST(SchemaSql, TableStatementsPerBackend) {
  EXPECT_EQ(schema::create_table_sql(DbKind::Sqlite, "tessorim2_servers"),
            "CREATE TABLE IF NOT EXISTS tessorim2_servers (server_id VARCHAR(255) NOT NULL, zel_version INTEGER, "
            "PRIMARY KEY (server_id))");
  std::string my = schema::create_table_sql(DbKind::Mysql, "tessorim2_history_vex");
  // The suffix is 36 characters long with its bracket, and no semicolon follows: the statement is
  // executed on its own, not printed.
  EXPECT_EQ(my.substr(my.size() - 36), ") ENGINE=InnoDB DEFAULT CHARSET=utf8");
  std::string pg = schema::create_table_sql(DbKind::Postgresql, "tessorim2_history_x60");
  EXPECT_NE(pg.find("time INTEGER, cpu DOUBLE PRECISION, cpu_limit INTEGER"), std::string::npos);
  // Only some resource columns use the float word; mep stays an integer on PostgreSQL too.
  EXPECT_NE(pg.find("mep INTEGER"), std::string::npos);
  EXPECT_EQ(pg.back(), ')');
  std::string dom = schema::create_table_sql(DbKind::Sqlite, "tessorim2_history_domain");
  // The search covers the whole statement, so no other column may contain "time" in its name
  // either.
  EXPECT_EQ(dom.find("time"), std::string::npos);
}

}  // namespace
}  // namespace tessorim
