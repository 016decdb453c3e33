// The vexator history saver: statistics files to tessorim2_history_vex
// rows and the cycle record's vexator figures.
#include <gtest/gtest.h>

#include <map>

#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "plugins/savers/db_vex_saver.hpp"
#include "tests/db/backend_fixture.hpp"
#include "tests/plugins/realtime_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::write_file;

// Follows vexator statistics from file name and text line to history rows and to the figures in
// ZelData. The free functions are checked first: timestamp from the name, line parsing, unit
// conversion and statement building. DbVexSaver::execute then runs on scratch folders, first with
// SQLite and then on each backend. It reports success even when an insert fails, so the tests
// judge it by the files left, the rows stored, the log and the ZelData passed in. A file goes once
// its rows are stored or when it yields none, and stays while the database takes nothing.
constexpr const char* kAliceLine = "alice;x;1.5;2;3;;;;;10;20;30;0";

TEST(VexStatsFiles, NamesThatAreTaken) {
  struct Case {
    const char* name;
    std::optional<int64_t> ts;
  };
  // The prefix matches in any letter case but must start the name, and the rest must be digits
  // only: an empty suffix, a sign or a trailing letter is refused. Zero is a valid timestamp,
  // while twenty nines overflow 64 bits and give no value instead of a wrapped one.
  const Case cases[] = {
      {"vexator.1700000000", 1700000000}, {"VEXATOR.1700000000", 1700000000}, {"Vexator.0", 0},
      {"vexator.17x", std::nullopt},      {"vexator.", std::nullopt},         {"vexator.-5", std::nullopt},
      {"vexator.+5", std::nullopt},       {"xvexator.5", std::nullopt},
      {"vexator.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vex_stats_file_timestamp(c.name), c.ts) << c.name;
}

TEST(VexStatsFiles, LinesThatAreAcceptedOrSkipped) {
  // Five fields are enough, so bob gets zeros for the limits he lacks, while the four fields of
  // `short` are too few. A field that is present but empty is not the same as a missing one:
  // `emptylimit` is skipped where bob is kept. The carriage return after alice and the spaces
  // around bob are trimmed, and the blank line gives nothing.
  std::vector<VexStatsLine> lines;
  parse_vex_stats(std::string(kAliceLine) + "\r\n"
                  "  bob;x;1;2;3  \n"
                  "\n"
                  "short;x;1;2\n"
                  "badcpu;x;abc;2;3\n"
                  "emptylimit;x;1;2;3;;;;;;20;30;0\n"
                  "withuid;x;1;2;3;;;;;1;2;3;4;1234\n"
                  "baduid;x;1;2;3;;;;;1;2;3;4;\n"
                  "more;x;1;2;3;;;;;1;2;3;4;0;extra\n",
                  77, lines);
  ASSERT_EQ(lines.size(), 4u);
  // 77 is the timestamp handed in by the caller; the lines carry none, so each parsed entry gets
  // it. The four empty fields after the 3 are passed over, and 10, 20 and 30 are the limits.
  EXPECT_EQ(lines[0], (VexStatsLine{"alice", 77, 1.5, 2, 3, 10, 20, 30, 0, std::nullopt}));
  EXPECT_EQ(lines[1], (VexStatsLine{"bob", 77, 1, 2, 3, 0, 0, 0, 0, std::nullopt}));
  EXPECT_EQ(lines[2].uid, 1234);
  EXPECT_EQ(lines[3].uid, 0);
}

TEST(VexStatsFiles, MonitoringFigures) {
  VexStatsLine line{"alice", 1, 1.5, 2, 3, 10, 20, 30, 0, std::nullopt};
  // Both byte figures are sums of a pair scaled by 1048576: the limits give (20 + 30) x 1048576 =
  // 52428800 and the usage gives (2 + 3) x 1048576 = 5242880.
  EXPECT_EQ(vex_qm_entry(line), (DbVexQmEntry{10, 52428800, 1.5, 5242880}));
  line.cpu = 1.25;
  // CPU usage is rounded to one decimal, with the half going up: 1.25 becomes 1.3 and 1.24 becomes
  // 1.2.
  EXPECT_DOUBLE_EQ(vex_qm_entry(line).cpu_usage, 1.3);
  line.cpu = 1.24;
  EXPECT_DOUBLE_EQ(vex_qm_entry(line).cpu_usage, 1.2);
}

TEST(VexHistoryBatch, ChunksOfAThousandWithPlaceholdersPerStatement) {
  std::vector<VexHistoryRow> rows(2500);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].uid = static_cast<int64_t>(i);
  auto batch = build_vex_history_batch(DbKind::Postgresql, "srv", rows);
  // 2500 rows split into 1000, 1000 and 500. At ten parameters a row that is 10000, 10000 and
  // 5000, well under the 65535 parameters one PostgreSQL statement can bind.
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].params.size(), 10000u);
  EXPECT_EQ(batch[2].params.size(), 5000u);
  for (const auto& q : batch) {
    // Checked for each statement, because the placeholder numbers start again at $1 in every chunk
    // instead of running on from the one before.
    EXPECT_EQ(q.sql.rfind("INSERT INTO tessorim2_history_vex (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
                          "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, "
                          "cause_of_restrict) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10), ($11,",
                          0),
              0u);
    EXPECT_NE(q.sql.find("ON CONFLICT DO NOTHING"), std::string::npos);
  }
  // The third chunk starts at row 2000. Index 11 is past the ten parameters of that row and its
  // neighbour's ts, so it is the uid of the next row.
  EXPECT_EQ(batch[2].params[11], SqlValue::Int(2001));  // uid of row 2001
  EXPECT_EQ(batch[0].params[2], SqlValue::Text("srv"));
  // SQLite takes unnumbered placeholders and states the skipping of duplicates at the head of the
  // statement, where PostgreSQL has it at the end.
  auto sqlite = build_vex_history_batch(DbKind::Sqlite, "srv", {rows[0]});
  EXPECT_EQ(sqlite[0].sql.rfind("INSERT OR IGNORE INTO tessorim2_history_vex", 0), 0u);
  EXPECT_NE(sqlite[0].sql.find("VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"), std::string::npos);
}

