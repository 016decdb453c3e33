/*
 * Runs SQL on pool connections and turns what the client returns into counts, scalars, text rows
 * or visited rows. The pool functions acquire a connection for one call, run the statement through
 * logged_statement and wrap a failure's text in CoreError; query results then pass through
 * first_cell or decode_for. DbSession instead keeps one connection across calls, with in_tx_
 * recording an open transaction so that the destructor can roll it back. try_server_lock works on
 * a session because the lock belongs to the connection that took it.
 */
#include "db/engine/statements.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/texts/utf8.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/sqlite_connection.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_db::engine";

// The level is checked first so that the message, which copies the whole SQL, is built only when
// it will be written.
void log_failure(const std::string& error, std::string_view sql) {
  if (!log_enabled(LogLevel::Debug, kTarget)) return;
  std::string message = "SQL query failed: " + error + ": ";
  message += sql;
  log_debug(kTarget, message);
}

// The MySQL and PostgreSQL clients log what they ran: every completed
// statement at debug level, one that ran longer than a second at warning
// level. The SQLite client's statement log is off. Failures have their own
// event (log_failure), written by the operations that log them.
constexpr std::chrono::milliseconds kSlowStatement{1000};

// Times `run` and hands its result back unchanged. SQLite returns before the clock is read, and a
// failed run returns before either log line. The limit is exclusive: exactly 1,000 ms is logged at
// debug level, anything longer as a warning.
template <typename Run>
auto logged_statement(DbKind kind, Clock& clock, std::string_view sql, Run&& run) {
  if (kind == DbKind::Sqlite) return run();
  auto start = clock.steady_now();
  auto r = run();
  auto elapsed = clock.steady_now() - start;
  if (!r.ok()) return r;
  double secs = std::chrono::duration<double>(elapsed).count();
  if (elapsed > kSlowStatement) {
    log_warn(kTarget, "slow statement: execution time exceeded alert threshold",
             {{"sql", LogValue(sql)}, {"elapsed_secs", LogValue(secs)}});
  } else if (log_enabled(LogLevel::Debug, kTarget)) {
    log_debug(kTarget, std::string(sql), {{"elapsed_secs", LogValue(secs)}});
  }
  return r;
}

std::vector<TextRow> decode_for(DbKind kind, RawResult&& raw) {
  switch (kind) {
    case DbKind::Mysql: return decode_mysql_rows(std::move(raw));
    case DbKind::Postgresql: return decode_pg_rows(std::move(raw));
    case DbKind::Sqlite: break;
  }
  return decode_sqlite_rows(std::move(raw));
}

std::string decoding_error(const std::string& detail) { return "error occurred while decoding column 0: " + detail; }

// Names column 0's type as the client reported it, or NULL when the result has no columns.
// Expecting BIGINT from a TEXT column ends in "expected BIGINT, found SQL type TEXT".
std::string mismatch(const char* expected, const RawResult& raw) {
  std::string found = raw.columns.empty() ? std::string("NULL") : raw.columns[0].type_name;
  return decoding_error(std::string("mismatched types; expected ") + expected + ", found SQL type " + found);
}

// A large read sorts in temporary files with SQLite's own 2 MB page cache:
// it seldom meets a page twice, so the connection's 16 MB (which also
// sizes the sorter's in-memory runs) only added to its memory. Afterwards
// the connection gets back what it was opened with.
constexpr const char* kLargeReadSettings = "PRAGMA temp_store = FILE; PRAGMA cache_size = -2000";

const char* kUnexpectedNull = "unexpected null; the value is NULL but a value was required";
const char* kNotInteger = "column 0 is not an integer type";

// The first row's column 0 for the scalar fetches: none for no row.
Result<std::optional<const RawCell*>, std::string> first_cell(const RawResult& raw) {
  // Three outcomes stay apart: no row is an empty optional, a row without columns is an error, and
  // otherwise the pointer leads into `raw`, which must outlive it.
  if (raw.rows.empty()) return std::optional<const RawCell*>();
  const auto& row = raw.rows[0];
  if (row.empty()) return std::string("column index out of bounds: the len is 0, but the index is 0");
  return std::optional<const RawCell*>(&row[0]);
}

