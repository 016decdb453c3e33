/*
 * Keeps concurrent changes apart with flock and swaps the settings through a rename, so that a
 * reader opening the file finds the old text or the new one, not a mixture. replace_settings_file
 * takes no lock itself: its caller holds a SettingsLock from before the current ID is read until
 * the last replacement, including one that restores the old text.
 */
#include "cli/create_db/settings_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <thread>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

namespace tessorim::create_db {

namespace {

constexpr std::string_view kTarget = "zel_create_db";

std::string os_error(int code) { return IoError::from_errno(code).display(); }

}  // namespace

cli::ToolResult<SettingsLock> SettingsLock::acquire(const std::filesystem::path& lock_path, int attempts) {
  const std::string path = lock_path.string();
  // O_CLOEXEC keeps an exec'd program from inheriting the descriptor and with it the lock;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.open()) return cli::ToolError("Failed to open lock file " + path, os_error(errno));
  if (::chmod(path.c_str(), 0600) != 0)
    log_warn(kTarget, "Failed to tighten lock file permissions to 0600",
             {{"path", LogValue(path)}, {"error", LogValue(os_error(errno))}});
  // Non-blocking tries bound the wait: 50 attempts sleep at most 49 times, about 4.9 s in all. An
  // interrupted call is retried without a sleep but still uses up an attempt.
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return SettingsLock(fd.release());
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return cli::ToolError("Failed to acquire lock on " + path + ": " + os_error(err));
    if (attempt >= attempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cli::ToolError("Failed to acquire lock on " + path + " within 5s: it is held by another process");
}

SettingsLock::~SettingsLock() {
  if (fd_.open()) ::flock(fd_.get(), LOCK_UN);
}

cli::ToolStatus replace_settings_file(const std::filesystem::path& settings_path, std::string_view text) {
  const std::string path = settings_path.string();
  struct stat old {};
  // The old file must exist, since its mode and owner are carried over; a missing one ends the
  // call before anything is created.
  if (::stat(path.c_str(), &old) != 0)
    return cli::ToolError("Failed to stat " + path + " for mode preservation", os_error(errno));

  // The data reaches the disk before the rename makes it the settings. The
  // owner and group stay those of the old file where this process may give
  // them (root); the mode, set-id and sticky bits included, always.
  ReplaceOptions options;
  // The narrow creation mode keeps other users out of the new text until the old file's mode is
  // applied.
  options.create_mode = 0600;
  options.mode = old.st_mode;
  options.owner = std::pair(old.st_uid, old.st_gid);
  options.owner_failure = OwnerFailure::IgnoredWhenNotPermitted;
  options.sync = true;
  options.unique_prefix = ".tmp";
  const std::filesystem::path dir = settings_path.parent_path();
  auto replaced = replace_file(settings_path, text, options);
  if (!replaced.ok()) {
    const ReplaceError& e = replaced.error();
    switch (e.step) {
      case ReplaceStep::Create:
        if (e.error.code() == EEXIST)
          return cli::ToolError("Failed to create temporary file in " + dir.string(),
                                "too many temporary files exist at path \"" + dir.string() + "\"");
        return cli::ToolError("Failed to create temporary file in " + dir.string(),
                              e.error.display() + " at path \"" + e.temp.string() + "\"");
      case ReplaceStep::Permissions:
        return cli::ToolError("Failed to set mode on temp file for " + path, e.error.display());
      case ReplaceStep::Write:
        return cli::ToolError("Failed to write temporary file",
                              e.error.display() + " at path \"" + e.temp.string() + "\"");
      case ReplaceStep::Rename:
        return cli::ToolError("Failed to rename temporary file to " + path, e.error.display());
    }
  }
  // The rename itself survives a crash once the folder is synced.
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed sync only warns because the new text is already in place. Returning an error would
  // make apply_server_id move the rows back to the old ID while the settings file names the new
  // one.
  if (!dfd.open() || ::fsync(dfd.get()) != 0)
    log_warn(kTarget, "Failed to sync settings folder", {{"path", LogValue(dir.string())}, {"error", LogValue(os_error(errno))}});
  return {};
}

}  // namespace tessorim::create_db