// Keeps the SQLite file beside the statistics folder, not in it, so tests can expect that folder
// to end up empty. Each call of saver() builds a new DbVexSaver, so between two runs only the
// files, the database and data_ carry anything over.
class VexSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(stats_dir());
    auto pool = connect_pool_url(DbKind::Sqlite, (dir_ / "stats.db").string());
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    pool_.emplace(pool.value());
    ASSERT_TRUE(create_history_vex_table(*pool_).ok());
  }
  std::filesystem::path stats_dir() const { return dir_ / "dbvexator"; }
  std::unique_ptr<DbVexSaver> saver(const DbPool& pool) const {
    RebootLockPolicy lock;
    lock.path = dir_ / "tessorim.lock";
    lock.tries = 1;
    // The first function gives the lowest uid that is recorded, 500 here; the second resolves
    // names. Only alice (1001) and root (0) are known, so root is found but falls below the bound,
    // while other names end in an error.
    VexUserLookup users{[] { return 500u; },
                        [](std::string_view name) -> Result<uint32_t> {
                          // std::less<> lets find() take the string_view directly, without
                          // building a std::string for the lookup.
                          static const std::map<std::string, uint32_t, std::less<>> known = {{"alice", 1001},
                                                                                               {"root", 0}};
                          auto it = known.find(name);
                          if (it == known.end()) return CoreError::user_not_found(std::string(name));
                          return it->second;
                        }};
    return std::make_unique<DbVexSaver>(pool, "srv1", stats_dir(), lock, users);
  }
  // The order by ts and uid matters, as tests pick rows by position; in each row, index 1 is the
  // uid. A failed query is recorded as a test failure and gives an empty list.
  std::vector<TextRow> stored() const {
    auto rows = fetch_rows(*pool_, "SELECT ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
                                   "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict "
                                   "FROM tessorim2_history_vex ORDER BY ts, uid", {});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows.value() : std::vector<TextRow>{};
  }

  testing::ScratchDir dir_;
  std::optional<DbPool> pool_;
  ZelData data_;
};

