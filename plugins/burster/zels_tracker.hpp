// The state machines of every container that bursting looks after, and
// the four sets the adjuster chooses from: bursted, unbursted, overusing
// and over quota. Keys are kernel container ids; each state machine keeps
// the id used for normal limits, the container library and the events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bursting/normal_limits.hpp"
#include "core/error.hpp"
#include "plugins/burster/bursting_event.hpp"
#include "plugins/burster/history.hpp"
#include "plugins/burster/limits_setter.hpp"
#include "plugins/burster/readings.hpp"
#include "plugins/burster/zel_sm.hpp"

namespace tessorim {

inline constexpr std::string_view kZelsTrackerLogTarget = "tessorim_plugins::burster::zels_tracker";

// The container id bases: kernel ids above the base are shifted down by it.
inline constexpr uint64_t kZelIdBase = 1000000000;
inline constexpr uint64_t kZelIdBaseBig = 2147483647;

// The id a kernel container id is known by in the normal limits, towards
// the container library and in bursting events: k - base when k lies
// above the base (4294967295 excepted), else k itself.
uint32_t normal_limits_id(uint32_t kernel_id, uint64_t id_base);

using ContainerIdSet = std::unordered_set<uint32_t>;
using CurrentLimitsMap = std::unordered_map<uint32_t, CurrentLimits>;
using CurrentUsageMap = std::unordered_map<uint32_t, CurrentUsage>;
// Loaded histories by the id the state machines keep.
using BurstHistoryMap = std::map<uint32_t, BurstHistory>;

// What every new state machine is made with.
class StateManagerFactory {
 public:
  // Fails with "ZELs <ids> are marked as 'overusing' in initial history
  // loaded from persistent storage!" when a loaded history ends open.
  static Result<StateManagerFactory, std::string> create(BurstHistoryMap initial_histories, LimitsSetter setter,
                                                          double quota, double quota_window, double cpu_multiplier,
                                                          double io_multiplier);

  // The loaded history of `id`, taken out (never refilled); empty if none.
  BurstHistory take_history(uint32_t id);
  const BurstHistoryMap& initial_histories() const { return initial_; }

  StateManager make(int64_t time, uint32_t id, const ZelLimits& normal, const CurrentLimits& current,
                    const CurrentUsage& usage, BurstHistory history) const;

  double quota() const { return settings_->quota; }
  double quota_window() const { return settings_->quota_window; }
  // The settings every machine it makes shares.
  const std::shared_ptr<const BurstSettings>& settings() const { return settings_; }

 private:
  StateManagerFactory(BurstHistoryMap initial, std::shared_ptr<const BurstSettings> settings)
      : initial_(std::move(initial)), settings_(std::move(settings)) {}

  BurstHistoryMap initial_;
  std::shared_ptr<const BurstSettings> settings_;
};

class ZelsTracker {
 public:
  ZelsTracker(StateManagerFactory factory, uint64_t id_base, bool debug_mode = false)
      : factory_(std::move(factory)), id_base_(id_base), debug_(debug_mode) {}

  // Creates state machines for new containers, feeds every one the
  // tick's readings, rebuilds the four sets and forgets containers that
  // have gone with no overuse left in the window. Never fails.
  std::vector<BurstingEvent> update(int64_t time, const NormalLimitsMap& normal, const CurrentLimitsMap& stats,
                                    const CurrentUsageMap& usages);

  // The adjuster's commands for one kernel container id; "Manager not
  // found" when it has no state machine.
  Result<std::vector<BurstingEvent>, InvalidStateError> burst(uint32_t kernel_id, int64_t time);
  Result<std::vector<BurstingEvent>, InvalidStateError> unburst(uint32_t kernel_id, int64_t time);

  const ContainerIdSet& bursted() const { return bursted_; }
  const ContainerIdSet& unbursted() const { return unbursted_; }
  const ContainerIdSet& overusing() const { return overusing_; }
  const ContainerIdSet& exceeded() const { return exceeded_; }
  const std::unordered_map<uint32_t, StateManager>& managers() const { return managers_; }
  const StateManagerFactory& factory() const { return factory_; }
  uint64_t id_base() const { return id_base_; }

 private:
  Result<std::vector<BurstingEvent>, InvalidStateError> command(uint32_t kernel_id, const StateInput& input);
  void emit(std::vector<BurstingEvent>& out, const Result<std::optional<BurstTransition>, InvalidStateError>& step,
            int64_t time, uint32_t id) const;

  StateManagerFactory factory_;
  uint64_t id_base_;
  bool debug_;
  std::unordered_map<uint32_t, StateManager> managers_;
  ContainerIdSet bursted_;
  ContainerIdSet unbursted_;
  ContainerIdSet overusing_;
  ContainerIdSet exceeded_;
};

}  // namespace tessorim
