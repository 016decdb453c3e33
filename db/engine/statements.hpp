// Every statement of the system runs through these operations: one
// statement (or one transactional batch) on a pool connection, with typed
// parameters, returning rows affected, scalars or TextRow lists. Failures
// are CoreError::Database with the client's text, which never holds the
// SQL; failed statements are logged at debug level only. On MySQL and
// PostgreSQL every completed statement is logged at debug level, and one
// that ran longer than a second at warning level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/sql_value.hpp"
#include "db/engine/text_row.hpp"

namespace tessorim {

// Runs a statement without parameters; the rows it affected.
Result<uint64_t> execute_sql(const DbPool& pool, std::string_view sql);
// Runs a statement with its parameters bound in order.
Result<uint64_t> execute_with(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params);
// Runs all statements in one transaction on one connection: all take
// effect or none. The sum of their rows affected; 0 at once for no query.
Result<uint64_t> execute_batch(const DbPool& pool, const std::vector<BoundQuery>& queries);

// Column 0 of the first row as a signed 64-bit integer; fails without a row.
Result<int64_t> fetch_i64(const DbPool& pool, std::string_view sql);
// The same, none for no row or NULL (PostgreSQL also widens INT4).
Result<std::optional<int64_t>> fetch_opt_i64(const DbPool& pool, std::string_view sql);
// Column 0 of the first row as text; none for no row.
Result<std::optional<std::string>> fetch_string(const DbPool& pool, std::string_view sql);
// Every row, decoded by the backend's rules; no partial list on failure.
Result<std::vector<TextRow>> fetch_rows(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params);

// One pool connection held for a series of statements: a transaction that
// mixes reads and writes, or a session-scoped lock. Statements log their
// failures like the pool operations. An open transaction is rolled back
// when the session is dropped.
class DbSession {
 public:
  static Result<DbSession> open(const DbPool& pool);
  DbSession(DbSession&& other) noexcept
      : kind_(other.kind_),
        clock_(other.clock_),
        conn_(std::move(other.conn_)),
        in_tx_(std::exchange(other.in_tx_, false)) {}
  DbSession& operator=(DbSession&&) = delete;
  ~DbSession();

  DbKind kind() const { return kind_; }
  Result<uint64_t> execute_with(std::string_view sql, const std::vector<SqlValue>& params);
  Result<std::vector<TextRow>> fetch_rows(std::string_view sql, const std::vector<SqlValue>& params);
  Status begin();
  Status commit();
  Status rollback();
  bool in_transaction() const { return in_tx_; }

 private:
  DbSession(DbKind kind, Clock& clock, PooledConnection conn) : kind_(kind), clock_(&clock), conn_(std::move(conn)) {}
  DbKind kind_;
  Clock* clock_;
  PooledConnection conn_;
  bool in_tx_ = false;
};

}  // namespace tessorim
