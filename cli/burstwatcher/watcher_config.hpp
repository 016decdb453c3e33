// The burst watcher's three settings, read once at start from the
// burster's settings file with the watcher's own lenient rules.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/bursting/burster_config.hpp"

namespace tessorim::burstwatcher {

// The source module of every event the watcher logs itself.
inline constexpr std::string_view kWatcherLogTarget = "tessorim_burstwatcher";

inline constexpr double kDefaultCriticalLoadThreshold = 0.05;
inline constexpr size_t kDefaultCriticalLoadSamples = 15;
// The detector's window holds one place per sample: none is no window,
// and an hour of one-second samples is more than any setting needs.
inline constexpr size_t kMaxCriticalLoadSamples = 3600;

struct BurstWatcherConfig {
  bool bursting_enabled = false;
  double bursting_critical_load_threshold = kDefaultCriticalLoadThreshold;
  size_t bursting_critical_load_samples_num = kDefaultCriticalLoadSamples;
};

// Each field from its key: a missing or unreadable value gives that
// field's default silently; a sample count outside 1..3600 gives 15 with
// a warning naming the value.
BurstWatcherConfig watcher_config_from(const CfgMap& cfg);

// Reads the burster's settings file; when it cannot be read, warns
// "Burster config file not found, using defaults". Never fails.
BurstWatcherConfig read_watcher_config();

}  // namespace tessorim::burstwatcher
