// SQL written once for every backend: placeholders, multi-row VALUES
// groups, row limits and the batched history inserts. Pure text builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_kind.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim {

// "$<n>" on PostgreSQL, "?" elsewhere; increments the running number.
std::string next_placeholder(DbKind kind, uint32_t& number);

// The integer type of a CAST: "SIGNED" on MySQL, "INTEGER" elsewhere.
std::string_view integer_cast_type(DbKind kind);

// "(...)" with `width` placeholders for row `index` (0-based) of a
// multi-row VALUES list; PostgreSQL numbers them index*width+1 onwards.
std::string row_placeholders(DbKind kind, size_t width, size_t index);

// The statement trimmed, without trailing semicolons, with its final
// LIMIT clamped to `cap` (or " LIMIT <cap>" appended when it has none).
// Fails with CoreError::Database when the last LIMIT is not followed by a
// plain number (a placeholder, an expression, a sub-query), since the cap
// could not be applied and the statement would run unbounded.
Result<std::string> apply_row_limit(std::string_view sql, uint64_t cap);

// "INSERT INTO <table> (<columns>) VALUES <values>" in the backend's form
// that skips rows whose key is already stored: INSERT OR IGNORE on SQLite,
// ON CONFLICT DO NOTHING on PostgreSQL, and on MySQL a no-op
// ON DUPLICATE KEY UPDATE of the first column (unlike INSERT IGNORE it
// ignores only duplicate keys, not bad values).
std::string insert_ignoring_duplicates(DbKind kind, std::string_view table, std::string_view columns,
                                       std::string_view values);
// The SQL forms that differ between the backends, chosen from the kind of
// the open database: statement builders outside db/ take one of these and
// never branch on the backend themselves. A kind converts to its dialect.
class SqlDialect {
 public:
  SqlDialect(DbKind kind) : kind_(kind) {}  // implicit: a kind names its dialect

  // next_placeholder() of this backend.
  std::string placeholder(uint32_t& number) const { return next_placeholder(kind_, number); }
  // row_placeholders() of this backend.
  std::string row_placeholders(size_t width, size_t index) const {
    return tessorim::row_placeholders(kind_, width, index);
  }
  // insert_ignoring_duplicates() of this backend.
  std::string insert_ignoring_duplicates(std::string_view table, std::string_view columns,
                                         std::string_view values) const {
    return tessorim::insert_ignoring_duplicates(kind_, table, columns, values);
  }
  // The verb of an insert that replaces a stored row with the same key:
  // "INSERT OR REPLACE INTO" (SQLite), "REPLACE INTO" (MySQL), or
  // "INSERT INTO" (PostgreSQL, which needs upsert_suffix's clause).
  std::string_view upsert_prefix() const;
  // " ON CONFLICT (<keys>) DO UPDATE SET <assignments>" on PostgreSQL,
  // nothing elsewhere; ends a statement begun with upsert_prefix().
  std::string upsert_suffix(std::string_view keys, std::string_view assignments) const;
  // The start of the update clause of an insert whose key is stored:
  // " ON DUPLICATE KEY UPDATE " (MySQL) or " ON CONFLICT (<keys>) DO
  // UPDATE SET ", followed by assignments built with incoming()/stored().
  std::string on_conflict_update(std::string_view keys) const;
  // The value the insert brought for `column` inside that clause.
  std::string incoming(std::string_view column) const;
  // The stored value of `column` of `table` inside that clause.
  std::string stored(std::string_view table, std::string_view column) const;
  // SUM(<column>) as an 8-byte float: cast on PostgreSQL (whose REAL has
  // 4 bytes) and SQLite, plain on MySQL, whose sums of these columns are
  // already floating point.
  std::string float_sum(std::string_view column) const;
  // integer_cast_type() of this backend.
  std::string_view integer_cast_type() const { return tessorim::integer_cast_type(kind_); }
  // <column> rounded down to a multiple of `step`: FLOOR on MySQL and
  // PostgreSQL, an integer cast on SQLite, whose FLOOR is an optional
  // extension (the column holds whole seconds, so both round the same).
  std::string time_bucket(std::string_view column, int64_t step) const;
  // The bytes of text <column> as hexadecimal digits, whatever their
  // encoding: HEX() on SQLite and MySQL, encode(convert_to()) on PostgreSQL.
  std::string hex_text(std::string_view column) const;
  // " <alias>" naming a derived table after its closing parenthesis:
  // " AS <alias>" except on MySQL, which is given the bare alias.
  std::string derived_table_alias(std::string_view alias) const;
  // How long a server lock taken on a session lasts: until it is let go,
  // or until the transaction it was taken in ends as well (PostgreSQL;
  // MySQL's named locks know no transactions and last until let go).
  enum class LockScope { Session, Transaction };
  // The statement that takes a server lock without waiting, answering 1
  // when it got it and 0 when another session holds it: GET_LOCK of the
  // name `mysql_name` (an SQL expression) on MySQL, the advisory lock of
  // the key `pg_key` (a number) on PostgreSQL. Empty on SQLite, whose
  // locks are files.
  std::string try_lock(std::string_view mysql_name, std::string_view pg_key, LockScope scope) const;
  // The statement that lets that lock go; empty where none is run (SQLite,
  // and a PostgreSQL lock that ends with its transaction).
  std::string release_lock(std::string_view mysql_name, std::string_view pg_key, LockScope scope) const;
  // True where the backend takes many rows by COPY (DbSession::copy_in):
  // PostgreSQL alone.
  bool takes_copy() const { return kind_ == DbKind::Postgresql; }
  // True where statements are parsed inside this process, so that a
  // statement's parse tree and program count against its memory: SQLite
  // alone, the engine built into the program.
  bool parses_in_process() const { return kind_ == DbKind::Sqlite; }

 private:
  DbKind kind_;
};

}  // namespace tessorim
