// The reboot lock: an advisory exclusive flock on /var/zel/tessorim.lock
// that the database writers hold around their writes and that the daemon's
// stop command waits for, so stopping the daemon waits for a write in
// progress instead of cutting into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/files.hpp"

namespace tessorim {

// How a writer tries for the lock. The defaults are the daemon's: 100
// non-blocking attempts, 100 ms apart, on the host's lock file.
struct RebootLockPolicy {
  static constexpr uint32_t kDefaultTries = 100;
  static constexpr std::chrono::milliseconds kDefaultInterval{100};

  std::filesystem::path path;
  uint32_t tries = kDefaultTries;
  std::chrono::milliseconds interval = kDefaultInterval;
  // Sleeps between attempts; the real clock when null.
  Clock* clock = nullptr;

  // The defaults on the host's /var/zel/tessorim.lock.
  static RebootLockPolicy host_default();
};

// A held reboot lock; move-only, released exactly once (release() or the
// destructor). Release unlocks and closes but never unlinks the file: an
// flock lives on the open file, so removing the path would let a waiter
// still holding the old file and a new taker of a fresh file both "hold"
// the lock at once.
class RebootLock {
 public:
  // The daemon writers' form: the host default policy.
  static std::optional<RebootLock> acquire();
  // Creates the lock file's folder when missing, opens the file (no
  // symbolic link followed, mode 0600) and makes up to `tries` attempts
  // with a sleep after each failed one. Absent when the file cannot be
  // opened or every attempt failed (both logged at debug level only).
  static std::optional<RebootLock> acquire(const RebootLockPolicy& policy);
  // The stop command's form: polls every `interval` until the lock is
  // taken or `max_wait` has passed since the first attempt. Absent on
  // time-out or when the file cannot be opened; logs nothing (the caller
  // says what it does next).
  static std::optional<RebootLock> wait_for(const std::filesystem::path& path, std::chrono::milliseconds max_wait,
                                            std::chrono::milliseconds interval, Clock& clock);

  RebootLock(const RebootLock&) = delete;
  RebootLock& operator=(const RebootLock&) = delete;
  RebootLock(RebootLock&& other) noexcept = default;
  RebootLock& operator=(RebootLock&& other) noexcept;
  ~RebootLock() { release(); }

  // Unlocks and closes the file; a second call does nothing.
  void release();
  bool held() const { return fd_.open(); }

 private:
  explicit RebootLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tessorim