// The connection is let go when this returns, so callers decode the RawResult without holding it.
// Errors come back as plain text for the callers to wrap.
Result<RawResult, std::string> run_query(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params) {
  auto conn = pool.acquire();
  if (!conn.ok()) return std::move(conn).error();
  return logged_statement(pool.kind(), pool.clock(), sql, [&] { return (*conn)->query(std::string(sql), params); });
}

// An integer of the fetch's accepted types; PostgreSQL's optional fetch
// also takes INT4.
bool accepts_integer(DbKind kind, const RawCell& cell, bool widen_int4) {
  // A zero width is refused even for an Int cell. MySQL and SQLite then accept any other width,
  // while PostgreSQL takes 64 bits, or 32 when `widen_int4` is set; a 16-bit value is refused
  // either way.
  if (cell.kind != CellKind::Int || cell.int_bits == 0) return false;
  if (kind != DbKind::Postgresql) return true;
  return cell.int_bits == 64 || (widen_int4 && cell.int_bits == 32);
}

}  // namespace

Result<uint64_t> execute_sql(const DbPool& pool, std::string_view sql) { return execute_with(pool, sql, {}); }

Result<uint64_t> execute_with(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params) {
  auto conn = pool.acquire();
  if (!conn.ok()) {
    log_failure(conn.error(), sql);
    return CoreError::database(conn.error());
  }
  auto r = logged_statement(pool.kind(), pool.clock(), sql, [&] { return (*conn)->execute(std::string(sql), params); });
  if (!r.ok()) {
    log_failure(r.error(), sql);
    return CoreError::database(r.error());
  }
  return r.value();
}

Result<uint64_t> execute_batch(const DbPool& pool, const std::vector<BoundQuery>& queries) {
  // Returning here spares an empty batch a connection and a transaction.
  if (queries.empty()) return uint64_t{0};
  auto conn = pool.acquire();
  if (!conn.ok()) return CoreError::database(conn.error());
  // The transaction belongs to this connection, so every statement up to COMMIT must run on it. If
  // BEGIN fails there is nothing to roll back.
  auto begun = (*conn)->control("BEGIN");
  if (!begun.ok()) return CoreError::database(begun.error());
  uint64_t total = 0;
  for (const auto& q : queries) {
    auto r = logged_statement(pool.kind(), pool.clock(), q.sql, [&] { return (*conn)->execute(q.sql, q.params); });
    if (!r.ok()) {
      log_failure(r.error(), q.sql);
      // The connection must not go back with the transaction open.
      (void)(*conn)->control("ROLLBACK");
      // The statement's own error is returned; the outcome of the ROLLBACK is dropped so that it
      // cannot hide the cause.
      return CoreError::database(r.error());
    }
    // Statements affecting 2, 0 and 3 rows add up to 5, returned only once COMMIT has succeeded.
    total += r.value();
  }
  auto committed = (*conn)->control("COMMIT");
  if (!committed.ok()) {
    (void)(*conn)->control("ROLLBACK");
    return CoreError::database(committed.error());
  }
  return total;
}

Result<int64_t> fetch_i64(const DbPool& pool, std::string_view sql) {
  auto raw = run_query(pool, sql, {});
  if (!raw.ok()) return CoreError::database(raw.error());
  auto cell = first_cell(raw.value());
  if (!cell.ok()) return CoreError::database(cell.error());
  if (!cell.value()) return CoreError::database(kNoRows);
  const RawCell& c = **cell.value();
  DbKind kind = pool.kind();
  // NULL must be settled before the type check, which accepts only Int cells. SQLite reads it as
  // 0, so there a caller cannot tell NULL from a stored 0; the other backends fail.
  if (c.kind == CellKind::Null) {
    if (kind == DbKind::Sqlite) return int64_t{0};
    return CoreError::database(decoding_error(kUnexpectedNull));
  }
  // Widening is off, so a PostgreSQL INT4 fails here although fetch_opt_i64 takes it. The query
  // needs an INT8 result, such as COUNT(*) gives.
  if (!accepts_integer(kind, c, false)) return CoreError::database(mismatch(kind == DbKind::Postgresql ? "INT8" : "BIGINT", raw.value()));
  return c.int_value;
}

