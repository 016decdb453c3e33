// The bursting decision of one tick: update the containers' state
// machines from the readings, judge the host's load, then burst a slowly
// growing number of the busiest unbursted containers while there is spare
// capacity, or unburst a doubling number of bursted ones under overload.
// Containers over their quota are unbursted in every step.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/bursting/normal_limits.hpp"
#include "core/overload.hpp"
#include "core/zel_data.hpp"
#include "plugins/burster/bursting_event.hpp"
#include "plugins/burster/zels_tracker.hpp"

namespace tessorim {

inline constexpr std::string_view kAdjustLogTarget = "tessorim_plugins::burster::adjust";
// The most burst candidates sought in one step.
inline constexpr uint64_t kMaxBurstsPerStep = 50;

// One tick's input to the decision.
struct BursterInput {
  std::vector<uint32_t> active_zels;
  CurrentLimitsMap stats;
  CurrentUsageMap usages_5s;
  int64_t time = 0;
};

// The input from the cycle record: limits from the kernel reading, usages
// from the tick's account rows (truncated toward zero, saturating).
BursterInput burster_input_from(const ZelData& data);
// The same, written over the input of an earlier tick: entries of
// containers still there are overwritten in place and those of containers
// gone are dropped, so a tick over the same containers as the last
// allocates nothing.
void refresh_burster_input(const ZelData& data, BursterInput& in);

// The ordering key of burst candidates: the smaller of the CPU and I/O
// headroom left under the current limits (1.0 for no limit).
double headroom_score(uint32_t id, const CurrentLimitsMap& stats, const CurrentUsageMap& usages);

// How many burst candidates a step with spare capacity seeks.
uint64_t burst_target(uint64_t previous, double max_load, double server_load);

class Adjuster {
 public:
  Adjuster(std::unique_ptr<OverloadDetector> detector, ZelsTracker tracker,
           std::unique_ptr<NormalLimitsSource> normal_limits, double max_load, bool debug_mode = false)
      : detector_(std::move(detector)), tracker_(std::move(tracker)), normal_limits_(std::move(normal_limits)),
        max_load_(max_load), debug_(debug_mode) {}

  // One step; the events it produced, in order. Never fails.
  std::vector<BurstingEvent> step(const BursterInput& input);

  const ZelsTracker& tracker() const { return tracker_; }
  uint64_t burst_count() const { return burst_count_; }
  uint64_t unburst_count() const { return unburst_count_; }

 private:
  std::unique_ptr<OverloadDetector> detector_;
  ZelsTracker tracker_;
  std::unique_ptr<NormalLimitsSource> normal_limits_;
  uint64_t burst_count_ = 0;
  uint64_t unburst_count_ = 0;
  double max_load_;
  bool debug_;
};

}  // namespace tessorim
