/*
 * Takes the migration lock, probes for older tables and then follows one of two paths: create
 * everything and stamp the head, or walk the chain from the stored revision. Progress is kept in
 * the database's version tables, so a run that stops at an error is resumed by the next one from
 * the stamp it finds there. Index upkeep closes both paths, and a failure to create or drop an
 * index does not fail the run.
 */
#include "db/migrations/runner.hpp"

#include <array>

#include "core/config.hpp"
#include "core/log.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/migration_lock.hpp"
#include "db/migrations/probes.hpp"
#include "db/migrations/schema_sql.hpp"
#include "db/migrations/table_names.hpp"
#include "db/migrations/versions/m_15fed017ca0b_add_uid_column.hpp"
#include "db/migrations/versions/m_48efb1674139_init.hpp"
#include "db/migrations/versions/m_54d3ae3043dd_snapshot_changes.hpp"
#include "db/migrations/versions/m_a1c7e4f92b30_add_domain_tables.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_db::migrations";
constexpr uint64_t kVexPageSize = 100000;

struct ChainEntry {
  std::string_view revision;
  std::optional<std::string_view> down;
};

// Must stay in upgrade order, each entry's down naming the entry before it, because the runner
// makes one forward pass and cannot return to an entry it has passed. A new entry also needs a
// branch in apply_revision and a new head revision, since fresh databases are stamped with the
// head directly.
constexpr std::array<ChainEntry, 4> kChain = {{
    {"48efb1674139", std::nullopt},
    {"15fed017ca0b", "48efb1674139"},
    {"54d3ae3043dd", "15fed017ca0b"},
    {"a1c7e4f92b30", "54d3ae3043dd"},
}};

// One of these tables is enough to make a database legacy. The version tables are not among them,
// so a database holding nothing but a stamp still takes the fresh path.
constexpr std::array<std::string_view, 6> kLegacyProbe = {schema::kHistory,  schema::kHistoryX60, schema::kHistoryVex,
                                                          schema::kIncident, schema::kServers,    schema::kUser};

struct CompositeIndex {
  std::string_view table;
  std::string_view suffix;
  std::string_view columns;
};

constexpr std::array<CompositeIndex, 4> kComposite = {{
    {schema::kHistory, "_server_created", "server_id, created"},
    {schema::kHistoryX60, "_server_created", "server_id, created"},
    {schema::kHistoryVex, "_server_ts", "server_id, ts"},
    {schema::kIncident, "_server_start", "server_id, incident_start_time"},
}};

// The primary key of both tables begins with owner_uid, domain_id, so it already serves lookups by
// owner.
constexpr std::array<std::string_view, 2> kRedundantOwnerIndexTables = {schema::kHistoryDomain,
                                                                        schema::kHistoryDomainX60};

Result<std::string> server_id_from_settings() {
  auto loaded = load_config();
  if (!loaded.ok()) return std::move(loaded).error();
  return loaded->config().server_id;
}

// Takes no lock itself, so the caller must hold it: the path is chosen from a probe and acted on
// afterwards, and another program could change the tables in between.
Status run_unlocked(const DbPool& pool, const MigrationOptions& options) {
  bool legacy = false;
  for (auto table : kLegacyProbe) {
    auto exists = table_exists(pool, table);
    if (!exists.ok()) return std::move(exists).error();
    if (exists.value()) {
      legacy = true;
      break;
    }
  }
  if (!legacy) {
    if (auto s = create_missing_tables_under_lock(pool); !s.ok()) return s;
    // Written after the tables, so a failed creation is not recorded as a finished head.
    if (auto s = write_schema_version(pool, kHeadRevision); !s.ok()) return s;
  } else {
    // Fetched before any revision is applied, so a failing source stops the run while the schema
    // is still untouched. This happens even when the chain turns out to have nothing left to
    // apply.
    auto server_id = options.server_id ? options.server_id() : server_id_from_settings();
    if (!server_id.ok()) return std::move(server_id).error();
    auto current = read_current_revision(pool);
    if (!current.ok()) return std::move(current).error();
    std::optional<std::string> revision = current.value();
    for (const auto& entry : kChain) {
      // With 15fed017ca0b stored, the first two entries are passed over and 54d3ae3043dd matches
      // by its down; revision then moves on, so a1c7e4f92b30 matches next. With nothing stored,
      // the root is the first match. At the head no entry matches and the loop applies nothing.
      bool matches = revision ? (entry.down && *entry.down == *revision) : !entry.down.has_value();
      if (!matches) continue;
      log_info(kTarget, "applying migration", {{"revision", LogValue(entry.revision)}});
      if (auto s = apply_revision(pool, entry.revision, server_id.value()); !s.ok()) return s;
      if (auto s = write_schema_version(pool, entry.revision); !s.ok()) return s;
      revision = std::string(entry.revision);
    }
  }
  // From here on the steps run at each call, whether or not a revision was applied, so they have
  // to accept a database where their work is already done.
  if (auto s = create_bursting_events_table(pool); !s.ok()) return s;
  if (auto s = ensure_composite_indexes(pool); !s.ok()) return s;
  log_debug(kTarget, "Composite indexes ensured");
  return {};
}

}  // namespace

Status run_migrations(const DbPool& pool) { return run_migrations(pool, MigrationOptions{}); }

Status run_migrations(const DbPool& pool, const MigrationOptions& options) {
  Clock& clock = options.clock ? *options.clock : real_clock();
  // The lock needs a named variable: its destructor releases it, so it must outlive the call to
  // run_unlocked.
  auto lock = MigrationLock::acquire(pool, options.lock_wait, clock);
  if (!lock.ok()) return std::move(lock).error();
  return run_unlocked(pool, options);
}

