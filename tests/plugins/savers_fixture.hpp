// Test support for the database savers: a scratch database with the
// schema on each backend, a private reboot-lock file with short tries, and
// small readers of what the savers stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/history_rows.hpp"
#include "plugins/savers/reboot_lock.hpp"
#include "tests/db/backend_fixture.hpp"

namespace tessorim::testing {

class SaverBackend : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    TESSORIM_REQUIRE_DB(db_);
    // The tests store many single rows; without syncing each commit to
    // disk they stay fast (one connection serves these blocking tests).
    if (kind() == DbKind::Sqlite) {
      ASSERT_TRUE(execute_sql(pool(), "PRAGMA synchronous = OFF").ok());
    }
    auto made = create_missing_tables(pool());
    ASSERT_TRUE(made.ok()) << made.error().display();
    dir_ = std::filesystem::temp_directory_path() / unique_name("tessorim-savers-");
    std::filesystem::create_directories(dir_);
    lock_.path = dir_ / "zel" / "tessorim.lock";
    lock_.tries = 3;
    lock_.interval = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  DbPool& pool() { return db_.pool(); }
  DbKind kind() const { return GetParam(); }
  std::string ph(uint32_t n) const { return kind() == DbKind::Postgresql ? "$" + std::to_string(n) : "?"; }

  // Column 0 of the first row as an integer (any integer width).
  int64_t count(const std::string& sql) {
    auto r = fetch_rows(pool(), sql, {});
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
    if (!r.ok() || r->empty() || r->front().empty()) return -1;
    return std::stoll(r->front().front().second);
  }
  std::vector<TextRow> rows(const std::string& sql) {
    auto r = fetch_rows(pool(), sql, {});
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : std::vector<TextRow>{};
  }
  static std::string value(const TextRow& row, const std::string& name) {
    auto v = text_row_value(row, name);
    return v ? *v : "<missing>";
  }

  static HistoryInsertRow history(int64_t id, int64_t created, const std::string& server, int64_t cpu = 0,
                                  int64_t mep = 0) {
    HistoryInsertRow r;
    r.server_id = server;
    r.id = id;
    r.created = created;
    r.cpu = cpu;
    r.mep = mep;
    r.cpu_limit = 100;
    return r;
  }
  // Stores account history rows directly (the roll-up's input), in one
  // transaction.
  void put_history_rows(const std::vector<HistoryInsertRow>& all) {
    std::vector<BoundQuery> batch;
    for (size_t i = 0; i < all.size(); i += 500)
      batch.push_back(build_history_insert(
          kind(), std::vector<HistoryInsertRow>(all.begin() + static_cast<std::ptrdiff_t>(i),
                                                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + 500)))));
    auto done = execute_batch(pool(), batch);
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  void put_history(int64_t id, int64_t created, const std::string& server, int64_t cpu = 0, int64_t mep = 0) {
    put_history_rows({history(id, created, server, cpu, mep)});
  }

  ScratchDb db_{GetParam()};
  std::filesystem::path dir_;
  RebootLockPolicy lock_;
};

}  // namespace tessorim::testing