TEST_F(VexSaverTest, AFileBecomesRowsFiguresAndIsRemoved) {
  const auto file = stats_dir() / "vexator.1700000000";
  // Three well-formed lines, one row: nobody is unknown to the lookup and root's uid 0 is under
  // 500. Neither stops alice's line or keeps the file in place.
  write_file(file, std::string(kAliceLine) + "\nnobody;x;1;1;1\nroot;x;1;1;1\n");
  LogCapture cap;
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());

  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> values;
  for (const auto& [column, value] : rows[0]) values.push_back(value);
  EXPECT_EQ(values, (std::vector<std::string>{"1700000000", "1001", "srv1", "1.5", "2", "3", "10", "20", "30", "0"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The last two figures are in the opposite order to the file: the line has 2 then 3, the entry 3
  // then 2.
  EXPECT_EQ(data_.dbvex_data, (std::vector<DbVexEntry>{{"alice", 1.5, 3, 2}}));
  EXPECT_EQ(data_.dbvex_data_for_qm, (DbVexQmMap{{1001, {10, 52428800, 1.5, 5242880}}}));
  auto wrote = cap.find("DbVexSaver: wrote vexator data");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(LogCapture::field(*wrote, "count"), "1");
}

TEST_F(VexSaverTest, AnUnreachableDatabaseKeepsTheFileForTheNextTick) {
  const auto file = stats_dir() / "vexator.1700000000";
  write_file(file, std::string(kAliceLine) + "\n");
  // This file yields no rows, so there is nothing to retry and it is removed even while the
  // database is down.
  write_file(stats_dir() / "vexator.1700000060", "malformed\n");
  auto broken = connect_pool_url(DbKind::Sqlite, (dir_ / "stats.db").string());
  ASSERT_TRUE(broken.ok());
  // Closing a connected pool makes its inserts fail. It is a second pool on the same database
  // file, so pool_ still works for the retry below.
  broken.value().close();
  {
    LogCapture cap;
    ASSERT_TRUE(saver(broken.value())->execute(data_).ok());
    auto failed = cap.find("DbVexSaver: history_vex insert failed (duplicate key or DB error); skipping this batch");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, LogLevel::Warn);
    EXPECT_EQ(LogCapture::field(*failed, "count"), "1");
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(stats_dir() / "vexator.1700000060"));  // gave no rows
  // The figures come from the parsed lines, so they are filled in although the insert failed.
  EXPECT_EQ(data_.dbvex_data.size(), 1u);

  // The retry stores the rows; rows stored by an earlier try are skipped.
  write_file(stats_dir() / "vexator.1700000120", std::string(kAliceLine) + "\n");
  // Stores the kept file and the new one, two rows in all. Writing the first file again then
  // repeats a stored row: the count stays at 2, yet the file is removed as done.
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());
  write_file(file, std::string(kAliceLine) + "\n");
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_empty(stats_dir()));
}

// Files that fail one by one as well (the database is down) all stay:
// none is given up while no file stores.
TEST_F(VexSaverTest, AnUnreachableDatabaseKeepsEveryFile) {
  for (const char* name : {"vexator.1700000000", "vexator.1700000060"})
    write_file(stats_dir() / name, std::string(kAliceLine) + "\n");
  auto broken = connect_pool_url(DbKind::Sqlite, (dir_ / "stats.db").string());
  ASSERT_TRUE(broken.ok());
  broken.value().close();
  LogCapture cap;
  ASSERT_TRUE(saver(broken.value())->execute(data_).ok());
  EXPECT_FALSE(cap.contains("DbVexSaver: a vexator stats file the database does not take; discarding it"));
  EXPECT_TRUE(std::filesystem::exists(stats_dir() / "vexator.1700000000"));
  EXPECT_TRUE(std::filesystem::exists(stats_dir() / "vexator.1700000060"));
}

