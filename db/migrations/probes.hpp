// Whether a table, an index or a column of the schema exists, per backend.
// Names are the system's own, written into the probe's text.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim {

Result<bool> table_exists(const DbPool& pool, std::string_view table);
Result<bool> index_exists(const DbPool& pool, std::string_view table, std::string_view index);
Result<bool> column_exists(const DbPool& pool, std::string_view table, std::string_view column);
// The table probe for the legacy version table alembic_version.
Result<bool> alembic_table_exists(const DbPool& pool);

}  // namespace tessorim
