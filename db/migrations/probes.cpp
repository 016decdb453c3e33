/*
 * Answers whether something exists by counting its rows in the backend's own catalogue, so absence
 * is an ordinary false and an error means the query failed. Each probe picks the catalogue by the
 * pool's kind and hands the finished text to one shared counter. On MySQL and PostgreSQL the count
 * is limited to the current database or schema, so a namesake elsewhere does not match.
 */
#include "db/migrations/probes.hpp"

#include <string>

#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {

// A failed query is passed on as an error, not read as false; otherwise the runner could take a
// database it cannot query for a fresh one.
Result<bool> count_positive(const DbPool& pool, const std::string& sql) {
  auto n = fetch_i64(pool, sql);
  if (!n.ok()) return std::move(n).error();
  return n.value() > 0;
}

}  // namespace

Result<bool> table_exists(const DbPool& pool, std::string_view table) {
  std::string t(table);
  switch (pool.kind()) {
    case DbKind::Sqlite:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM sqlite_master WHERE type='table' AND name='" + t + "'");
    case DbKind::Mysql:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM information_schema.tables WHERE table_name = '" + t +
                                      "' AND table_schema = DATABASE()");
    case DbKind::Postgresql:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM information_schema.tables WHERE table_name = '" + t +
                                      "' AND table_schema = current_schema()");
  }
  return false;
}

Result<bool> index_exists(const DbPool& pool, std::string_view table, std::string_view index) {
  std::string t(table), i(index);
  switch (pool.kind()) {
    case DbKind::Sqlite:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM sqlite_master WHERE type = 'index' AND tbl_name = '" +
                                      t + "' AND name = '" + i + "'");
    case DbKind::Mysql:
      // This view has one row per indexed column, so an index on (server_id, created) counts 2;
      // the test is therefore "above zero", not "equal to one".
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM information_schema.statistics WHERE table_name = '" +
                                      t + "' AND index_name = '" + i + "' AND table_schema = DATABASE()");
    case DbKind::Postgresql:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM pg_indexes WHERE tablename = '" + t +
                                      "' AND indexname = '" + i + "' AND schemaname = current_schema()");
  }
  return false;
}

Result<bool> column_exists(const DbPool& pool, std::string_view table, std::string_view column) {
  std::string t(table), c(column);
  switch (pool.kind()) {
    case DbKind::Sqlite:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM pragma_table_info('" + t + "') WHERE name = '" + c + "'");
    case DbKind::Mysql:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM information_schema.columns WHERE table_name = '" + t +
                                      "' AND column_name = '" + c + "' AND table_schema = DATABASE()");
    case DbKind::Postgresql:
      return count_positive(pool, "SELECT COUNT(*) as cnt FROM information_schema.columns WHERE table_name = '" + t +
                                      "' AND column_name = '" + c + "' AND table_schema = current_schema()");
  }
  return false;
}

Result<bool> alembic_table_exists(const DbPool& pool) { return table_exists(pool, schema::kAlembicVersion); }

}  // namespace tessorim
