// The migration runner: brings any statistics database to the head
// revision of the chain 48efb1674139 -> 15fed017ca0b -> 54d3ae3043dd ->
// a1c7e4f92b30 and records it in the two version tables.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/migrations/migration_lock.hpp"
#include "db/migrations/schema_sql.hpp"

namespace tessorim {

inline constexpr std::string_view kHeadRevision = schema::kSchemaHeadRevision;

struct MigrationOptions {
  // This host's server ID, asked only when a legacy database is migrated;
  // unset means the server_id of load_config().
  std::function<Result<std::string>()> server_id;
  // How long to wait for another program's migration run to finish.
  std::chrono::milliseconds lock_wait = kMigrationLockWait;
  Clock* clock = nullptr;  // real_clock() when null
};

// Runs the chain under the migration lock: a fresh database gets every
// table and the head stamp; a legacy one gets every revision after its
// stored one, each stamped as soon as it is applied. Then the bursting
// table, the composite indexes and the removal of superseded indexes.
Status run_migrations(const DbPool& pool);
Status run_migrations(const DbPool& pool, const MigrationOptions& options);

// Stamps both version tables (alembic_version gets 54d3ae3043dd for any
// revision after it).
Status write_schema_version(const DbPool& pool, std::string_view revision);
// Writes the revision into alembic_version only.
Status write_alembic_version(const DbPool& pool, std::string_view revision);
// Creates alembic_version when it is missing.
Status create_alembic_table(const DbPool& pool);

// The stored revision (tessorim3_schema_version first, then
// alembic_version); creates alembic_version. None for a database without one.
Result<std::optional<std::string>> read_current_revision(const DbPool& pool);
// Performs one revision's effect; "unknown alembic revision: <r>" otherwise.
Status apply_revision(const DbPool& pool, std::string_view revision, const std::string& server_id);
// Creates the four composite indexes and drops the superseded owner indexes.
Status ensure_composite_indexes(const DbPool& pool);

}  // namespace tessorim
