/*
 * Opens the daemon's database and decides whether the daemon may start with it. The steps run
 * through a table of replaceable operations: connecting yields the pool that the later ones take,
 * the backing file is checked next, and missing tables are created last. A failed connection or a
 * database known to have no backing file ends the start; other problems are logged and the start
 * goes on.
 */
#include "server/db_startup.hpp"

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/debug_quote.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/runner.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_server";
// How long the daemon's database work waits for a connection while the
// server does not answer: long enough for a server coming back, short
// enough that a tick is not held (the periods wait in the savers' backlog).
constexpr std::chrono::milliseconds kOutageWait{1000};

}  // namespace

// Binds each operation to its real function. Connecting also sets how long the pool waits during
// an outage, so this limit of 1000 ms applies only to pools opened through this table.
DbStartupOps default_db_startup_ops() {
  DbStartupOps ops;
  ops.connect = [](const Config& config) {
    PoolOptions options;
    options.outage_wait = kOutageWait;
    return connect_pool(config, options);
  };
  ops.backing_file = [](const DbPool& pool) { return sqlite_backing_file(pool); };
  ops.create_missing_tables = [](const DbPool& pool) { return create_missing_tables(pool); };
  ops.run_migrations = [](const DbPool& pool) { return run_migrations(pool); };
  return ops;
}

Result<DbPool, DaemonError> start_database(const Config& config, const DbStartupOps& ops) {
  auto pool = ops.connect(config);
  // The lower-level error becomes the cause, so the final report shows both the failed step and
  // its reason.
  if (!pool.ok()) return DaemonError::with_cause("Failed to connect to database", pool.error());

  log_info(kTarget, "Database connected",
           {{"db_type", log_display(std::string(db_type_name(config.db_type)))},
            {"db_path", log_display(config.sqlite_db_path)}});

  // Looks at the raw settings because there an empty value can still be told from an absent key.
  // Either spelling is reported when present but empty; an absent key gives no warning. The path
  // logged is the one in the parsed configuration.
  for (const char* key : {"db_path", "sqlite_db_path"}) {
    auto it = config.raw.find(key);
    if (it != config.raw.end() && it->second.empty()) {
      log_warn(kTarget,
               std::string("Ignoring empty '") + key + "' in the config; using the default database path",
               {{"key", log_display(key)}, {"db_path", log_display(config.sqlite_db_path)}});
    }
  }

  // There are three outcomes: the check itself failed, which proves nothing and only warns; it
  // answered false, which refuses the start; or it answered true, and the start goes on silently.
  auto backed = ops.backing_file(*pool);
  if (!backed.ok()) {
    log_warn(kTarget, "Could not verify the SQLite backing file; continuing",
             {{"error", log_display(backed.error().display())}});
  } else if (!*backed) {
    log_error(kTarget,
              "SQLite database has no backing file, so every connection gets its own private copy: nothing "
              "would be persisted and table lookups would fail on every connection but the first. Set db_path "
              "to a writable file path. Refusing to start.",
              {{"db_path", log_display(config.sqlite_db_path)},
               {"expected_default", log_display(std::string(paths::kSqliteDb))}});
    // The caller gets an error instead of the pool, so the pool must be closed here, before
    // returning.
    close_database(*pool);
    return DaemonError("SQLite database has no backing file (db_path = " + quote_debug(config.sqlite_db_path) +
                       "); set db_path to a writable file path such as " + std::string(paths::kSqliteDb));
  }

  // Runs only after the backing-file check, so no tables are created in a database that is about
  // to be refused.
  auto created = ops.create_missing_tables(*pool);
  if (!created.ok()) {
    log_error(kTarget, "Failed to create missing database tables at startup",
              {{"error", log_display(created.error().display())}});
  }
  // The local result has a different error type from the one returned, so the pool itself is moved
  // out of it.
  return std::move(*pool);
}

void close_database(const DbPool& pool) { pool.close(); }

}  // namespace tessorim
