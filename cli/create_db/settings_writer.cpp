#include "cli/create_db/settings_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"

namespace tessorim::create_db {

namespace {

constexpr std::string_view kTarget = "zel_create_db";

std::string os_error(int code) { return IoError::from_errno(code).display(); }

std::string at_path(int code, const std::filesystem::path& path) {
  return os_error(code) + " at path \"" + path.string() + "\"";
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string random_suffix(std::mt19937_64& rng) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 6; ++i) s += kLetters[pick(rng)];
  return s;
}

}  // namespace

cli::ToolResult<SettingsLock> SettingsLock::acquire(const std::filesystem::path& lock_path, int attempts) {
  const std::string path = lock_path.string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return cli::ToolError("Failed to open lock file " + path, os_error(errno));
  if (::chmod(path.c_str(), 0600) != 0)
    log_warn(kTarget, "Failed to tighten lock file permissions to 0600",
             {{"path", LogValue(path)}, {"error", LogValue(os_error(errno))}});
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SettingsLock(fd);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return cli::ToolError("Failed to acquire lock on " + path + ": " + os_error(err));
    }
    if (attempt >= attempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
  return cli::ToolError("Failed to acquire lock on " + path + " within 5s: it is held by another process");
}

SettingsLock::~SettingsLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

cli::ToolStatus replace_settings_file(const std::filesystem::path& settings_path, std::string_view text) {
  const std::string path = settings_path.string();
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0)
    return cli::ToolError("Failed to stat " + path + " for mode preservation", os_error(errno));

  const std::filesystem::path dir = settings_path.parent_path();
  std::mt19937_64 rng(std::random_device{}());
  std::filesystem::path tmp;
  int fd = -1;
  for (int tries = 0; tries < 65536 && fd < 0; ++tries) {
    tmp = dir / (".tmp" + random_suffix(rng));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST)
      return cli::ToolError("Failed to create temporary file in " + dir.string(), at_path(errno, tmp));
  }
  if (fd < 0)
    return cli::ToolError("Failed to create temporary file in " + dir.string(),
                          "too many temporary files exist at path \"" + dir.string() + "\"");

  auto fail = [&](cli::ToolError error) -> cli::ToolStatus {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  };
  // The data reaches the disk before the rename makes it the settings.
  if (!write_all(fd, text) || ::fsync(fd) != 0)
    return fail(cli::ToolError("Failed to write temporary file", at_path(errno, tmp)));
  // The owner and group stay those of the old file where this process may
  // give them (root); the mode, set-id and sticky bits included, always.
  if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
    return fail(cli::ToolError("Failed to set mode on temp file for " + path, os_error(errno)));
  if (::fchmod(fd, old.st_mode & 07777) != 0)
    return fail(cli::ToolError("Failed to set mode on temp file for " + path, os_error(errno)));
  if (::close(fd) != 0) {
    fd = -1;
    return fail(cli::ToolError("Failed to write temporary file", at_path(errno, tmp)));
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(cli::ToolError("Failed to rename temporary file to " + path, os_error(errno)));
  // The rename itself survives a crash once the folder is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0)
    log_warn(kTarget, "Failed to sync settings folder", {{"path", LogValue(dir.string())}, {"error", LogValue(os_error(errno))}});
  if (dfd >= 0) ::close(dfd);
  return {};
}

}  // namespace tessorim::create_db
