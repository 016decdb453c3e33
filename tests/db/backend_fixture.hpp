// Test support: one scratch database per test on each of the three
// backends. SQLite gets a file in a temporary folder; PostgreSQL a schema
// of its own (search_path) or, when asked, a database of its own; MySQL a
// database of its own on the servers
// named by TESSORIM_TEST_PG_URL / TESSORIM_TEST_MYSQL_URL. Without a
// server the test fails under CI and skips elsewhere.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"

namespace tessorim::testing {

inline const char* backend_env(DbKind kind) {
  return kind == DbKind::Mysql ? "TESSORIM_TEST_MYSQL_URL" : "TESSORIM_TEST_PG_URL";
}

inline std::string backend_label(DbKind kind) { return std::string(db_kind_name(kind)); }

// gtest parameter names: Sqlite, Mysql, Postgresql.
struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<DbKind>& info) const { return backend_label(info.param); }
};

inline std::string unique_name(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Where a PostgreSQL scratch database lives: a schema of the shared test
// database, or a database of its own. Advisory locks (the migration lock)
// belong to a database, so a test that takes or waits for one needs its
// own: in a shared one, tests running beside it hold the same key.
enum class PgScratch { Schema, OwnDatabase };

// A scratch database; dropped again when the object goes.
class ScratchDb {
 public:
  // Opens it; on failure `skip_reason()` says why (GTEST_SKIP or FAIL).
  explicit ScratchDb(DbKind kind, PoolOptions options = {}, PgScratch pg = PgScratch::Schema)
      : kind_(kind), own_database_(kind == DbKind::Mysql || pg == PgScratch::OwnDatabase) {
    if (kind == DbKind::Sqlite) {
      dir_ = std::filesystem::temp_directory_path() / unique_name("tessorim-db-");
      std::filesystem::create_directories(dir_);
      target_ = (dir_ / "stats.db").string();
      open(options);
      return;
    }
    const char* base = std::getenv(backend_env(kind));
    if (base == nullptr || *base == '\0') {
      reason_ = std::string(backend_env(kind)) + " is not set: no " + backend_label(kind) +
                " server for this test (scripts/lib/db-servers.sh starts one)";
      return;
    }
    base_ = base;
    name_ = unique_name("tt_");
    auto admin = connect_pool_url(kind, base_, short_timeout());
    if (!admin.ok()) {
      reason_ = "cannot reach the " + backend_label(kind) + " test server: " + admin.error().display();
      return;
    }
    auto made = execute_sql(*admin, (own_database_ ? "CREATE DATABASE " : "CREATE SCHEMA ") + name_);
    admin->close();
    if (!made.ok()) {
      reason_ = "cannot create a scratch database: " + made.error().display();
      return;
    }
    target_ = url_for(name_);
    open(options);
  }

  ~ScratchDb() {
    if (pool_) pool_->close();
    pool_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!name_.empty() && !base_.empty()) {
      auto admin = connect_pool_url(kind_, base_, short_timeout());
      if (admin.ok()) {
        (void)execute_sql(*admin, own_database_ ? "DROP DATABASE IF EXISTS " + name_
                                                : "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
        admin->close();
      }
    }
  }

  // Empty when the database is ready.
  const std::string& skip_reason() const { return reason_; }
  DbPool& pool() { return *pool_; }
  DbKind kind() const { return kind_; }
  // The SQLite file, or the URL of the scratch database.
  const std::string& target() const { return target_; }
  // A second, independent pool on the same database.
  Result<DbPool> reopen(PoolOptions options = {}) const { return connect_pool_url(kind_, target_, options); }

  static PoolOptions short_timeout() {
    PoolOptions o;
    o.acquire_timeout = std::chrono::milliseconds(5000);
    return o;
  }

 private:
  std::string url_for(const std::string& name) const {
    if (own_database_) return base_.substr(0, base_.rfind('/') + 1) + name;
    return base_ + "?options=-csearch_path%3D" + name;
  }
  void open(const PoolOptions& options) {
    auto p = connect_pool_url(kind_, target_, options);
    if (!p.ok()) {
      reason_ = "cannot open the scratch database: " + p.error().display();
      return;
    }
    pool_.emplace(std::move(p).value());
  }

  DbKind kind_;
  bool own_database_;  // a database (MySQL, or PostgreSQL when asked), else a schema
  std::filesystem::path dir_;
  std::string base_;
  std::string name_;
  std::string target_;
  std::string reason_;
  std::optional<DbPool> pool_;
};

// Skips (or, under CI, fails) the current test when the database is not
// ready.
#define TESSORIM_REQUIRE_DB(db)                                  \
  do {                                                           \
    if (!(db).skip_reason().empty()) {                           \
      if (std::getenv("CI") != nullptr) FAIL() << (db).skip_reason(); \
      GTEST_SKIP() << (db).skip_reason();                        \
    }                                                            \
  } while (0)

}  // namespace tessorim::testing
