/*
 * Connects without passing any pool options and wraps the engine's error in the tool's own.
 */
#include "cli/db_runner.hpp"

namespace tessorim::cli {

ToolResult<DbPool> run_with_db(const Config& config) {
  auto pool = connect_pool(config);
  if (!pool.ok()) return ToolError("Failed to connect to database", pool.error());
  return std::move(pool).value();
}

}  // namespace tessorim::cli