Result<std::optional<int64_t>> fetch_opt_i64(const DbPool& pool, std::string_view sql) {
  auto raw = run_query(pool, sql, {});
  if (!raw.ok()) return CoreError::database(raw.error());
  DbKind kind = pool.kind();
  auto cell = first_cell(raw.value());
  if (!cell.ok()) {
    // PostgreSQL reports a row without columns with the same text as a wrong type; the other
    // backends keep the specific message.
    if (kind == DbKind::Postgresql) return CoreError::database(kNotInteger);
    return CoreError::database(cell.error());
  }
  if (!cell.value()) return std::optional<int64_t>();
  const RawCell& c = **cell.value();
  // Tested before the type, so a NULL in a column of any type gives none.
  if (c.kind == CellKind::Null) return std::optional<int64_t>();
  if (!accepts_integer(kind, c, true)) {
    if (kind == DbKind::Postgresql) return CoreError::database(kNotInteger);
    return CoreError::database(mismatch("BIGINT", raw.value()));
  }
  return std::optional<int64_t>(c.int_value);
}

Result<std::optional<std::string>> fetch_string(const DbPool& pool, std::string_view sql) {
  auto raw = run_query(pool, sql, {});
  if (!raw.ok()) return CoreError::database(raw.error());
  auto cell = first_cell(raw.value());
  if (!cell.ok()) return CoreError::database(cell.error());
  if (!cell.value()) return std::optional<std::string>();
  const RawCell& c = **cell.value();
  if (c.kind == CellKind::Null) {
    // On SQLite a NULL becomes an empty string that is present, so none still means that no row
    // came back.
    if (pool.kind() == DbKind::Sqlite) return std::optional<std::string>(std::string());
    return CoreError::database(decoding_error(kUnexpectedNull));
  }
  if (c.kind != CellKind::Text) return CoreError::database(mismatch("TEXT", raw.value()));
  if (!is_valid_utf8(c.text)) return CoreError::database(decoding_error("invalid UTF-8 in a text value"));
  return std::optional<std::string>(c.text);
}

Result<std::vector<TextRow>> fetch_rows(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params) {
  auto raw = run_query(pool, sql, params);
  if (!raw.ok()) {
    log_failure(raw.error(), sql);
    return CoreError::database(raw.error());
  }
  return decode_for(pool.kind(), std::move(raw).value());
}

Status for_each_row(const DbPool& pool, std::string_view sql, const std::vector<SqlValue>& params,
                    const RowVisitor& visit, TempStore temp, uint32_t sorter_threads) {
  // Adapts the visitor to the RowSink the connection calls: the column list is kept so that each
  // later row can be shown with its names.
  struct Visit : RowSink {
    const RowVisitor* visit = nullptr;
    std::vector<RawColumn> names;
    void columns(const std::vector<RawColumn>& columns) override { names = columns; }
    bool row(std::vector<RawCell>& cells) override { return (*visit)(RowView(names, cells)); }
  } sink;
  sink.visit = &visit;
  auto conn = pool.acquire();
  if (!conn.ok()) {
    log_failure(conn.error(), sql);
    return CoreError::database(conn.error());
  }
  const bool on_file = temp == TempStore::File && pool.kind() == DbKind::Sqlite;
  // The connection goes back to the pool as it was opened, also when
  // only some of the settings took.
  const auto restore = [&] {
    (void)(*conn)->control(kSqliteTempStore);
    (void)(*conn)->control(kSqliteCacheSize);
    (void)(*conn)->control(kSqliteSorterThreads);
  };
  if (on_file) {
    std::string settings = kLargeReadSettings;
    if (sorter_threads > 0) settings += "; PRAGMA threads = " + std::to_string(sorter_threads);
    auto set = (*conn)->control(settings.c_str());
    if (!set.ok()) {
      restore();
      return CoreError::database(set.error());
    }
  }
  auto r = logged_statement(pool.kind(), pool.clock(), sql,
                            [&] { return (*conn)->query_each(std::string(sql), params, sink); });
  // Runs before the result is checked, so a failed read puts the settings back too, but only after
  // query_each has finished with them.
  if (on_file) restore();
  if (!r.ok()) {
    log_failure(r.error(), sql);
    return CoreError::database(r.error());
  }
  return {};
}

