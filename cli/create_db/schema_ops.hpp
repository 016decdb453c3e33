// The schema checks and the drop of zel-create-db: --validate reads only,
// --recreate drops the data tables and the legacy version table before the
// normal schema step rebuilds them.
#pragma once

#include <string_view>
#include <vector>

#include "cli/frame/tool_error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim::create_db {

// The data tables --validate probes: the six legacy tables first, then the
// bursting events and the per-domain tables.
const std::vector<std::string_view>& validated_tables();

// The tables --recreate drops, in order: the six legacy tables, the
// bursting events, alembic_version, then the three per-domain tables.
const std::vector<std::string_view>& dropped_tables();

// Probes every validated table ("  OK: <table>" each) and logs both stored
// revisions; writes nothing. Errors: "Table '<t>' does not exist",
// "Failed to check table '<t>'" and "Failed to check alembic_version" or
// "Failed to check tessorim3_schema_version" over the probe's error.
cli::ToolStatus validate_schema(const DbPool& pool);

// "DROP TABLE IF EXISTS" for every dropped table ("  Dropped: <table>"
// each); "Failed to drop table '<t>'" over the statement's error.
cli::ToolStatus drop_all_tables(const DbPool& pool);

}  // namespace tessorim::create_db
