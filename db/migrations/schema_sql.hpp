// The statistics schema's statements per backend: each table's CREATE
// TABLE text and the indexes created together with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/engine/db_kind.hpp"

namespace tessorim::schema {

// "DOUBLE PRECISION" on PostgreSQL, "FLOAT" on SQLite and MySQL.
std::string_view float_word(DbKind kind);
// " ENGINE=InnoDB DEFAULT CHARSET=utf8" on MySQL, "" elsewhere.
std::string_view table_suffix(DbKind kind);

// "CREATE TABLE IF NOT EXISTS <table> (...)" for one of the statistics tables
// (empty for a name that is not one of them).
std::string create_table_sql(DbKind kind, std::string_view table);

struct IndexDef {
  std::string_view name;
  std::string_view columns;
};

// The indexes created together with the table, in creation order.
std::vector<IndexDef> table_indexes(std::string_view table);

// "CREATE INDEX <name> ON <table> (<columns>)".
std::string create_index_sql(std::string_view table, const IndexDef& index);

// The statistics tables in creation order.
const std::vector<std::string_view>& all_tables();

// The revisions both version tables are stamped with on a new database.
inline constexpr std::string_view kLegacyHeadRevision = "54d3ae3043dd";
inline constexpr std::string_view kSchemaHeadRevision = "a1c7e4f92b30";

// The whole schema as one printable SQL text: the 27 statements (tables
// laid out one entry per line, their indexes, both version stamps), each
// ending in ";" and separated by an empty line; no final line break.
std::string schema_sql(DbKind kind);

}  // namespace tessorim::schema
