/*
 * Builds the pieces of SQL whose spelling depends on the backend, returning text without touching
 * a connection. Names, column lists and values are pasted in as given, so callers pass finished
 * SQL fragments. Several results belong together in one statement: upsert_prefix() opens what
 * upsert_suffix() ends, and on_conflict_update() is followed by assignments made from incoming()
 * and stored(). A lock taken with try_lock() is let go by release_lock() given the same name, key
 * and scope.
 */
#include "db/engine/dialect.hpp"

#include <algorithm>
#include <cctype>

#include "core/texts/numbers.hpp"

namespace tessorim {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument, valid only as long as that text; blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Works byte by byte and keeps the length, so a position found in the upper-case copy is valid in
// the original. The cast to unsigned char is needed because toupper is undefined for negative
// values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view integer_cast_type(DbKind kind) { return kind == DbKind::Mysql ? "SIGNED" : "INTEGER"; }

std::string next_placeholder(DbKind kind, uint32_t& number) {
  // The number advances on every backend, even where the text is a bare "?".
  uint32_t n = number++;
  if (kind == DbKind::Postgresql) return "$" + std::to_string(n);
  return "?";
}

std::string row_placeholders(DbKind kind, size_t width, size_t index) {
  std::string out = "(";
  for (size_t k = 0; k < width; ++k) {
    if (k > 0) out += ", ";
    if (kind == DbKind::Postgresql) {
      out += '$';
      // With width 3, the row at index 1 gets $4, $5 and $6.
      out += std::to_string(index * width + k + 1);
    } else {
      out += '?';
    }
  }
  out += ')';
  return out;
}

// With cap 100, "SELECT a FROM t limit 500 OFFSET 20;" splits into "SELECT a FROM t", "500" and "
// OFFSET 20", and comes back as "SELECT a FROM t LIMIT 100 OFFSET 20". A limit of 50 would stay
// 50.
Result<std::string> apply_row_limit(std::string_view sql, uint64_t cap) {
  std::string_view t = trim(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  std::string up = upper(t);
  // Searching from the end leaves the LIMIT of an earlier sub-query alone when the statement has
  // its own after it.
  size_t pos = up.rfind(" LIMIT ");
  if (pos == std::string::npos) return std::string(t) + " LIMIT " + std::to_string(cap);
  std::string_view before = t.substr(0, pos);
  std::string_view after = t.substr(pos + 7);
  std::string up_after = upper(after);
  size_t off = up_after.find(" OFFSET ");
  std::string_view number = trim(off == std::string::npos ? after : after.substr(0, off));
  // The tail keeps its leading space, so it can be joined straight to the new number.
  std::string_view tail = off == std::string::npos ? std::string_view() : after.substr(off);
  auto n = parse_u64(number);
  if (!n.ok())
    return CoreError::database("cannot cap the rows of a statement whose LIMIT is not a plain number: " +
                               std::string(number));
  return std::string(before) + " LIMIT " + std::to_string(std::min(n.value(), cap)) + std::string(tail);
}

std::string insert_ignoring_duplicates(DbKind kind, std::string_view table, std::string_view columns,
                                       std::string_view values) {
  std::string body = std::string(table) + " (" + std::string(columns) + ") VALUES " + std::string(values);
  switch (kind) {
    case DbKind::Sqlite: return "INSERT OR IGNORE INTO " + body;
    case DbKind::Postgresql: return "INSERT INTO " + body + " ON CONFLICT DO NOTHING";
    case DbKind::Mysql: break;
  }
  // For "id, name" this gives "id" and the update "id = id"; a list without a comma is taken
  // whole.
  std::string first(trim(columns.substr(0, columns.find(','))));
  return "INSERT INTO " + body + " ON DUPLICATE KEY UPDATE " + first + " = " + first;
}

std::string_view SqlDialect::upsert_prefix() const {
  switch (kind_) {
    case DbKind::Sqlite: return "INSERT OR REPLACE INTO";
    case DbKind::Mysql: return "REPLACE INTO";
    case DbKind::Postgresql: break;
  }
  return "INSERT INTO";
}

std::string SqlDialect::upsert_suffix(std::string_view keys, std::string_view assignments) const {
  if (kind_ != DbKind::Postgresql) return "";
  return " ON CONFLICT (" + std::string(keys) + ") DO UPDATE SET " + std::string(assignments);
}

std::string SqlDialect::on_conflict_update(std::string_view keys) const {
  if (kind_ == DbKind::Mysql) return " ON DUPLICATE KEY UPDATE ";
  return " ON CONFLICT (" + std::string(keys) + ") DO UPDATE SET ";
}

std::string SqlDialect::incoming(std::string_view column) const {
  switch (kind_) {
    case DbKind::Mysql: return "VALUES(" + std::string(column) + ")";
    case DbKind::Postgresql: return "EXCLUDED." + std::string(column);
    case DbKind::Sqlite: break;
  }
  return "excluded." + std::string(column);
}

// PostgreSQL and SQLite need the table name, since a bare column could be confused with the
// excluded row's.
std::string SqlDialect::stored(std::string_view table, std::string_view column) const {
  if (kind_ == DbKind::Mysql) return std::string(column);
  return std::string(table) + "." + std::string(column);
}

std::string SqlDialect::try_lock(std::string_view mysql_name, std::string_view pg_key, LockScope scope) const {
  switch (kind_) {
    // The 0 is the time-out in seconds, which makes GET_LOCK answer at once.
    case DbKind::Mysql: return "SELECT GET_LOCK(" + std::string(mysql_name) + ", 0)";
    case DbKind::Postgresql:
      // The PostgreSQL functions return a boolean; the cast makes it 1 or 0 as on MySQL.
      return std::string(scope == LockScope::Transaction ? "SELECT CAST(pg_try_advisory_xact_lock("
                                                         : "SELECT CAST(pg_try_advisory_lock(") +
             std::string(pg_key) + ") AS INTEGER)";
    case DbKind::Sqlite: break;
  }
  return "";
}

std::string SqlDialect::release_lock(std::string_view mysql_name, std::string_view pg_key, LockScope scope) const {
  switch (kind_) {
    case DbKind::Mysql: return "SELECT RELEASE_LOCK(" + std::string(mysql_name) + ")";
    case DbKind::Postgresql:
      // PostgreSQL has no call to release a transaction-level advisory lock early.
      if (scope == LockScope::Transaction) return "";
      return "SELECT CAST(pg_advisory_unlock(" + std::string(pg_key) + ") AS INTEGER)";
    case DbKind::Sqlite: break;
  }
  return "";
}

std::string SqlDialect::float_sum(std::string_view column) const {
  std::string sum = "SUM(" + std::string(column) + ")";
  if (kind_ == DbKind::Mysql) return sum;
  return "CAST(" + sum + (kind_ == DbKind::Postgresql ? " AS DOUBLE PRECISION)" : " AS REAL)");
}

// With step 300, the value 1000 divides to 3 once the fraction is dropped, giving 900. The step
// must not be zero.
std::string SqlDialect::time_bucket(std::string_view column, int64_t step) const {
  const std::string s = std::to_string(step);
  if (kind_ == DbKind::Sqlite) return "CAST(" + std::string(column) + " / " + s + " AS INTEGER) * " + s;
  return "FLOOR(" + std::string(column) + " / " + s + ") * " + s;
}

// PostgreSQL's encode() takes bytes, hence convert_to() first; it writes lower-case digits where
// HEX() writes upper-case ones.
std::string SqlDialect::hex_text(std::string_view column) const {
  if (kind_ == DbKind::Postgresql) return "encode(convert_to(" + std::string(column) + ", 'UTF8'), 'hex')";
  return "HEX(" + std::string(column) + ")";
}

std::string SqlDialect::derived_table_alias(std::string_view alias) const {
  if (kind_ == DbKind::Mysql) return " " + std::string(alias);
  return " AS " + std::string(alias);
}

}  // namespace tessorim
