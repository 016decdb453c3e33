// The settings-file half of a server ID change: the settings lock, and
// the durable replacement of the file through a temporary file and a
// rename that keeps the old file's owner, group and mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/frame/tool_error.hpp"
#include "core/files.hpp"

namespace tessorim::create_db {

// The exclusive lock on the settings lock file, held while the object
// lives. Only zel-create-db takes it; readers of the settings rely on the
// rename instead.
class SettingsLock {
 public:
  // Opens the lock file (created with mode 0600, an existing one's mode
  // tightened to 0600 with a warning on failure) and takes the lock in at
  // most `attempts` tries 100 ms apart. Errors: "Failed to open lock file
  // <path>", "Failed to acquire lock on <path>: <error>" and "Failed to
  // acquire lock on <path> within 5s: it is held by another process".
  static cli::ToolResult<SettingsLock> acquire(const std::filesystem::path& lock_path, int attempts = 50);

  SettingsLock(SettingsLock&& other) noexcept = default;
  SettingsLock& operator=(SettingsLock&&) = delete;
  ~SettingsLock();

 private:
  explicit SettingsLock(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Replaces `settings_path` by a file holding `text`: a temporary file
// ".tmp" + six random letters in the same folder, created exclusively,
// written and synced, given the old file's owner, group and mode, renamed
// over the old file, then the folder synced. On failure the old file stays
// whole and the temporary file is removed. The step messages are those of
// the server ID change ("Failed to stat <path> for mode preservation",
// "Failed to create temporary file in <dir>", "Failed to write temporary
// file", "Failed to set mode on temp file for <path>", "Failed to rename
// temporary file to <path>").
cli::ToolStatus replace_settings_file(const std::filesystem::path& settings_path, std::string_view text);

}  // namespace tessorim::create_db
