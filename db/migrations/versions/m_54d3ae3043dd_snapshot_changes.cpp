/*
 * Brings the incident table to its current columns, or creates it in that shape when absent, and
 * then drops the legacy snapshot table on either path. Each change is guarded by its own probe, so
 * a rerun after a partial failure does only what is left.
 */
#include "db/migrations/versions/m_54d3ae3043dd_snapshot_changes.hpp"

#include <string>

#include "core/log.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {
constexpr const char* kTarget = "tessorim_db::migrations::versions::m_54d3ae3043dd_snapshot_changes";
}  // namespace

Status apply_54d3ae3043dd_snapshot_changes(const DbPool& pool) {
  const std::string table(schema::kIncident);
  auto exists = table_exists(pool, table);
  if (!exists.ok()) return std::move(exists).error();
  if (exists.value()) {
    auto has_dump = column_exists(pool, table, "dump_time");
    if (!has_dump.ok()) return std::move(has_dump).error();
    if (!has_dump.value()) {
      // Incidents written before dump_time existed cannot be completed.
      if (auto r = execute_sql(pool, "DELETE FROM " + table); !r.ok()) return std::move(r).error();
      if (auto r = execute_sql(pool, "ALTER TABLE " + table + " ADD COLUMN dump_time INTEGER"); !r.ok())
        return std::move(r).error();
    }
    // Checked separately from dump_time, since a run may have stopped after adding only that
    // column.
    auto has_count = column_exists(pool, table, "snapshot_count");
    if (!has_count.ok()) return std::move(has_count).error();
    if (!has_count.value()) {
      if (auto r = execute_sql(pool, "ALTER TABLE " + table + " ADD COLUMN snapshot_count INTEGER"); !r.ok())
        return std::move(r).error();
    }
  } else {
    log_info(kTarget, "incident absent — creating at post-migration shape", {{"table", LogValue(table)}});
    if (auto s = create_incident_table(pool); !s.ok()) return s;
  }
  auto snapshot = table_exists(pool, schema::kSnapshot);
  if (!snapshot.ok()) return std::move(snapshot).error();
  if (snapshot.value()) {
    if (auto r = execute_sql(pool, "DROP TABLE " + std::string(schema::kSnapshot)); !r.ok())
      return std::move(r).error();
  }
  return {};
}

}  // namespace tessorim