TEST_F(VexSaverTest, UidFieldSkipsTheLookupAndZeroFallsBackToIt) {
  // ghost is unknown to the lookup, so its row can only come from the uid in the last field. alice
  // has 0 there, which counts as no uid, and is looked up as 1001. Sorting by uid puts her first
  // although ghost leads the file.
  write_file(stats_dir() / "vexator.5", "ghost;x;1;2;3;;;;;1;2;3;0;1234\nalice;x;1;2;3;;;;;1;2;3;0;0\n");
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].second, "1001");
  EXPECT_EQ(rows[1][1].second, "1234");
  EXPECT_EQ(data_.dbvex_data_for_qm.size(), 2u);
}

TEST_F(VexSaverTest, NothingUsableKeepsThePreviousFigures) {
  data_.dbvex_data = {{"old", 1, 1, 1}};
  data_.dbvex_data_for_qm = {{1001, {1, 1, 1, 1}}};
  write_file(stats_dir() / "vexator.5", "bad\nworse;x\n");
  // The content would parse, but the name does not match, so the file is neither read into the
  // figures nor removed.
  write_file(stats_dir() / "notes.txt", "alice;x;1;2;3\n");
  write_file(stats_dir() / "vexator.6", "\xff\xfe\n");
  LogCapture cap;
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());
  EXPECT_TRUE(cap.contains("Vexator stats file is not valid UTF-8; discarding"));
  EXPECT_EQ(data_.dbvex_data.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(stats_dir() / "vexator.5"));
  EXPECT_FALSE(std::filesystem::exists(stats_dir() / "vexator.6"));
  EXPECT_TRUE(std::filesystem::exists(stats_dir() / "notes.txt"));

  // Users below the regular range: the list empties, the map stays.
  write_file(stats_dir() / "vexator.7", "root;x;1;2;3\nalice;x;1;2;3;;;;;1;2;3;0;42\n");
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());
  EXPECT_TRUE(data_.dbvex_data.empty());
  EXPECT_EQ(data_.dbvex_data_for_qm, (DbVexQmMap{{1001, {1, 1, 1, 1}}}));
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(stats_dir() / "vexator.7"));
}

TEST_F(VexSaverTest, MissingDirectoryDoesNothing) {
  // A missing folder counts as nothing to do: execute succeeds, logs nothing and leaves the
  // earlier figures alone.
  std::filesystem::remove_all(stats_dir());
  data_.dbvex_data = {{"old", 1, 1, 1}};
  LogCapture cap;
  ASSERT_TRUE(saver(*pool_)->execute(data_).ok());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(data_.dbvex_data.size(), 1u);
}

TEST(VexStatsFiles, RemovalFailuresAreWarnedAndTheRestFollow) {
  testing::ScratchDir dir;
  write_file(dir / "b", "");
  LogCapture cap;
  // The missing file comes first in the list, so the removal of `b` proves that the loop goes on
  // after a failure.
  remove_vex_stats_file({dir / "a", dir / "b"});
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  auto warn = cap.find("Failed to remove vexator stats file");
  ASSERT_TRUE(warn);
  EXPECT_EQ(LogCapture::field(*warn, "error"), "No such file or directory (os error 2)");
}

// On every backend a retried tick skips the rows an earlier try stored and
// stores the rest, in one statement per thousand rows.
class VexSaverBackends : public ::testing::TestWithParam<DbKind> {};

