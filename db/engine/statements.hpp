// Every statement of the system runs through these operations: one
// statement (or one transactional batch) on a pool connection, with typed
// parameters, returning rows affected, scalars or TextRow lists. Failures
// are CoreError::Database with the client's text, which never holds the
// SQL; failed statements are logged at debug level only. On MySQL and
// PostgreSQL every completed statement is logged at debug level, and one
// that ran longer than a second at warning level.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/row_decode.hpp"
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

// Hands every row to `visit` as it is read, so no answer is held whole;
// `visit` returns false to stop early. A failure after some rows were
// visited is still a failure: the caller drops what it gathered.
using RowVisitor = std::function<bool(const RowView& row)>;

// Where SQLite keeps a statement's temporary B-trees (the sorters of its
// GROUP BY and ORDER BY): as the connection sets it (in memory, which
// suits the daemon's small sorts), or in temporary files, which hold
// only their cache in memory however many groups a large read sorts; such
// a read also runs with SQLite's default 2 MB page cache. The other
// servers spill on their own.
enum class TempStore { Connection, File };

// With TempStore::File on SQLite, `sorter_threads` worker threads may help
// the statement's sorters beside the reading thread (at most SQLite's own
// limit, 8 as shipped); 0 sorts on the reading thread alone, as every
// connection does otherwise.
Status for_each_row(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params,
                    const RowVisitor& visit, TempStore temp = TempStore::Connection, uint32_t sorter_threads = 0);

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
  // Runs a "COPY ... FROM STDIN" (PostgreSQL only), fed piece by piece by
  // `next` as Connection::copy_in describes; the rows copied.
  Result<uint64_t> copy_in(std::string_view sql, const std::function<bool(std::string&)>& next);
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

// Runs on `session` a statement that takes a server lock without waiting
// (SqlDialect::try_lock): true when it answered 1, that is got the lock;
// false when another session holds it (or the server answered NULL).
Result<bool> try_server_lock(DbSession& session, std::string_view sql);
// The same, asked again every `retry_every` (slept on `clock`) while
// another session holds the lock, until `deadline`; false when it was
// still held then. The wait is ours, never the server's.
Result<bool> try_server_lock(DbSession& session, std::string_view sql, Clock& clock,
                             std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds retry_every);

}  // namespace tessorim
