#include "plugins/savers/reboot_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/host_paths.hpp"
#include "core/log.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::reboot_lock";

// Creates the folder (0777 less the umask) when a status query on it
// fails, then opens the lock file. -1 when it cannot be opened.
int open_lock_file(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in the open below
  }
  // Close-on-exec keeps the descriptor out of the helpers and the plugin
  // runner the daemon starts, which could otherwise keep or take the lock.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

RebootLockPolicy RebootLockPolicy::host_default() {
  RebootLockPolicy policy;
  policy.path = paths::host_path(paths::kRebootLock);
  return policy;
}

std::optional<RebootLock> RebootLock::acquire() { return acquire(RebootLockPolicy::host_default()); }

std::optional<RebootLock> RebootLock::acquire(const RebootLockPolicy& policy) {
  Clock& clock = policy.clock != nullptr ? *policy.clock : real_clock();
  UniqueFd fd(open_lock_file(policy.path));
  if (!fd.open()) {
    log_debug(kTarget, "RebootLock: failed to open lock file");
    return std::nullopt;
  }
  for (uint32_t attempt = 1; attempt <= policy.tries; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return RebootLock(std::move(fd));
    clock.sleep_for(policy.interval);
  }
  log_debug(kTarget, "RebootLock: timed out acquiring lock");
  return std::nullopt;
}

std::optional<RebootLock> RebootLock::wait_for(const std::filesystem::path& path, std::chrono::milliseconds max_wait,
                                               std::chrono::milliseconds interval, Clock& clock) {
  UniqueFd fd(open_lock_file(path));
  if (!fd.open()) return std::nullopt;
  const auto start = clock.steady_now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return RebootLock(std::move(fd));
    if (clock.steady_now() - start >= max_wait) break;
    clock.sleep_for(interval);
  }
  return std::nullopt;
}

RebootLock& RebootLock::operator=(RebootLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void RebootLock::release() {
  if (!fd_.open()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace tessorim
