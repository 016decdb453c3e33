/*
 * Checks and drops the tables behind the database set-up tool. Two fixed lists drive the work: one
 * names the tables that must exist, the other those to drop, and each is walked in order until the
 * first error. Stored revisions are only reported, so a missing one does not fail the validation.
 */
#include "cli/create_db/schema_ops.hpp"

#include <optional>
#include <string>

#include "core/log.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::create_db {

namespace {

constexpr std::string_view kTarget = "zel_create_db";

// The stored revision of a version table, read without creating the
// table: none when it is missing or holds no row.
Result<std::optional<std::string>> stored_revision(const DbPool& pool, std::string_view table) {
  // Probing first lets a missing table count as no revision, apart from a failed probe, which is
  // returned as an error.
  auto exists = table_exists(pool, table);
  if (!exists.ok()) return std::move(exists).error();
  if (!exists.value()) return std::optional<std::string>();
  // A table name cannot be bound as a parameter, so it is joined into the text; the callers here
  // pass only schema constants.
  auto row = fetch_string(pool, "SELECT version_num FROM " + std::string(table) + " LIMIT 1");
  if (!row.ok()) return std::optional<std::string>();
  return row.value();
}

cli::ToolStatus log_revision(const DbPool& pool, std::string_view table, std::string_view label) {
  auto revision = stored_revision(pool, table);
  if (!revision.ok()) return cli::ToolError("Failed to check " + std::string(table), revision.error());
  if (revision.value())
    log_info(kTarget, "  " + std::string(label) + " version: " + *revision.value());
  else
    log_warn(kTarget, "  No " + std::string(table) + " found");
  return {};
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid for
// callers.
const std::vector<std::string_view>& validated_tables() {
  static const std::vector<std::string_view> kTables = {
      schema::kHistory,        schema::kHistoryX60,      schema::kHistoryVex,        schema::kIncident,
      schema::kServers,        schema::kUser,            schema::kBurstingEvents,    schema::kHistoryDomain,
      schema::kHistoryDomainX60, schema::kDomain};
  return kTables;
}

// Differs from the validated list by the legacy version table, which validation reports on
// separately. A new data table belongs in both lists.
const std::vector<std::string_view>& dropped_tables() {
  // The per-domain tables go too, after the legacy ones: the stamped
  // revision then describes every table, and no per-domain history
  // outlives the account history it belongs to.
  static const std::vector<std::string_view> kTables = {
      schema::kHistory,         schema::kHistoryX60,   schema::kHistoryVex, schema::kIncident,
      schema::kServers,         schema::kUser,         schema::kBurstingEvents, schema::kAlembicVersion,
      schema::kDomain,          schema::kHistoryDomain, schema::kHistoryDomainX60};
  return kTables;
}

// Stops at the first missing table, so the log shows OK lines just for the tables before it. The
// revisions are read only when all tables are there.
cli::ToolStatus validate_schema(const DbPool& pool) {
  for (auto table : validated_tables()) {
    auto exists = table_exists(pool, table);
    if (!exists.ok()) return cli::ToolError("Failed to check table '" + std::string(table) + "'", exists.error());
    if (!exists.value()) return cli::ToolError("Table '" + std::string(table) + "' does not exist");
    log_info(kTarget, "  OK: " + std::string(table));
  }
  if (auto s = log_revision(pool, schema::kAlembicVersion, "Alembic"); !s.ok()) return s;
  return log_revision(pool, schema::kSchemaVersion, "Schema");
}

cli::ToolStatus drop_all_tables(const DbPool& pool) {
  for (auto table : dropped_tables()) {
    // IF EXISTS lets the drop run on an empty or partly dropped database, so it can be repeated
    // after a failure midway.
    auto r = execute_sql(pool, "DROP TABLE IF EXISTS " + std::string(table));
    if (!r.ok()) return cli::ToolError("Failed to drop table '" + std::string(table) + "'", r.error());
    log_info(kTarget, "  Dropped: " + std::string(table));
  }
  return {};
}

}  // namespace tessorim::create_db
