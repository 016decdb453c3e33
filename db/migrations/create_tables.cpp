#include "db/migrations/create_tables.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/migration_lock.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/schema_sql.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_db::migrations";

// The indexes of a table that already exists: each is probed and a
// missing one created. A creation that fails is only warned about, so a
// damaged index cannot stop the program from starting; the next run
// tries again.
Status repair_indexes(const DbPool& pool, std::string_view table) {
  for (const auto& ix : schema::table_indexes(table)) {
    auto exists = index_exists(pool, table, ix.name);
    if (!exists.ok()) return std::move(exists).error();
    if (exists.value()) continue;
    auto made = execute_sql(pool, schema::create_index_sql(table, ix));
    if (made.ok()) {
      log_info(kTarget, "created missing index " + std::string(ix.name));
    } else {
      log_warn(kTarget, "Failed to create index " + std::string(ix.name) + ": " + made.error().display());
    }
  }
  return {};
}

// Probe the table; create it and its indexes when absent (probing each
// index first when `probe_indexes` is set), else repair its indexes.
Status ensure_table(const DbPool& pool, std::string_view table, bool probe_indexes) {
  auto exists = table_exists(pool, table);
  if (!exists.ok()) return std::move(exists).error();
  if (exists.value()) return repair_indexes(pool, table);
  auto made = execute_sql(pool, schema::create_table_sql(pool.kind(), table));
  if (!made.ok()) return std::move(made).error();
  for (const auto& ix : schema::table_indexes(table)) {
    if (probe_indexes) {
      auto has = index_exists(pool, table, ix.name);
      if (!has.ok()) return std::move(has).error();
      if (has.value()) continue;
    }
    auto idx = execute_sql(pool, schema::create_index_sql(table, ix));
    if (!idx.ok()) return std::move(idx).error();
  }
  return {};
}

}  // namespace

Status create_history_x60_table(const DbPool& pool) { return ensure_table(pool, schema::kHistoryX60, false); }
Status create_history_vex_table(const DbPool& pool) { return ensure_table(pool, schema::kHistoryVex, false); }
Status create_incident_table(const DbPool& pool) { return ensure_table(pool, schema::kIncident, false); }
Status create_bursting_events_table(const DbPool& pool) { return ensure_table(pool, schema::kBurstingEvents, false); }

Status create_domain_history_tables(const DbPool& pool, std::string_view table, bool hourly) {
  // The hourly flag and the table name go together; a mismatched pair is
  // a caller's mistake that would create the wrong column set.
  if (hourly != (table == schema::kHistoryDomainX60))
    return CoreError::database("unknown per-domain history table: " + std::string(table));
  return ensure_table(pool, table, true);
}

Status create_domain_table(const DbPool& pool) { return ensure_table(pool, schema::kDomain, true); }

namespace {

// The schema's tables in the order they are created, each with whether
// its indexes are probed before they are created with a new table.
constexpr std::array<std::pair<std::string_view, bool>, 10> kCreationOrder = {{
    {schema::kHistory, false},
    {schema::kHistoryX60, false},
    {schema::kHistoryVex, false},
    {schema::kIncident, false},
    {schema::kServers, false},
    {schema::kUser, false},
    {schema::kBurstingEvents, false},
    {schema::kHistoryDomain, true},
    {schema::kHistoryDomainX60, true},
    {schema::kDomain, true},
}};

// True when a table of the schema or an index of one is absent.
Result<bool> anything_missing(const DbPool& pool) {
  for (const auto& entry : kCreationOrder) {
    const std::string_view table = entry.first;
    auto exists = table_exists(pool, table);
    if (!exists.ok()) return std::move(exists).error();
    if (!exists.value()) return true;
    for (const auto& ix : schema::table_indexes(table)) {
      auto has = index_exists(pool, table, ix.name);
      if (!has.ok()) return std::move(has).error();
      if (!has.value()) return true;
    }
  }
  return false;
}

Status create_in_order(const DbPool& pool) {
  for (const auto& [table, probe_indexes] : kCreationOrder)
    if (auto s = ensure_table(pool, table, probe_indexes); !s.ok()) return s;
  return {};
}

}  // namespace

Status create_missing_tables(const DbPool& pool) {
  log_info(kTarget, "Creating missing tables (if any)...");
  // Hosts that share a database server may start at the same moment, and
  // a tool may create the tables while the daemon starts. Two programs
  // creating one table or index at once fail on every backend (on
  // PostgreSQL even with IF NOT EXISTS), so whatever is missing is
  // created under the lock the migrations take, and probed again there.
  // A whole schema, as at most starts, needs no lock.
  auto missing = anything_missing(pool);
  if (!missing.ok()) return std::move(missing).error();
  if (missing.value()) {
    auto lock = MigrationLock::acquire(pool, kMigrationLockWait, real_clock());
    if (!lock.ok()) return std::move(lock).error();
    if (auto s = create_in_order(pool); !s.ok()) return s;
  }
  log_info(kTarget, "Missing tables check complete");
  return {};
}

Status create_missing_tables_under_lock(const DbPool& pool) {
  log_info(kTarget, "Creating missing tables (if any)...");
  if (auto s = create_in_order(pool); !s.ok()) return s;
  log_info(kTarget, "Missing tables check complete");
  return {};
}

}  // namespace tessorim
