// HistoryCleaner: retention cutoffs on all three backends, only this
// server's rows, the per-domain step's failure, and the snapshot folders
// (old, mixed, orphaned sidecars, links never followed).
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/savers/history_cleaner.hpp"
#include "savers_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::SaverBackend;

// Passed in as the tick's timestamp, so the cutoffs follow from this fixed value and not from the
// wall clock. A row at kCutoff would long be expired by real time.
constexpr int64_t kNow = 1710000000;
// 1710000000 - 2592000 = 1707408000. The 30 days must match the default `keep` of make(), or the
// boundary rows no longer sit on the boundary.
constexpr int64_t kCutoff = kNow - 30 * 86400;
// 1710000000 - 604800 = 1709395200, paired in the same way with the default `keep_domain`.
constexpr int64_t kDomainCutoff = kNow - 7 * 86400;

class Cleaner : public SaverBackend {
 protected:
  // SetUp creates dir_ but not "snapshots" below it, so runs through execute() meet an absent
  // snapshot folder. File deletion is tested further down by calling clean_snapshot_files
  // directly.
  HistoryCleaner make(uint32_t keep = 30, uint32_t keep_domain = 7) {
    HistoryCleanerSettings s;
    s.server_id = "srv";
    s.keep_days = keep;
    s.keep_domain_days = keep_domain;
    s.snapshot_dir = dir_ / "snapshots";
    s.lock = lock_;
    return HistoryCleaner(pool(), s);
  }
  // Owner and domain are fixed, so rows differ only by `created` and server. A failed ASSERT here
  // leaves only this helper; the calling test runs on.
  void put_domain(int64_t created, const std::string& server) {
    DomainHistoryInsertRow r;
    r.server_id = server;
    r.owner_uid = 1000;
    r.domain_id = 7;
    r.created = created;
    auto q = build_domain_history_insert(kind(), {r});
    ASSERT_TRUE(execute_with(pool(), q.sql, q.params).ok());
  }
};

TEST_P(Cleaner, RowsAtTheCutoffStayOlderGoAndOtherServersAreUntouched) {
  put_history(0, kCutoff, "srv");
  put_history(0, kCutoff - 1, "srv");
  put_history(0, kCutoff - 50000, "srv");  // three windows: 21600, 21600, 6800
  put_history(0, kCutoff - 99999, "other");
  put_domain(kDomainCutoff, "srv");
  put_domain(kDomainCutoff - 1, "srv");
  put_domain(kDomainCutoff - 1, "other");
  auto cleaner = make();
  ZelData data;
  data.timestamp = kNow;
  testing::LogCapture cap;
  auto done = cleaner.execute(data);
  ASSERT_TRUE(done.ok()) << done.error().display();

  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE server_id = 'srv'"), 1);
  // With the count of 1 above, this shows that the survivor is the row exactly at the cutoff: the
  // delete compares strictly.
  EXPECT_EQ(count("SELECT MIN(created) FROM tessorim2_history WHERE server_id = 'srv'"), kCutoff);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history WHERE server_id = 'other'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain WHERE server_id = 'srv'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain WHERE server_id = 'other'"), 1);
  auto logged = cap.find("HistoryCleaner: cleaned history table");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->target, "tessorim_plugins::cleaners");
  // The rows at kCutoff - 1 and kCutoff - 50000 lie at opposite ends of the expired span, so the
  // total is right only if the windows cover all of it. The other server's row is not counted.
  EXPECT_EQ(testing::LogCapture::field(*logged, "deleted"), "2");
  auto domain = cap.find("HistoryCleaner: cleaned per-domain tables");
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*domain, "history"), "1");
  EXPECT_EQ(testing::LogCapture::field(*domain, "keep_days"), "7");

  // Nothing older left: no further delete is logged.
  testing::LogCapture again;
  ASSERT_TRUE(cleaner.execute(data).ok());
  EXPECT_FALSE(again.contains("HistoryCleaner: cleaned history table"));
}

// The dropped tables force the errors. Losing the vex table leaves the run successful with a log
// line, while losing the catalogue table makes execute() return an error.
TEST_P(Cleaner, FailedVexDeleteIsLoggedButAFailedCatalogueDeleteFailsTheRun) {
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_vex").ok());
  put_domain(kDomainCutoff - 1, "srv");
  auto cleaner = make();
  ZelData data;
  data.timestamp = kNow;
  {
    testing::LogCapture cap;
    ASSERT_TRUE(cleaner.execute(data).ok());
    EXPECT_TRUE(cap.contains("HistoryCleaner: failed to clean history_vex table"));
  }
  // Gives the second run an expired row of its own, so the final count can tell whether the
  // history delete took effect before the catalogue step failed.
  put_domain(kDomainCutoff - 2, "srv");
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_domain").ok());
  testing::LogCapture cap;
  auto done = cleaner.execute(data);
  EXPECT_FALSE(done.ok());
  EXPECT_TRUE(cap.contains("HistoryCleaner: failed to clean per-domain tables"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tessorim2_history_domain"), 0) << "the deletes before it stay done";
}

INSTANTIATE_TEST_SUITE_P(AllBackends, Cleaner, ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql),
                         testing::BackendName());

// Needs no database. Link targets can be placed in root_, outside the cleaned dir_, and still be
// removed at the end of the test.
class SnapshotFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / testing::unique_name("tessorim-snap-");
    dir_ = root_ / "snapshots";
    std::filesystem::create_directories(dir_);
  }
  // remove_all deletes symbolic links themselves and does not descend into their targets.
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream is closed at the end of its statement, so the file is complete on disk
  // before the path is returned.
  std::filesystem::path touch(const std::string& rel) {
    auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  // Every file is written during the test, so only the number in its name can make it old;
  // modification times would make them all new.
  static std::string stamp(int64_t t, const char* suffix) { return std::to_string(t) + suffix; }

  std::filesystem::path root_;
  std::filesystem::path dir_;
};