TEST_P(VexSaverBackends, RetriedRowsAreSkippedAndNewOnesStored) {
  testing::ScratchDb db(GetParam());
  TESSORIM_REQUIRE_DB(db);
  ASSERT_TRUE(create_history_vex_table(db.pool()).ok());
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "dbvexator");
  RebootLockPolicy lock;
  lock.path = dir / "tessorim.lock";
  lock.tries = 1;
  // Every name resolves to 1001, so rows in one file differ only when their lines carry a uid of
  // their own.
  VexUserLookup users{[] { return 500u; }, [](std::string_view) -> Result<uint32_t> { return 1001u; }};
  DbVexSaver saver(db.pool(), "srv1", dir / "dbvexator", lock, users);
  ZelData data;

  write_file(dir / "dbvexator" / "vexator.100", std::string(kAliceLine) + "\n");
  ASSERT_TRUE(saver.execute(data).ok());
  std::string lines = std::string(kAliceLine) + "\n";
  // Uids 2000 to 3499 make 1500 new rows. With the repeated alice line the file holds 1501, which
  // takes two statements, and the first of them contains the row already stored.
  for (int uid = 2000; uid < 3500; ++uid) lines += "u;x;1;2;3;;;;;1;2;3;0;" + std::to_string(uid) + "\n";
  write_file(dir / "dbvexator" / "vexator.100", lines);
  LogCapture cap;
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_FALSE(cap.contains("DbVexSaver: history_vex insert failed (duplicate key or DB error); skipping this batch"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "dbvexator"));
  auto count = fetch_i64(db.pool(), "SELECT COUNT(*) FROM tessorim2_history_vex");
  ASSERT_TRUE(count.ok());
  // One row from the first tick plus 1500 new ones. A duplicate that failed its statement would
  // have cost the other 999 rows of that chunk.
  EXPECT_EQ(count.value(), 1501);
}

// A file holding a value its column cannot take (a uid beyond 32 bits
// signed fails the insert on PostgreSQL) holds back no other file: once a
// newer file stores, the bad one is given up, as a failed file always was
// before files were kept, and nothing is left to fail again.
TEST_P(VexSaverBackends, AFileTheDatabaseDoesNotTakeHoldsBackNoOther) {
  testing::ScratchDb db(GetParam());
  TESSORIM_REQUIRE_DB(db);
  ASSERT_TRUE(create_history_vex_table(db.pool()).ok());
  testing::ScratchDir dir;
  const std::filesystem::path stats = dir / "dbvexator";
  std::filesystem::create_directories(stats);
  RebootLockPolicy lock;
  lock.path = dir / "tessorim.lock";
  lock.tries = 1;
  VexUserLookup users{[] { return 500u; }, [](std::string_view) -> Result<uint32_t> { return 1001u; }};
  DbVexSaver saver(db.pool(), "srv1", stats, lock, users);
  ZelData data;

  // 3000000000 is above 2147483647, the largest signed 32-bit value, while the alice line beside
  // it is valid.
  write_file(stats / "vexator.100", std::string(kAliceLine) + "\nu;x;1;2;3;;;;;1;2;3;0;3000000000\n");
  ASSERT_TRUE(saver.execute(data).ok());
  write_file(stats / "vexator.160", std::string(kAliceLine) + "\n");
  // The same saver runs both ticks. The newer file stores here, and that is what allows the older
  // one to be given up if it is still in the folder.
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_TRUE(std::filesystem::is_empty(stats));
  // Only the newer timestamp is counted, because what is stored for 100 depends on the backend:
  // the large uid fails on PostgreSQL but fits SQLite's 64-bit integers.
  auto newer = fetch_i64(db.pool(), "SELECT COUNT(*) FROM tessorim2_history_vex WHERE ts = 160 AND uid = 1001");
  ASSERT_TRUE(newer.ok()) << newer.error().display();
  EXPECT_EQ(newer.value(), 1);

  // Later files store at once.
  write_file(stats / "vexator.220", std::string(kAliceLine) + "\n");
  LogCapture cap;
  ASSERT_TRUE(saver.execute(data).ok());
  EXPECT_FALSE(cap.contains("DbVexSaver: history_vex insert failed (duplicate key or DB error); skipping this batch"));
  EXPECT_TRUE(std::filesystem::is_empty(stats));
}

INSTANTIATE_TEST_SUITE_P(AllBackends, VexSaverBackends,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql), testing::BackendName());

}  // namespace
}  // namespace tessorim