Status create_alembic_table(const DbPool& pool) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS alembic_version (\n            version_num VARCHAR(32) NOT NULL\n        )";
  if (pool.kind() == DbKind::Mysql) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8";
  auto r = execute_sql(pool, sql);
  if (!r.ok()) return std::move(r).error();
  return {};
}

Status write_alembic_version(const DbPool& pool, std::string_view revision) {
  if (auto s = create_alembic_table(pool); !s.ok()) return s;
  // The table has no key, so without this delete a second row would pile up and the reader's LIMIT
  // 1 could return either one.
  if (auto r = execute_sql(pool, "DELETE FROM alembic_version"); !r.ok()) return std::move(r).error();
  auto r = execute_sql(pool, "INSERT INTO alembic_version (version_num) VALUES ('" + std::string(revision) + "')");
  if (!r.ok()) return std::move(r).error();
  return {};
}

Status write_schema_version(const DbPool& pool, std::string_view revision) {
  // At the head the two tables differ on purpose: this one keeps the last older revision and the
  // newer table the exact one. The reader must therefore prefer the newer table, or a1c7e4f92b30
  // would be applied again at each run.
  bool legacy_rev = revision == "48efb1674139" || revision == "15fed017ca0b" || revision == "54d3ae3043dd";
  if (auto s = write_alembic_version(pool, legacy_rev ? revision : schema::kLegacyHeadRevision); !s.ok()) return s;
  const std::string table(schema::kSchemaVersion);
  for (const std::string& sql : {"CREATE TABLE IF NOT EXISTS " + table + " (version_num VARCHAR(32) NOT NULL)",
                                 "DELETE FROM " + table,
                                 "INSERT INTO " + table + " (version_num) VALUES ('" + std::string(revision) + "')"}) {
    auto r = execute_sql(pool, sql);
    if (!r.ok()) return std::move(r).error();
  }
  return {};
}

Result<std::optional<std::string>> read_current_revision(const DbPool& pool) {
  // Asked before the table is created below, because afterwards the answer would be true for every
  // database. When it was missing, the result is none and the newer table is not consulted.
  auto had_alembic = alembic_table_exists(pool);
  if (!had_alembic.ok()) return std::move(had_alembic).error();
  if (auto s = create_alembic_table(pool); !s.ok()) return std::move(s).error();
  if (!had_alembic.value()) return std::optional<std::string>();
  auto has_new = table_exists(pool, schema::kSchemaVersion);
  if (!has_new.ok()) return std::move(has_new).error();
  if (has_new.value()) {
    auto v = fetch_string(pool, "SELECT version_num FROM " + std::string(schema::kSchemaVersion) + " LIMIT 1");
    // An empty newer table does not end the search; alembic_version is asked next.
    if (v.ok() && v.value()) return v.value();
  }
  auto again = alembic_table_exists(pool);
  if (!again.ok()) return std::move(again).error();
  if (again.value()) {
    auto v = fetch_string(pool, "SELECT version_num FROM alembic_version LIMIT 1");
    if (v.ok() && v.value()) return v.value();
  }
  return std::optional<std::string>();
}

// Every revision in kChain needs a branch here, or the run stops with the error at the end. The
// server ID matters to 15fed017ca0b alone.
Status apply_revision(const DbPool& pool, std::string_view revision, const std::string& server_id) {
  if (revision == "48efb1674139") return apply_48efb1674139_init(pool);
  if (revision == "15fed017ca0b") return migrate_history_vex_uid(pool, server_id, kVexPageSize);
  if (revision == "54d3ae3043dd") return apply_54d3ae3043dd_snapshot_changes(pool);
  if (revision == "a1c7e4f92b30") return apply_a1c7e4f92b30_add_domain_tables(pool);
  return CoreError::database("unknown alembic revision: " + std::string(revision));
}

// A failed probe ends the run with an error, but a failed CREATE or DROP is logged as a warning
// and the loop goes on. The next run probes again and retries whatever is still undone.
Status ensure_composite_indexes(const DbPool& pool) {
  for (const auto& ix : kComposite) {
    std::string name = "ix_" + std::string(ix.table) + std::string(ix.suffix);
    auto exists = index_exists(pool, ix.table, name);
    if (!exists.ok()) return std::move(exists).error();
    // The probe stands in for IF NOT EXISTS, which MySQL does not accept in CREATE INDEX.
    if (exists.value()) continue;
    auto r = execute_sql(pool, "CREATE INDEX " + name + " ON " + std::string(ix.table) + " (" +
                                   std::string(ix.columns) + ")");
    if (!r.ok()) log_warn(kTarget, "Failed to create index " + name + ": " + r.error().display());
  }
  for (auto table : kRedundantOwnerIndexTables) {
    std::string name = "ix_" + std::string(table) + "_owner";
    auto exists = index_exists(pool, table, name);
    if (!exists.ok()) return std::move(exists).error();
    if (!exists.value()) continue;
    // MySQL index names belong to their table, so the statement must name it; in SQLite and
    // PostgreSQL the index name alone identifies it.
    std::string sql = pool.kind() == DbKind::Mysql ? "DROP INDEX " + name + " ON " + std::string(table)
                                                   : "DROP INDEX " + name;
    auto r = execute_sql(pool, sql);
    if (r.ok())
      log_info(kTarget, "dropped redundant index " + name + " (superseded by the primary key)");
    else
      log_warn(kTarget, "Failed to drop redundant index " + name + ": " + r.error().display());
  }
  return {};
}

}  // namespace tessorim
