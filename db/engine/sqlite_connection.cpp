/*
 * Opens SQLite databases and runs statements on them. A call to run goes through step_statement,
 * which finds or prepares the statement, binds the values, and steps through the rows, handing
 * each to the sink. Statements with few parameters stay in a cache; one with many sits in a single
 * slot that is emptied once no transaction is open. Handles are opened without SQLite's own mutex,
 * so a connection must not be used by two threads at once.
 */
#include "db/engine/sqlite_connection.hpp"

#include <sqlite3.h>

#include <string_view>

#include "core/log.hpp"
#include "core/texts/os_error.hpp"
#include "db/engine/statement_cache.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_db::engine";
constexpr size_t kStatementCacheSize = 100;
// A prepared statement costs 100 bytes or more per bound value: an insert
// of 1,000 history rows holds over 2 MB. Statements binding more values
// than this are kept only while their transaction runs.
constexpr int kKeptParameterLimit = 1000;
constexpr int kLockWaitMs = 5000;

// The message belongs to the latest call on the handle, so read it before making another. The
// extended code is the finer one: a unique violation gives 2067 instead of 19. Without a handle
// only the code's general text is available.
std::string sqlite_error_text(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : code;
  return "error returned from database: (code: " + std::to_string(ext) + ") " + (msg ? msg : "unknown error");
}

