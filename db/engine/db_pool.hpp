// The open statistics database: a shared pool of connections to one
// backend, tagged with its kind. Copies are cheap and share the pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/engine/connection_pool.hpp"
#include "db/engine/db_kind.hpp"
#include "db/engine/dialect.hpp"

namespace tessorim {

class DbPool {
 public:
  DbPool(DbKind kind, std::shared_ptr<ConnectionPool> pool) : kind_(kind), pool_(std::move(pool)) {}

  DbKind kind() const { return kind_; }
  // True for a database server that several hosts may write to; false for
  // a SQLite file, which serves its host alone.
  bool shared_server() const { return kind_ != DbKind::Sqlite; }
  // The SQL forms of this backend.
  SqlDialect dialect() const { return SqlDialect(kind_); }
  // Closes the pool for good; returns when every connection is closed.
  // Later statements fail with "attempted to acquire a connection on a
  // closed pool".
  void close() const { pool_->close(); }
  // A connection for one operation (used by the statement operations).
  Result<PooledConnection, std::string> acquire() const { return pool_->acquire(); }
  // Connections open right now; for tests and diagnostics.
  size_t open_connections() const { return pool_->open_count(); }
  // The clock statement times are measured with (the pool's).
  Clock& clock() const { return pool_->clock(); }

 private:
  DbKind kind_;
  std::shared_ptr<ConnectionPool> pool_;
};

// Opens the database the settings name (db_type decides the backend; the
// SQLite file is sqlite_db_path on the host). Opens one connection before
// it returns. Failures are CoreError::Database, passwords redacted.
Result<DbPool> connect_pool(const Config& config);
// The same with other pool limits (tests shorten the acquire time-out).
Result<DbPool> connect_pool(const Config& config, const PoolOptions& options);

// Opens a pool from an explicit target: the file path for SQLite, the
// "mysql://" or "postgres://" URL otherwise. `mysql_socket` is the
// trusted local socket tried after a MySQL 1045 or 1130 refusal.
Result<DbPool> connect_pool_url(DbKind kind, const std::string& target, const PoolOptions& options = {},
                                const std::optional<std::string>& mysql_socket = std::nullopt);

// True for MySQL and PostgreSQL; for SQLite whether the main database
// lives in a file (false for a private in-memory database).
Result<bool> sqlite_backing_file(const DbPool& pool);

// Replaces the password of every mysql://, postgres:// and postgresql://
// URL in the text with "***".
std::string redact_db_url(std::string_view text);

}  // namespace tessorim