TEST_F(SnapshotFolders, OldFoldersGoWholeMixedFoldersKeepTheNewAndOrphansEmptyOut) {
  const int64_t c = kCutoff;
  touch("1001/" + stamp(c, ".snapshot"));  // exactly at the cutoff counts as old
  touch("1001/" + stamp(c, ".domains"));
  // Goes with its folder, since the only snapshot there is old. Compare keep.me in 1004, which has
  // no snapshot: there only the old sidecar is removed and the folder stays.
  touch("1001/notes.txt");
  touch("1002/" + stamp(c - 10, ".snapshot"));
  touch("1002/" + stamp(c - 10, ".domains"));
  touch("1002/" + stamp(c + 10, ".snapshot"));
  touch("1002/" + stamp(c + 10, ".domains"));
  touch("1003/" + stamp(c - 5, ".domains"));
  touch("1004/" + stamp(c - 5, ".domains"));
  touch("1004/keep.me");
  touch("1005/" + stamp(c + 5, ".domains"));
  touch("cache/" + stamp(c - 99, ".snapshot"));  // not a uid: never touched

  testing::LogCapture cap;
  auto counts = clean_snapshot_files(dir_, c);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1001"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1002" / stamp(c - 10, ".snapshot")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1002" / stamp(c - 10, ".domains")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "1002" / stamp(c + 10, ".snapshot")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "1002" / stamp(c + 10, ".domains")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1003"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "1004" / "keep.me"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1004" / stamp(c - 5, ".domains")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "1005" / stamp(c + 5, ".domains")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cache" / stamp(c - 99, ".snapshot")));
  EXPECT_EQ(counts.directories, 2u);  // 1001 whole, 1003 once empty
  // 1001 went as a whole and adds nothing here, though it held three files. 1003 counts twice: its
  // sidecar as a file, then the emptied folder as a directory.
  EXPECT_EQ(counts.files, 4u);  // two in 1002, one each in 1003 and 1004
  auto logged = cap.find("HistoryCleaner: cleaned old snapshot files");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(testing::LogCapture::field(*logged, "files"), "4");
}

TEST_F(SnapshotFolders, SymbolicLinksAreNeverFollowed) {
  const int64_t c = kCutoff;
  // An account folder that is a link to somewhere else.
  auto victim = root_ / "victim";
  std::filesystem::create_directories(victim);
  std::ofstream(victim / stamp(c - 1, ".snapshot")) << "x";
  // The link has a valid uid name and its target holds an old snapshot, so a cleaner that followed
  // it would delete from victim.
  std::filesystem::create_directory_symlink(victim, dir_ / "1001");
  // An old account folder with a link inside to a folder outside.
  auto precious = root_ / "precious";
  std::filesystem::create_directories(precious);
  std::ofstream(precious / "data") << "x";
  // This old snapshot makes 1002 due for removal as a whole, which is what puts the two links
  // inside it at risk of being followed.
  touch("1002/" + stamp(c - 1, ".snapshot"));
  std::filesystem::create_directory_symlink(precious, dir_ / "1002" / "sub");
  std::filesystem::create_symlink(precious / "data", dir_ / "1002" / stamp(c - 2, ".domains"));

  auto counts = clean_snapshot_files(dir_, c);
  EXPECT_TRUE(std::filesystem::exists(victim / stamp(c - 1, ".snapshot")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "1001"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1002"));
  EXPECT_TRUE(std::filesystem::exists(precious / "data"));
  // Only 1002 counts; the linked 1001 is skipped, not removed.
  EXPECT_EQ(counts.directories, 1u);
}

TEST_F(SnapshotFolders, MissingFolderIsSilent) {
  testing::LogCapture cap;
  // SetUp already made dir_, so a path that was never created is used.
  auto counts = clean_snapshot_files(root_ / "absent", kCutoff);
  EXPECT_EQ(counts.files + counts.directories, 0u);
  EXPECT_TRUE(cap.records().empty());
}

TEST(CleanerSettings, DomainRetentionIsCappedAtTheAccountRetention) {
  Config config;
  config.keep_history_days = 30;
  config.keep_history_days_domain = 60;
  // The smaller value wins: min(60, 30) = 30.
  EXPECT_EQ(effective_domain_retention_days(config), 30u);
  // An unset value falls back to 7 days, which is below the account limit of 30 and so is not
  // capped.
  config.keep_history_days_domain.reset();
  EXPECT_EQ(effective_domain_retention_days(config), 7u);
}

}  // namespace
}  // namespace tessorim