// Judges what follows the first statement. A trailing SQL comment is not blank here and counts as
// further text.
bool only_blank_or_semicolons(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    char c = *tail;
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

class SqliteConnection : public ClientConnection {
 public:
  explicit SqliteConnection(sqlite3* db)
      : db_(db), cache_(kStatementCacheSize, [](sqlite3_stmt* s) { sqlite3_finalize(s); }) {}
  // Statements are finalized before the close; sqlite3_close_v2 would otherwise keep the database
  // open until the last one is gone.
  ~SqliteConnection() override {
    cache_.clear();
    drop_large();
    sqlite3_close_v2(db_);
  }

  Result<void, std::string> control(const char* sql) override {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (err != nullptr) sqlite3_free(err);
    // A COMMIT or ROLLBACK run here ends the transaction that kept the large statement alive.
    release_after_large_write();
    if (rc != SQLITE_OK) return sqlite_error_text(db_, rc);
    return {};
  }

  // The library runs in this process, so there is no server link to test.
  bool ping() override { return true; }
  bool healthy() const override { return true; }

 private:
  Result<uint64_t, std::string> run(const std::string& sql, const std::vector<SqlValue>& params,
                                    RowSink* out) override {
    // Taken before the run so the two totals can be compared. After an INSERT of 3 rows, a CREATE
    // TABLE leaves the total unchanged and reports 0, though sqlite3_changes64 still says 3.
    const int64_t before = sqlite3_total_changes64(db_);
    auto r = step_statement(sql, params, out);
    release_after_large_write();
    if (!r.ok()) return std::move(r).error();
    // sqlite3_changes keeps the count of the last DML statement across a
    // DDL statement; only a statement that changed rows reports a count.
    if (sqlite3_total_changes64(db_) == before) return uint64_t{0};
    return static_cast<uint64_t>(sqlite3_changes64(db_));
  }

  Result<void, std::string> step_statement(const std::string& sql, const std::vector<SqlValue>& params,
                                           RowSink* out) {
    // The exact SQL text is the key; a difference in spacing alone means another prepared
    // statement.
    sqlite3_stmt** cached = cache_.find(sql);
    sqlite3_stmt* stmt = nullptr;
    if (cached != nullptr) {
      stmt = *cached;
    } else if (large_ != nullptr && large_sql_ == sql) {
      stmt = large_;
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT,
                                  &stmt, &tail);
      if (rc != SQLITE_OK) {
        std::string text = sqlite_error_text(db_, rc);
        sqlite3_finalize(stmt);
        return text;
      }
      // SQLite compiles only the first statement and would silently ignore the rest, so the call
      // is refused before anything runs.
      if (!only_blank_or_semicolons(tail)) {
        sqlite3_finalize(stmt);
        return std::string("error returned from database: more than one statement in one call");
      }
      if (stmt == nullptr) return {};  // blank text: nothing to run
      // At 4 values per row, 250 rows bind 1000 and are cached, while 251 rows bind 1004 and take
      // the large slot. The slot holds one statement, so the previous one is finalized first.
      if (sqlite3_bind_parameter_count(stmt) > kKeptParameterLimit) {
        drop_large();
        large_ = stmt;
        large_sql_ = sql;
        ran_large_ = true;
      } else {
        cache_.put(sql, stmt);
      }
    }
    // Each return below goes through this. The reset ends the statement's hold on the database,
    // and clearing drops the pointers to the caller's texts, which a reset alone would leave bound
    // in a kept statement.
    auto done = [&]() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    };
    int expected = sqlite3_bind_parameter_count(stmt);
    // SQLite reads an unbound parameter as NULL, so too few values would otherwise run without an
    // error.
    if (expected != static_cast<int>(params.size())) {
      done();
      return "error returned from database: statement expects " + std::to_string(expected) +
             " parameters, " + std::to_string(params.size()) + " given";
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const SqlValue& v = params[i];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case SqlValue::Kind::Int: rc = sqlite3_bind_int64(stmt, idx, v.as_int()); break;
        case SqlValue::Kind::Float: rc = sqlite3_bind_double(stmt, idx, v.as_float()); break;
        case SqlValue::Kind::Text:
          // The parameters outlive the statement run, so no copy is needed.
          rc = sqlite3_bind_text64(stmt, idx, v.as_text().data(), v.as_text().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case SqlValue::Kind::Null: rc = sqlite3_bind_null(stmt, idx); break;
      }
      if (rc != SQLITE_OK) {
        std::string text = sqlite_error_text(db_, rc);
        done();
        return text;
      }
    }
    int ncols = sqlite3_column_count(stmt);
    std::vector<RawColumn> columns;
    if (out != nullptr) {
      for (int c = 0; c < ncols; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        // Only a column taken straight from a table has a declared type; an expression gives null,
        // hence the empty name.
        const char* decl = sqlite3_column_decltype(stmt, c);
        columns.push_back({name ? name : "", decl ? decl : ""});
      }
    }
    bool first = true;
    std::vector<RawCell> row;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        std::string text = sqlite_error_text(db_, rc);
        done();
        return text;
      }
      // Even with no sink the statement is stepped to its end, so that all its work is done.
      if (out == nullptr) continue;
      // One buffer serves all rows, so its contents last only until the next step.
      row.assign(static_cast<size_t>(ncols), RawCell{});
      for (int c = 0; c < ncols; ++c) {
        RawCell& cell = row[static_cast<size_t>(c)];
        int type = sqlite3_column_type(stmt, c);
        switch (type) {
          case SQLITE_INTEGER:
            cell.kind = CellKind::Int;
            cell.int_value = sqlite3_column_int64(stmt, c);
            break;
          case SQLITE_FLOAT:
            cell.kind = CellKind::Float;
            cell.float_value = sqlite3_column_double(stmt, c);
            break;
          case SQLITE_TEXT: {
            cell.kind = CellKind::Text;
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // The byte count, not a terminator, sets the length, so zero bytes inside a text
            // survive.
            cell.text.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
            break;
          }
          case SQLITE_BLOB: cell.kind = CellKind::Unsupported; break;
          default: cell.kind = CellKind::Null; break;
        }
        // The storage class decides the reading, so it also names the type.
        if (first && type != SQLITE_NULL) columns[static_cast<size_t>(c)].type_name = storage_class_name(type);
      }
      // Columns are announced only now because the first row's values refine their types: a
      // VARCHAR column holding an integer is reported as INTEGER, while one that starts with NULL
      // keeps its declared type.
      if (first) out->columns(columns);
      first = false;
      // A sink that returns false ends the reading early, and the call still succeeds.
      if (!out->row(row)) break;
    }
    // An empty result still announces its columns, with declared types only.
    if (out != nullptr && first) out->columns(columns);
    done();
    return {};
  }

  // Finalizing a null statement does nothing, so this may be called with the slot empty.
  void drop_large() {
    sqlite3_finalize(large_);
    large_ = nullptr;
    large_sql_.clear();
    large_sql_.shrink_to_fit();
  }

  // Once no transaction is open after a large statement ran, the
  // statement goes and so do the page cache's pages its rows filled: a
  // connection that writes a period at a time would otherwise hold both
  // until the next period, its cache growing toward its limit.
  void release_after_large_write() {
    // A nonzero autocommit means no transaction is open. Inside one, chunks with the same text
    // reuse the statement; outside, it goes right after its run.
    if (!ran_large_ || sqlite3_get_autocommit(db_) == 0) return;
    drop_large();
    sqlite3_db_release_memory(db_);
    ran_large_ = false;
  }

  sqlite3* db_;
  StatementCache<sqlite3_stmt*> cache_;
  // The one statement over kKeptParameterLimit values, reused by the
  // chunks of one transaction that share its text.
  sqlite3_stmt* large_ = nullptr;
  std::string large_sql_;
  bool ran_large_ = false;
};