Result<DbSession> DbSession::open(const DbPool& pool) {
  auto conn = pool.acquire();
  if (!conn.ok()) return CoreError::database(conn.error());
  // The session keeps a pointer to the pool's clock, which must therefore outlive it.
  return DbSession(pool.kind(), pool.clock(), std::move(conn).value());
}

// This body runs before conn_ is destroyed, so the ROLLBACK still has its connection. A moved-from
// session has in_tx_ false and sends nothing.
DbSession::~DbSession() {
  if (in_tx_) (void)rollback();
}

// A failure leaves in_tx_ as it was: the caller decides whether to roll back, or leaves that to
// the destructor.
Result<uint64_t> DbSession::execute_with(std::string_view sql, const std::vector<SqlValue>& params) {
  auto r = logged_statement(kind_, *clock_, sql, [&] { return conn_->execute(std::string(sql), params); });
  if (!r.ok()) {
    log_failure(r.error(), sql);
    return CoreError::database(r.error());
  }
  return r.value();
}

Result<std::vector<TextRow>> DbSession::fetch_rows(std::string_view sql, const std::vector<SqlValue>& params) {
  auto r = logged_statement(kind_, *clock_, sql, [&] { return conn_->query(std::string(sql), params); });
  if (!r.ok()) {
    log_failure(r.error(), sql);
    return CoreError::database(r.error());
  }
  return decode_for(kind_, std::move(r).value());
}

// The measured time includes what `next` spends producing its pieces, so a slow source can bring
// on the slow-statement warning.
Result<uint64_t> DbSession::copy_in(std::string_view sql, const std::function<bool(std::string&)>& next) {
  auto r = logged_statement(kind_, *clock_, sql, [&] { return conn_->copy_in(std::string(sql), next); });
  if (!r.ok()) {
    log_failure(r.error(), sql);
    return CoreError::database(r.error());
  }
  return r.value();
}

Status DbSession::begin() {
  auto r = conn_->control("BEGIN");
  if (!r.ok()) return CoreError::database(r.error());
  // Set only after BEGIN succeeded, so a failed one leaves the destructor nothing to undo.
  in_tx_ = true;
  return {};
}

Status DbSession::commit() {
  auto r = conn_->control("COMMIT");
  if (!r.ok()) {
    (void)conn_->control("ROLLBACK");
    // Cleared whatever the ROLLBACK did, so the destructor does not send another.
    in_tx_ = false;
    return CoreError::database(r.error());
  }
  in_tx_ = false;
  return {};
}

Status DbSession::rollback() {
  // Cleared before the statement is sent, so that even a failed ROLLBACK is not tried again by the
  // destructor.
  in_tx_ = false;
  auto r = conn_->control("ROLLBACK");
  if (!r.ok()) return CoreError::database(r.error());
  return {};
}

Result<bool> try_server_lock(DbSession& session, std::string_view sql) {
  auto rows = session.fetch_rows(sql, {});
  if (!rows.ok()) return std::move(rows).error();
  // The decoders give text, so the answer is compared with "1". No row, a row without columns, "0"
  // and "NULL" all read as not taken.
  return !rows->empty() && !rows->front().empty() && rows->front().front().second == "1";
}

Result<bool> try_server_lock(DbSession& session, std::string_view sql, Clock& clock,
                             std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds retry_every) {
  for (;;) {
    auto taken = try_server_lock(session, sql);
    // The deadline is checked after asking, so there is at least one try even when it has already
    // passed. With 1 s to go and a 300 ms pause, instant answers come at 0, 300, 600, 900 and
    // 1,200 ms, the last one deciding. An error ends the wait at once.
    if (!taken.ok() || *taken || clock.steady_now() >= deadline) return taken;
    clock.sleep_for(retry_every);
  }
}

}  // namespace tessorim
