// Opens the statistics database for a tool. The engine blocks, so a tool
// runs each query on its own thread, one after the other, on this pool.
#pragma once

#include "cli/frame/tool_error.hpp"
#include "core/config.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim::cli {

// The pool of the database the settings name (a shared handle: copies
// share it), a SQLite file opened as `sqlite_open` says: a tool creates
// no database file, only the schema tool does. Error "Failed to connect
// to database" over the engine's error.
ToolResult<DbPool> run_with_db(const Config& config, SqliteOpen sqlite_open);

}  // namespace tessorim::cli