struct PragmaStep {
  const char* name;
  const char* sql;
};

constexpr PragmaStep kPragmas[] = {
    {"journal_mode", "PRAGMA journal_mode = DELETE"},
    {"synchronous", "PRAGMA synchronous = FULL"},
    {"cache_size", kSqliteCacheSize},
    {"busy_timeout", "PRAGMA busy_timeout = 5000"},
    {"temp_store", kSqliteTempStore},
    {"optimize", "PRAGMA optimize"},
};

}  // namespace

// Failures are logged and never returned, so the connection stays usable with SQLite's defaults
// for whatever could not be set.
void apply_sqlite_pragmas(Connection& conn) {
  for (const auto& p : kPragmas) {
    auto r = conn.query(p.sql, {});
    std::string name = p.name;
    if (r.ok()) {
      log_debug(kTarget, "SQLite PRAGMA " + name + " set successfully");
      continue;
    }
    const std::string& text = r.error();
    // Matches SQLite's wording, as in "attempt to write a readonly database" or "database is
    // locked"; these are expected on such files and logged quietly.
    if (text.find("readonly") != std::string::npos || text.find("locked") != std::string::npos) {
      log_debug(kTarget, "SQLite PRAGMA " + name + " skipped (" + text + ")");
    } else {
      log_warn(kTarget, "Failed to set SQLite PRAGMA " + name + ": " + text);
    }
  }
}

OpenResult open_sqlite_connection(const std::string& path, SqliteOpen mode) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  switch (mode) {
    case SqliteOpen::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case SqliteOpen::Existing: flags |= SQLITE_OPEN_READWRITE; break;
    case SqliteOpen::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqlite_error_text(db, rc);
    // "unable to open database file" alone hides which of a missing file
    // or a refused permission it was.
    if (const int os = db != nullptr ? sqlite3_system_errno(db) : 0; os != 0) text += ": " + os_error_text(os);
    OpenError err{std::move(text), false, 0};
    // A failed open usually still yields a handle, which must be closed, but only after the
    // message and system error were read from it.
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kLockWaitMs);
  // The connection owns the handle from here on, so the early return below closes it.
  auto conn = std::make_unique<SqliteConnection>(db);
  auto fk = conn->control("PRAGMA foreign_keys = ON");
  if (!fk.ok()) return OpenError{fk.error(), false, 0};
  apply_sqlite_pragmas(*conn);
  return OpenResult(std::unique_ptr<Connection>(std::move(conn)));
}

}  // namespace tessorim
