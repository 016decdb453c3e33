// The server ID change of zel-create-db: the database rows first, then the
// settings file, all under the settings lock, with the database put back
// when the file cannot be rewritten.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/frame/tool_error.hpp"
#include "core/config.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim::create_db {

// Where the change reads and writes; the host's files by default.
struct ServerIdFiles {
  std::filesystem::path settings;
  std::filesystem::path lock;
  // The read-only sibling that callers who may not read the settings fall
  // back to; its server_id line follows the settings file's where it exists.
  std::filesystem::path readonly;
  static ServerIdFiles host();
};

// --update-serverid-auto: replaces the server ID "localhost" by a
// generated one and prints the ID in force afterwards on `out`. The ID
// decided on is the one the settings file holds under the lock (the loaded
// `config` when the file cannot be read).
cli::ToolStatus update_server_id_auto(const DbPool& pool, const Config& config, const ServerIdFiles& files,
                                      std::ostream& out);

// --update-serverid-prompt: asks for the new ID on `out` with a generated
// suggestion and reads one line (at most 256 bytes) from the descriptor
// `in_fd`. Errors: "Server ID cannot be 'localhost'", "Server ID length
// should be less than 255", "stream did not contain valid UTF-8".
cli::ToolStatus update_server_id_prompt(const DbPool& pool, const Config& config, const ServerIdFiles& files,
                                        int in_fd, std::ostream& out);

// The change itself, under the lock the caller holds: moves the rows from
// `old_id` to `new_id`, rewrites the settings file, and rolls the rows back
// when the file step fails. Errors: "Failed to update server ID", "Failed
// to write server_id to config file" and "DB rollback to server_id '<old>'
// also failed: <error>" over the failing step.
cli::ToolStatus apply_server_id(const DbPool& pool, const ServerIdFiles& files, std::string_view old_id,
                                std::string_view new_id);

}  // namespace tessorim::create_db
