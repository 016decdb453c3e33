// zel-create-db: the settings-text rewrite, the schema operations and the
// server ID change on all three backends, and the program itself on a
// simulated root (SQLite) as root, as an ordinary user and in a foreign
// user namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/create_db/schema_ops.hpp"
#include "cli/create_db/server_id_change.hpp"
#include "cli/create_db/server_id_store.hpp"
#include "cli/create_db/settings_text.hpp"
#include "core/config.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/table_names.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/support/fixture_users.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using create_db::rewrite_server_id_text;
using testing::ProgramRun;
using testing::ScratchDb;

// A file that cannot be opened comes back as an empty string, so a missing settings file fails the
// caller's comparison instead of throwing. Binary mode keeps line ends as they are.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories, which the backend tests need: their dir_ is just a name until
// the first write. An existing file is replaced, and the stream is closed at the end of the
// statement.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// How many captured events begin with `prefix`.
int count_prefix(const testing::LogCapture& cap, const std::string& prefix) {
  int n = 0;
  for (const auto& r : cap.records()) n += r.message.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// A line matches when the trimmed text before its equals sign is server_id; a comment, another
// letter case or a bare server_id does not. A match is replaced whole, which drops its spaces, and
// CRLF becomes LF on the other lines too. Without a match a line is appended, after a line feed
// unless the text ends in one: a=1 gains the line feed, and so does the empty text, whose result
// therefore starts with a blank line.
TEST(SettingsText, ServerIdLineRewrite) {
  struct Case {
    const char* old_text;
    const char* expected;
  };
  const Case cases[] = {
      {"server_id=localhost\n", "server_id=NEW\n"},
      {"a=1\nserver_id=x\nb=2\nserver_id = y\n", "a=1\nserver_id=NEW\nb=2\nserver_id=NEW\n"},  // both replaced
      {"a=1\n   server_id = old  \nb=2\n", "a=1\nserver_id=NEW\nb=2\n"},                          // indented
      {"a=1", "a=1\nserver_id=NEW\n"},                                                          // appended
      {"a=1\nserver_id=old", "a=1\nserver_id=NEW"},  // no final line feed stays missing
      {"", "\nserver_id=NEW\n"},
      {"a=1\r\nserver_id=old\r\nb=2\r\n", "a=1\nserver_id=NEW\nb=2\n"},
      {"#server_id=x\nSERVER_ID=y\nserver_id\n", "#server_id=x\nSERVER_ID=y\nserver_id\nserver_id=NEW\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_server_id_text(c.old_text, "NEW"), c.expected) << c.old_text;
}

TEST(ServerIdStore, GeneratedIdsHaveTheUuidPrefixForm) {
  // The first four bytes give eight lower-case hex digits with leading zeros kept, so AB CD EF 01
  // becomes abcdef01. After the dash comes the upper half of the fifth byte, 9 from 9F. The bytes
  // after that must leave no trace.
  const unsigned char bytes[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x9F, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(create_db::server_id_from_bytes(bytes), "abcdef01-9");
  std::regex form("^[0-9a-f]{8}-[0-9a-f]$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(create_db::random_server_id(), form));
}

// ---- the operations on every backend ----

class CreateDbBackend : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_DB(db_);
    MigrationOptions o;
    o.server_id = [] { return Result<std::string>(std::string("old")); };
    ASSERT_TRUE(run_migrations(db_.pool(), o).ok());
  }
  // A failed assertion leaves this helper and not its caller, so seed goes on with its next
  // statement; the streamed SQL tells which one failed.
  void run(const std::string& sql) { ASSERT_TRUE(execute_sql(db_.pool(), sql).ok()) << sql; }
  // A failed query gives -1, which no COUNT returns, so a missing table does not pass for an empty
  // one.
  int64_t count(const std::string& sql) {
    auto n = fetch_i64(db_.pool(), sql);
    return n.ok() ? n.value() : -1;
  }
  // One row of `id` in every table that carries the server ID.
  void seed(const std::string& id) {
    const std::string s = "'" + id + "'";
    // Ten inserts, one per table, are where the 10 expected from rows_of comes from. A table added
    // to server_id_tables without an insert here would leave that total at 10 and its ID change
    // unchecked.
    run("INSERT INTO tessorim2_history (id, created, server_id) VALUES (1001, 100, " + s + ")");
    run("INSERT INTO tessorim2_history_x60 (id, created, server_id) VALUES (1001, 3600, " + s + ")");
    run("INSERT INTO tessorim2_history_vex (ts, uid, server_id) VALUES (60, 1001, " + s + ")");
    run("INSERT INTO tessorim2_incident (uid, server_id, incident_start_time) VALUES (1001, " + s + ", 5)");
    run("INSERT INTO tessorim2_servers (server_id, zel_version) VALUES (" + s + ", 8)");
    run("INSERT INTO tessorim2_user (uid, server_id, user_name) VALUES (1001, " + s + ", 'alice')");
    run("INSERT INTO tessorim2_domain (server_id, owner_uid, domain_id) VALUES (" + s + ", 1001, 7)");
    run("INSERT INTO tessorim2_history_domain (owner_uid, domain_id, created, server_id) VALUES (1001, 7, 100, " + s +
        ")");
    run("INSERT INTO tessorim2_history_domain_x60 (owner_uid, domain_id, created, server_id) VALUES (1001, 7, 3600, " +
        s + ")");
    run("INSERT INTO tessorim2_bursting_events (server_id, zel_id, timestamp, event_type) VALUES (" + s +
        ", 1001, 10, 1)");
  }
  int64_t rows_of(const std::string& id) {
    int64_t n = 0;
    // Goes through the program's own table list. A query that fails adds -1, so nine rows and one
    // missing table give 8 and not 9.
    for (auto table : create_db::server_id_tables())
      n += count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE server_id = '" + id + "'");
    return n;
  }
  create_db::ServerIdFiles files() {
    return {dir_ / "tessorim2", dir_ / "tessorim2.lock", dir_ / "tessorim2.readonly"};
  }

  // PostgreSQL: a database of its own, since the set-up takes the migration
  // lock, whose key the suite's other PostgreSQL tests share otherwise.
  ScratchDb db_{GetParam(), {}, testing::PgScratch::OwnDatabase};
  // A unique name keeps tests that run side by side out of each other's files. The fixture has no
  // TearDown, so the tests that write here remove the directory themselves.
  fs::path dir_ = fs::temp_directory_path() / testing::unique_name("tessorim-cdb-");
};

TEST_P(CreateDbBackend, ValidationProbesEveryTableAndWritesNothing) {
  testing::LogCapture cap(LogLevel::Info);
  ASSERT_TRUE(create_db::validate_schema(db_.pool()).ok());
  EXPECT_EQ(count_prefix(cap, "  OK: "), 10);
  EXPECT_TRUE(cap.contains("  Alembic version: 54d3ae3043dd"));
  EXPECT_TRUE(cap.contains("  Schema version: a1c7e4f92b30"));

  for (const std::string table : {"tessorim2_servers", "tessorim2_domain"}) {
    // A separate database for each dropped table, because the steps after the loop need db_ with
    // its tables in place.
    ScratchDb other(GetParam(), {}, testing::PgScratch::OwnDatabase);
    MigrationOptions o;
    o.server_id = [] { return Result<std::string>(std::string("old")); };
    ASSERT_TRUE(run_migrations(other.pool(), o).ok());
    ASSERT_TRUE(execute_sql(other.pool(), "DROP TABLE " + table).ok());
    testing::LogCapture missing(LogLevel::Info);
    auto r = create_db::validate_schema(other.pool());
    ASSERT_FALSE(r.ok()) << table;
    EXPECT_EQ(r.error().message(), "Table '" + table + "' does not exist");
    // Validation stops at the first missing table. tessorim2_servers is the fifth one checked, so
    // four OK lines precede the error; tessorim2_domain is the tenth and leaves nine. Changing the
    // order of the checks changes these numbers, and the 4 in the program's own test below.
    EXPECT_EQ(count_prefix(missing, "  OK: "), table == "tessorim2_servers" ? 4 : 9);
    EXPECT_FALSE(table_exists(other.pool(), table).value());
  }

  // Without version tables: warnings, success, and still no table made.
  run("DROP TABLE alembic_version");
  run("DROP TABLE tessorim3_schema_version");
  testing::LogCapture bare(LogLevel::Info);
  ASSERT_TRUE(create_db::validate_schema(db_.pool()).ok());
  EXPECT_TRUE(bare.contains("  No alembic_version found"));
  EXPECT_TRUE(bare.contains("  No tessorim3_schema_version found"));
  EXPECT_FALSE(alembic_table_exists(db_.pool()).value());
}

TEST_P(CreateDbBackend, RecreateEmptiesEveryDataTableAndStampsOnce) {
  // The rows have to be there before the drop: the counts of 0 after the migrations then prove
  // that the tables are new and were not kept.
  seed("old");
  testing::LogCapture cap(LogLevel::Info);
  ASSERT_TRUE(create_db::drop_all_tables(db_.pool()).ok());
  EXPECT_EQ(count_prefix(cap, "  Dropped: "), 11);
  EXPECT_TRUE(cap.contains("  Dropped: tessorim2_history_domain_x60"));
  MigrationOptions o;
  o.server_id = [] { return Result<std::string>(std::string("old")); };
  ASSERT_TRUE(run_migrations(db_.pool(), o).ok());
  for (auto table : create_db::server_id_tables()) {
    EXPECT_TRUE(table_exists(db_.pool(), table).value()) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  // Had an old stamp outlived the drop and a second one been added beside it, the count would be
  // 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alembic_version"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim3_schema_version"), 1);
}

TEST_P(CreateDbBackend, ServerIdChangeMovesEveryTableAndRollsBackOnAFileFailure) {
  seed("old");
  // Ten rows under another ID stand beside the ones to move. An update without its WHERE clause
  // would take them along and break the count of 10.
  seed("other");
  write_file(files().settings, "a=1\nserver_id=old\n");
  ASSERT_TRUE(create_db::apply_server_id(db_.pool(), files(), "old", "fresh").ok());
  EXPECT_EQ(rows_of("old"), 0);
  EXPECT_EQ(rows_of("fresh"), 10);
  EXPECT_EQ(rows_of("other"), 10);
  EXPECT_EQ(read_file(files().settings), "a=1\nserver_id=fresh\n");

  // The settings file cannot be read: the rows go back to the old ID.
  fs::remove(files().settings);
  // Counting both IDs after the failure tells a rollback from a half-finished move: ten rows under
  // fresh and none under third.
  auto r = create_db::apply_server_id(db_.pool(), files(), "fresh", "third");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to write server_id to config file");
  // Guards the index below. The outer message names the step that failed, and its first cause
  // names the file.
  ASSERT_FALSE(r.error().causes().empty());
  EXPECT_EQ(r.error().causes()[0], "Failed to read config file " + files().settings.string());
  EXPECT_EQ(rows_of("fresh"), 10);
  EXPECT_EQ(rows_of("third"), 0);
  fs::remove_all(dir_);
}

// Callers who may not read the settings read the read-only sibling: it takes
// the new ID with the settings file, and when it cannot, neither file nor
// any row changes.
TEST_P(CreateDbBackend, ServerIdChangeKeepsTheReadonlySiblingInStep) {
  seed("old");
  write_file(files().settings, "a=1\nserver_id=old\n");
  write_file(files().readonly, "server_id=old\nb=2\n");
  ASSERT_TRUE(create_db::apply_server_id(db_.pool(), files(), "old", "fresh").ok());
  EXPECT_EQ(read_file(files().settings), "a=1\nserver_id=fresh\n");
  EXPECT_EQ(read_file(files().readonly), "server_id=fresh\nb=2\n");

  // A sibling that cannot be read: the settings file and the rows keep
  // the ID they had.
  fs::remove(files().readonly);
  // A directory in the file's place exists but cannot be read as text. That holds for root too,
  // whom permission bits would not stop.
  fs::create_directories(files().readonly);
  auto r = create_db::apply_server_id(db_.pool(), files(), "fresh", "third");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to write server_id to config file");
  // Nothing is wrong with the settings file itself here, yet it has to keep fresh, or the two
  // files would name different IDs.
  EXPECT_EQ(read_file(files().settings), "a=1\nserver_id=fresh\n");
  EXPECT_EQ(rows_of("fresh"), 10);
  EXPECT_EQ(rows_of("third"), 0);
  fs::remove_all(dir_);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, CreateDbBackend,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql), testing::BackendName());

// ---- the program on a simulated root ----

class CreateDbProgram : public ::testing::Test {
 protected:
  // TESSORIM_ROOT is set in this process: the programs started by the tests inherit it, and pool()
  // finds its database under the same root, so both work on one file. NO_COLOR and the cleared
  // TESSORIM_LOG keep the caller's environment out of the compared output.
  void SetUp() override {
    fs::create_directories(root_ / "var/zel");
    fs::create_directories(root_ / "etc/sysconfig");
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("TESSORIM_LOG");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string program() const { return std::string(TESSORIM_TEST_BUILD_DIR) + "/bin/zel-create-db"; }
  ProgramRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return testing::run_program(args);
  }
  fs::path settings() const { return root_ / "etc/sysconfig/tessorim2"; }
  fs::path db_file() const { return root_ / "var/zel/tessorim2.db"; }
  // Opens a new pool on each call. The tests pass it on as a temporary, so none of them keeps one
  // across a run of the program.
  DbPool pool() {
    auto p = connect_pool(default_config());
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }
  int64_t count(const std::string& sql) {
    auto n = fetch_i64(pool(), sql);
    return n.ok() ? n.value() : -1;
  }
  // Drops trailing line feeds, then returns what follows the last one left: two lines a and b give
  // b, and text without a line feed comes back whole.
  static std::string last_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  }

  fs::path root_ = fs::temp_directory_path() / testing::unique_name("tessorim-cdb-root-");
};

TEST_F(CreateDbProgram, CommandLine) {
  ProgramRun help = tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"--recreate", "Drops and recreates database even if tables exist", "--print-sql",
                           "Prints SQL and exits, without creating db", "--update-serverid-prompt",
                           "Update existing server ID or create new one (interactive)", "--update-serverid-auto",
                           "Update existing server ID with UUID (automatic)", "--validate",
                           "Check the correctness of the database structure", "--create-missing-tables",
                           "Create missing tables without dropping existing ones"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  ProgramRun version = tool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "zel-create-db 3.0.0\n");
  // Exit code 2 stands for a command line that was not understood; the refused and failed
  // operations below give 1.
  EXPECT_EQ(tool({"stray"}).exit_code, 2);
}

TEST_F(CreateDbProgram, PrintedSchemaHasStandardOutputToItself) {
  TESSORIM_REQUIRE_ROOT();
  ::chmod(root_.c_str(), 0755);
  ProgramRun r = testing::run_as_user(65534, 65534, {program(), "--print-sql"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string head = "-- tessorim database schema\n-- Target database type: Sqlite\n\nCREATE TABLE IF NOT EXISTS";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out.substr(0, 200);
  EXPECT_TRUE(r.out.ends_with("VALUES ('a1c7e4f92b30');\n"));
  // The complaint about the absent settings goes to standard error; in standard output it would
  // end up in the middle of the SQL.
  EXPECT_NE(r.err.find("Config file not found"), std::string::npos);
  EXPECT_FALSE(fs::exists(db_file()));

  // The text loads into the sqlite3 shell as it stands.
  write_file(root_ / "schema.sql", r.out);
  // echo runs only when sqlite3 exits with success, and comparing the whole output also catches
  // anything that sqlite3 printed itself.
  ProgramRun load = testing::run_program({"/bin/sh", "-c", "sqlite3 :memory: < '" + (root_ / "schema.sql").string() +
                                                               "' && echo loaded"});
  EXPECT_EQ(load.out, "loaded\n") << load.err;
}

TEST_F(CreateDbProgram, RootRunsTheSchemaStepAndValidates) {
  TESSORIM_REQUIRE_ROOT();
  ProgramRun first = tool({});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Pins the layout of a log line: a UTC time with six decimals, two spaces before INFO, then the
  // message. Matching the last line also shows that nothing follows it.
  std::regex done(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Database setup complete\.$)");
  EXPECT_TRUE(std::regex_match(last_line(first.out), done)) << first.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM alembic_version WHERE version_num = '54d3ae3043dd'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim3_schema_version WHERE version_num = 'a1c7e4f92b30'"), 1);
  // A second run over the finished database has to succeed without adding another stamp.
  EXPECT_EQ(tool({}).exit_code, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alembic_version"), 1);

  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_servers").ok());
  ProgramRun v = tool({"--validate"});
  EXPECT_EQ(v.exit_code, 1);
  EXPECT_EQ(v.err, "Error: Database validation failed\n\nCaused by:\n    Table 'tessorim2_servers' does not exist\n");
  size_t oks = 0;
  for (size_t at = v.out.find("  OK: "); at != std::string::npos; at = v.out.find("  OK: ", at + 1)) ++oks;
  EXPECT_EQ(oks, 4u);
  EXPECT_EQ(v.out.find("Database structure is valid."), std::string::npos);
}

TEST_F(CreateDbProgram, CallersOtherThanHostRootAreRefused) {
  TESSORIM_REQUIRE_ROOT();
  ::chmod(root_.c_str(), 0755);
  // Both callers get the same refusal and exit code. The absent database file checked below shows
  // that they are turned away before the database is created.
  for (const ProgramRun& r : {testing::run_as_user(65534, 65534, {program(), "--recreate"}),
                              testing::run_in_foreign_userns({program(), "--recreate"})}) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Permission denied: this operation requires root privileges\n");
  }
  EXPECT_FALSE(fs::exists(db_file()));
}

TEST_F(CreateDbProgram, AutomaticServerIdKeepsTheSettingsFilesModeAndGroup) {
  TESSORIM_REQUIRE_ROOT();
  write_file(settings(), "# settings\nserver_id=localhost\nkeep_history_days=30\n");
  ASSERT_EQ(::chmod(settings().c_str(), 0640), 0);
  // Mode 0640 and group 4 differ from what a file newly made by root would normally get, so a
  // rewrite through a new file that did not carry them over is caught.
  ASSERT_EQ(::chown(settings().c_str(), 0, 4), 0);  // group adm
  ProgramRun r = tool({"--update-serverid-auto"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The ID is printed on a line of its own before the closing log line.
  std::string out = r.out.substr(0, r.out.rfind('\n', r.out.size() - 2) + 1);
  // out stops before the closing log line: the search starts ahead of the final line feed, finds
  // the one that ends the ID's line and cuts after it. The last line left is the ID.
  std::string id = last_line(out);
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]$"))) << r.out;
  EXPECT_EQ(read_file(settings()), "# settings\nserver_id=" + id + "\nkeep_history_days=30\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_servers WHERE server_id = 'localhost'"), 0);

  // Run again: the ID stays and is printed.
  ProgramRun again = tool({"--update-serverid-auto"});
  // The line feeds on both sides require the ID on a line of its own and not merely inside a log
  // message.
  EXPECT_NE(again.out.find("\n" + id + "\n"), std::string::npos) << again.out;
}

TEST_F(CreateDbProgram, ServerIdChangesRefuseBesideARunningDaemonOrWithoutAnAnswer) {
  TESSORIM_REQUIRE_ROOT();
  write_file(settings(), "server_id=localhost\n");
  ASSERT_EQ(tool({}).exit_code, 0);
  // A live process has to stand behind the PID file. Later in this test the file still holds the
  // number of the ended process, and the change goes ahead.
  const pid_t daemon = testing::start_process("tessorim-server");
  write_file(root_ / "var/run/tessorim.pid", std::to_string(daemon) + "\n");
  // With sh -c, the argument after the script becomes $0, so the program's path needs no quoting
  // inside the script. exec replaces the shell, which makes the exit code and the error text the
  // program's own.
  const std::string prompt_at_end = "exec \"$0\" --update-serverid-prompt </dev/null";
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const std::string running =
      "Error: tessorim-server is running: stop it before changing the server ID, and start it again afterwards\n";
  // The prompt run gets a usable answer, web7, on standard input, so its refusal comes from the
  // daemon and not from a lack of input.
  const std::vector<Case> beside = {
      {{program(), "--update-serverid-auto"}, running},
      {{"/bin/sh", "-c", "printf 'web7\\n' | exec \"$0\" --update-serverid-prompt", program()}, running},
  };
  for (const Case& c : beside) {
    ProgramRun r = testing::run_program(c.argv);
    EXPECT_EQ(r.exit_code, 1) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
  }
  testing::end_process(daemon);
  // With the daemon gone (a dead PID file), standard input at its end
  // takes nothing, not the suggestion.
  ProgramRun at_end = testing::run_program({"/bin/sh", "-c", prompt_at_end, program()});
  EXPECT_EQ(at_end.exit_code, 1);
  EXPECT_EQ(at_end.err, "Error: No server ID entered: standard input ended\n");
  EXPECT_EQ(read_file(settings()), "server_id=localhost\n");
  // Looks for rows under whatever other ID, so a stored suggestion would show up here without the
  // test knowing its text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_servers WHERE server_id <> 'localhost'"), 0);
  // And the change runs once the daemon is stopped.
  ProgramRun after = testing::run_program({"/bin/sh", "-c", "printf 'web7\\n' | exec \"$0\" --update-serverid-prompt",
                                           program()});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(read_file(settings()), "server_id=web7\n");
}

TEST_F(CreateDbProgram, HeldLockLeavesDatabaseAndFileAlone) {
  TESSORIM_REQUIRE_ROOT();
  write_file(settings(), "server_id=localhost\n");
  ASSERT_EQ(tool({}).exit_code, 0);
  ASSERT_TRUE(execute_sql(pool(), "INSERT INTO tessorim2_history (id, created, server_id) VALUES (1, 2, 'localhost')").ok());
  const fs::path lock = root_ / "etc/sysconfig/tessorim2.lock";
  // Holds the lock for 8 seconds, longer than the 5 the program waits for it.
  std::thread holder([&] { testing::run_program({"/usr/bin/flock", lock.string(), "sleep", "8"}); });
  // Leaves flock time to start and take the lock before the program asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  ProgramRun r = tool({"--update-serverid-auto"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Joined before the checks: destroying a thread that is still joinable would end the whole test
  // process.
  holder.join();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Failed to acquire lock on " + lock.string() +
                       " within 5s: it is held by another process\n");
  // The time shows that the program waited and then gave up by itself. The lock comes free about
  // 7.5 seconds after start, 8 less the half second slept, so a longer run could have got the lock
  // after all.
  EXPECT_GT(secs, 4.0);
  EXPECT_LT(secs, 7.5);
  EXPECT_EQ(read_file(settings()), "server_id=localhost\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE server_id = 'localhost'"), 1);
}

TEST_F(CreateDbProgram, ConcurrentRunsAgreeOnOneId) {
  TESSORIM_REQUIRE_ROOT();
  write_file(settings(), "server_id=localhost\n");
  ASSERT_EQ(tool({}).exit_code, 0);
  ASSERT_TRUE(execute_sql(pool(), "INSERT INTO tessorim2_history (id, created, server_id) VALUES (1, 2, 'localhost')").ok());
  ProgramRun a, b;
  std::thread ta([&] { a = tool({"--update-serverid-auto"}); });
  std::thread tb([&] { b = tool({"--update-serverid-auto"}); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  std::string file = read_file(settings());
  // Skips the 10 characters of the key and its equals sign and takes the next 10, the length of a
  // generated ID: eight digits, a dash and one digit.
  std::string id = file.substr(std::string("server_id=").size(), 10);
  // The row inserted under localhost has to be found under the ID in the file. If each run had
  // kept an ID of its own, the file could match the output of just one of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE server_id = '" + id + "'"), 1);
  // Passes when the ID has a line of its own, where the expression yields 0, or else when it
  // occurs elsewhere in the output.
  EXPECT_NE(a.out.find("\n" + id + "\n") == std::string::npos ? a.out.find(id) : 0, std::string::npos);
  EXPECT_NE(b.out.find(id), std::string::npos) << b.out << " vs " << id;
}

TEST_F(CreateDbProgram, PromptRefusesLocalhost) {
  TESSORIM_REQUIRE_ROOT();
  ProgramRun r = testing::run_program(
      {"/bin/sh", "-c", "printf 'localhost\\n' | exec \"$0\" --update-serverid-prompt", program()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Server ID cannot be 'localhost'\n");
  // The prompt with its quoted suggestion goes to standard output, so standard error holds the
  // error alone.
  EXPECT_NE(r.out.find("Enter new server ID ['"), std::string::npos);
}

}  // namespace
}  // namespace tessorim
