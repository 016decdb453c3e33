// One container's bursting state machine: decides its state from each
// tick's readings, carries out burst and unburst commands through the
// container library, then refuses further commands until the readings
// show that the limits switched (or a bounded number of readings did not).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/zel_limits.hpp"
#include "plugins/burster/history.hpp"
#include "plugins/burster/limits_setter.hpp"
#include "plugins/burster/readings.hpp"

namespace tessorim {

inline constexpr std::string_view kZelSmLogTarget = "tessorim_plugins::burster::zel_sm";

// Readings that leave an awaited switch unconfirmed before the wait is
// given up: a burst the readings cannot tell (both multipliers 1.0), or a
// restore the kernel never shows, would otherwise refuse every later
// command for good.
inline constexpr uint32_t kMaxUnconfirmedReadings = 10;

enum class BurstState : uint8_t { Existed = 0, Unbursted = 1, Bursted = 2, Overusing = 3 };

// "EXISTED", "UNBURSTED", "BURSTED", "OVERUSING".
std::string_view burst_state_display(BurstState s);
// "Existed", "Unbursted", "Bursted", "Overusing".
std::string_view burst_state_debug(BurstState s);

// The state the limits and usage show. Limits are compared as the kernel
// holds them (each saturated into its 32-bit slot, the I/O limits in
// bytes per second): equal is Unbursted; otherwise usage below both normal
// limits is Bursted, else Overusing. A negative normal cpu or io limit
// gives Unbursted (nothing to compare with).
BurstState classify_burst_state(const CurrentLimits& current, const ZelLimits& normal, const CurrentUsage& usage);

// The normal limits with cpu and io scaled by the multipliers; products
// saturate into the signed 64-bit range (NaN gives 0).
ZelLimits burst_limits(const ZelLimits& normal, double cpu_multiplier, double io_multiplier);

// One input of a state machine's step.
struct StateInput {
  enum class Kind : uint8_t { Reading, Disappeared, Burst, Unburst };

  // A tick's reading; absent normal or current limits keep the last ones.
  static StateInput reading(std::optional<ZelLimits> normal, std::optional<CurrentLimits> current, CurrentUsage usage,
                            int64_t time) {
    return StateInput{Kind::Reading, time, std::move(normal), current, usage};
  }
  static StateInput disappeared(int64_t time) { return StateInput{Kind::Disappeared, time, {}, {}, {}}; }
  static StateInput burst(int64_t time) { return StateInput{Kind::Burst, time, {}, {}, {}}; }
  static StateInput unburst(int64_t time) { return StateInput{Kind::Unburst, time, {}, {}, {}}; }

  Kind kind;
  int64_t time;
  std::optional<ZelLimits> normal;
  std::optional<CurrentLimits> current;
  CurrentUsage usage;
};

// A change of state: (old, new).
using BurstTransition = std::pair<BurstState, BurstState>;

// What every state machine of one burster works with: the multipliers,
// the overuse quota and its window, and the container library. One object
// is shared by all of them rather than copied into each.
struct BurstSettings {
  double cpu_multiplier;
  double io_multiplier;
  double quota;
  double quota_window;
  LimitsSetter setter;
};

class StateManager {
 public:
  // Classifies the container; one created Overusing gets Started at
  // `time` in its history (no event). `history` is already trimmed.
  // `settings` must not be null.
  StateManager(int64_t time, uint32_t id, const ZelLimits& normal, const CurrentLimits& current,
               const CurrentUsage& usage, std::shared_ptr<const BurstSettings> settings, BurstHistory history);
  // The same with settings of its own.
  StateManager(int64_t time, uint32_t id, const ZelLimits& normal, const CurrentLimits& current,
               const CurrentUsage& usage, double cpu_multiplier, double io_multiplier, double quota,
               double quota_window, LimitsSetter setter, BurstHistory history);

  // Applies one input. Returns the transition when the state changed,
  // none when it did not, or the refusal or failure of a command, or the
  // unexpected state a reading showed while a switch was awaited.
  Result<std::optional<BurstTransition>, InvalidStateError> step(const StateInput& input);

  uint32_t id() const { return id_; }
  BurstState state() const { return state_; }
  // The states a sent command waits to see; none when nothing is awaited.
  const std::optional<std::vector<BurstState>>& awaiting_states() const;
  const BurstHistory& history() const { return history_; }
  // Trims the history to the part at or after `cutoff`.
  void trim_history(double cutoff) {
    // Nothing before the cutoff (the usual case): no copy of the history.
    if (history_.timestamps.empty() || history_.timestamps.front() >= cutoff) return;
    history_ = history_intervals(history_, cutoff);
  }
  const ZelLimits& normal_limits() const { return normal_; }
  const CurrentLimits& current_limits() const { return current_; }
  const CurrentUsage& usage() const { return usage_; }
  int64_t last_time() const { return last_time_; }
  double quota() const { return settings_->quota; }
  double quota_window() const { return settings_->quota_window; }
  const BurstSettings& settings() const { return *settings_; }
  // The normal limits hold a negative value: such a container is neither
  // bursted nor restored (its commands are refused before the library is
  // called) and should be no candidate for either.
  bool holds_negative_limits() const { return has_negative_limit(normal_); }

 private:
  std::string prefix() const;
  void append_history(BurstEventType kind);
  void note_negative_limits();
  Result<void, InvalidStateError> carry_out(StateInput::Kind command);

  // Ordered so that the small members share words: a host keeps one
  // machine per container.
  // What a sent command waits for: one of the two lists of states a
  // command can await, or none.
  enum class Awaiting : uint8_t { Nothing, Burst, Unburst };

  uint32_t id_;
  uint32_t unconfirmed_readings_ = 0;
  BurstState state_;
  bool negative_reported_ = false;
  Awaiting awaiting_ = Awaiting::Nothing;
  BurstHistory history_;
  ZelLimits normal_;
  CurrentLimits current_;
  CurrentUsage usage_;
  int64_t last_time_;
  std::shared_ptr<const BurstSettings> settings_;
};

}  // namespace tessorim
