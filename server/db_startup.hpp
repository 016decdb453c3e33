// The daemon's database start-up (connect, report empty path keys, refuse
// an SQLite database without a backing file, create missing tables) and
// its shutdown.
#pragma once

#include <functional>

#include "core/config.hpp"
#include "db/engine/db_pool.hpp"
#include "server/daemon_error.hpp"

namespace tessorim {

// The database operations start-up runs; the daemon binds the real ones,
// tests hand fakes.
struct DbStartupOps {
  std::function<Result<DbPool>(const Config&)> connect;
  std::function<Result<bool>(const DbPool&)> backing_file;
  std::function<Status(const DbPool&)> create_missing_tables;
  // Used by schema recovery in the tick loop, not at start-up.
  std::function<Status(const DbPool&)> run_migrations;
};

// The real operations; `create_missing_tables` is the schema's.
DbStartupOps default_db_startup_ops();

// Connects and prepares the database. Fails with "Failed to connect to
// database" (cause: the CoreError) or with the "SQLite database has no
// backing file" refusal; a failed table creation is logged and tolerated.
Result<DbPool, DaemonError> start_database(const Config& config, const DbStartupOps& ops);

// Closes the pool; its outcome is not examined.
void close_database(const DbPool& pool);

}  // namespace tessorim
