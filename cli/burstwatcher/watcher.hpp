// The burst watcher's work: which containers are bursting, setting one
// back to its normal limits, and the once-a-second watch loop. Every
// outside effect goes through a seam (clock, list reader, stat source,
// limit setter) so the loop can be driven pass by pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/burstwatcher/normal_limits_cache.hpp"
#include "cli/burstwatcher/watcher_config.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/overload.hpp"
#include "core/zel_limits.hpp"

namespace tessorim::burstwatcher {

// The text of the kernel's container list, read whole.
using ListReader = std::function<Result<std::string, IoError>()>;
// Sets one container's limits; the error text on refusal.
using LimitsRestorer = std::function<Result<void, std::string>(uint32_t id, const ZelLimits& limits)>;

// Reads the host's /proc/zel/list.
Result<std::string, IoError> read_host_zel_list();

// The ids, ascending and each once, of the containers of the main list
// whose CPU limit differs from their cached normal `cpu`. Aggregate rows
// (ids 0 and 4294967295) and containers without a cache entry are not
// bursting; a container whose normal limits hold a negative value is left
// as it is. An unreadable list warns "Failed to read /proc/zel/list:
// <error>" and gives none; otherwise the debug line "Current bursting
// zels: {<ids>}" is logged.
std::vector<uint32_t> find_bursting_zels(const NormalLimitsCache& cache, const ListReader& read_list);

// "{}", "{1005}", "{1005, 1006}".
std::string format_zel_set(const std::vector<uint32_t>& ids);

// The outside world of the loop.
struct WatcherSeams {
  Clock* clock = nullptr;
  ListReader read_list;
  LimitsRestorer restore;
  std::filesystem::path normal_limits_path;
};

// The pause at the start of every pass, and how often calm passes
// refresh the cache.
inline constexpr std::chrono::seconds kPassPause{1};
inline constexpr uint64_t kCalmRefreshEvery = 15;

class BurstWatcher {
 public:
  BurstWatcher(const BurstWatcherConfig& config, std::unique_ptr<StatSource> stats, WatcherSeams seams);

  // One pass: the pause, then (when enabled) one sample and, by its
  // answer, the restores of a critical pass or a calm pass's refresh.
  void run_pass();
  // Passes forever; only a signal ends the process.
  [[noreturn]] void run();

  uint64_t pass_counter() const { return passes_; }
  const NormalLimitsCache& cache() const { return cache_; }

 private:
  void refresh_cache();
  void critical_pass();

  BurstWatcherConfig config_;
  OverloadDetector detector_;
  WatcherSeams seams_;
  NormalLimitsCache cache_;
  uint64_t passes_ = 0;
};

}  // namespace tessorim::burstwatcher
