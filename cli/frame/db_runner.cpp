/*
 * Passes the caller's choice of how to open a SQLite file to the engine and wraps a connection
 * error for the tool.
 */
#include "cli/frame/db_runner.hpp"

namespace tessorim::cli {

ToolResult<DbPool> run_with_db(const Config& config, SqliteOpen sqlite_open) {
  PoolOptions options;
  options.sqlite_open = sqlite_open;
  auto pool = connect_pool(config, options);
  if (!pool.ok()) return ToolError("Failed to connect to database", pool.error());
  return std::move(pool).value();
}

}  // namespace tessorim::cli
