/*
 * Tracks one container's bursting state from what the kernel readings show, not from the commands
 * sent to it. A Burst or Unburst command only sets limits and records which states should follow;
 * a later reading reclassifies the container and confirms the switch, or the wait ends after a
 * bounded number of unchanged readings. Entering and leaving Overusing add a start and a stop to
 * the history from which the quota is measured. Each step stores the input's time first, because
 * the history entries are stamped with it.
 */
#include "plugins/burster/zel_sm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "core/saturating.hpp"
#include "core/zelapi.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kWaitingText = "Waiting for confirmation from readings that limits have switched!";
constexpr std::string_view kNegativeText = "Normal limits hold a negative value!";

// A limit as the kernel holds it: saturated into its 32-bit slot. A
// negative one has no slot value and stays as it is (it is never sent).
int64_t as_kernel_holds(int64_t limit) {
  // The same saturation is applied to both sides of the comparison, so a normal limit too large
  // for a slot still matches its own reading.
  return limit < 0 ? limit : static_cast<int64_t>(limit_to_slot(limit));
}

int64_t times_1024(int64_t v) {
  int64_t out = 0;
  // On overflow the result takes the limit on the side of the input's sign.
  if (__builtin_mul_overflow(v, int64_t{1024}, &out)) {
    return v < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

// The tolerance is relative to the larger value: 0 matches only 0, while around 2000000000 a
// difference of 2 still passes.
bool nearly_equal(double a, double b) { return std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * 1e-9; }

int64_t saturating_product(int64_t value, double factor) {
  return saturating_i64(static_cast<double>(value) * factor);
}

std::string awaited_list(const std::vector<BurstState>& states) {
  std::string out = "[";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i > 0) out += ", ";
    out += burst_state_debug(states[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view burst_state_display(BurstState s) {
  switch (s) {
    case BurstState::Existed: return "EXISTED";
    case BurstState::Unbursted: return "UNBURSTED";
    case BurstState::Bursted: return "BURSTED";
    case BurstState::Overusing: return "OVERUSING";
  }
  return "";
}

std::string_view burst_state_debug(BurstState s) {
  switch (s) {
    case BurstState::Existed: return "Existed";
    case BurstState::Unbursted: return "Unbursted";
    case BurstState::Bursted: return "Bursted";
    case BurstState::Overusing: return "Overusing";
  }
  return "";
}

BurstState classify_burst_state(const CurrentLimits& current, const ZelLimits& normal, const CurrentUsage& usage) {
  // A negative normal cpu or io limit says nothing the readings can be
  // compared with: such a container counts as at its normal limits, so no
  // overuse is recorded against it.
  if (normal.cpu < 0 || normal.io < 0) return BurstState::Unbursted;
  // The readings carry 32-bit slot values: a normal limit beyond a slot's
  // range reads back saturated, so it is compared saturated.
  const int64_t normal_cpu = as_kernel_holds(normal.cpu);
  // Limits are in KB/s but usage is in bytes per second, so a limit of 1024 becomes 1048576 before
  // the comparison.
  const int64_t normal_io = times_1024(as_kernel_holds(normal.io));
  const int64_t cpu = as_kernel_holds(current.cpu_limit);
  const int64_t io = times_1024(as_kernel_holds(current.io_limit));
  if (nearly_equal(static_cast<double>(cpu), static_cast<double>(normal_cpu)) &&
      nearly_equal(static_cast<double>(io), static_cast<double>(normal_io))) {
    return BurstState::Unbursted;
  }
  // Reached when either limit differs from normal, even if it is lower. With a normal cpu of 100
  // and a current one of 200, a usage of 80 is Bursted if the I/O is below normal too; 150 is
  // Overusing, and so is exactly 100. One resource at or over its normal limit is enough.
  if (usage.cpu < normal_cpu && usage.io < normal_io) return BurstState::Bursted;
  return BurstState::Overusing;
}

ZelLimits burst_limits(const ZelLimits& normal, double cpu_multiplier, double io_multiplier) {
  // Starts from a copy so that the limits other than cpu and io are sent at their normal values. A
  // cpu of 100 with a multiplier of 2.5 becomes 250.
  ZelLimits out = normal;
  out.cpu = saturating_product(normal.cpu, cpu_multiplier);
  out.io = saturating_product(normal.io, io_multiplier);
  return out;
}

StateManager::StateManager(int64_t time, uint32_t id, const ZelLimits& normal, const CurrentLimits& current,
                           const CurrentUsage& usage, std::shared_ptr<const BurstSettings> settings,
                           BurstHistory history)
    : id_(id),
      state_(classify_burst_state(current, normal, usage)),
      history_(std::move(history)),
      normal_(normal),
      current_(current),
      usage_(usage),
      last_time_(time),
      settings_(std::move(settings)) {
  note_negative_limits();
  // A container first seen overusing has no transition to record its start, so it is recorded
  // here, at the time already held in last_time_. If the given history ends at or after that time,
  // the append fails and is only logged.
  if (state_ == BurstState::Overusing) append_history(BurstEventType::Started);
}

StateManager::StateManager(int64_t time, uint32_t id, const ZelLimits& normal, const CurrentLimits& current,
                           const CurrentUsage& usage, double cpu_multiplier, double io_multiplier, double quota,
                           double quota_window, LimitsSetter setter, BurstHistory history)
    : StateManager(time, id, normal, current, usage,
                   std::make_shared<const BurstSettings>(
                       BurstSettings{cpu_multiplier, io_multiplier, quota, quota_window, std::move(setter)}),
                   std::move(history)) {}

const std::optional<std::vector<BurstState>>& StateManager::awaiting_states() const {
  // Only these lists are ever awaited: each machine keeps which one.
  static const std::optional<std::vector<BurstState>> kNothing;
  // Overusing also confirms a burst, since a busy container can already be past its normal limits
  // at the first reading after the switch. The lists are static, so the returned reference stays
  // valid when awaiting_ changes.
  static const std::optional<std::vector<BurstState>> kBurst{std::in_place, {BurstState::Bursted, BurstState::Overusing}};
  static const std::optional<std::vector<BurstState>> kUnburst{std::in_place, {BurstState::Unbursted}};
  switch (awaiting_) {
    case Awaiting::Nothing: return kNothing;
    case Awaiting::Burst: return kBurst;
    case Awaiting::Unburst: return kUnburst;
  }
  return kNothing;
}

std::string StateManager::prefix() const { return "ZEL \"" + std::to_string(id_) + "\": "; }

void StateManager::append_history(BurstEventType kind) {
  auto r = history_.append(kind, static_cast<double>(last_time_));
  if (!r.ok()) log_warn(kZelSmLogTarget, prefix() + "history append error: " + r.error());
}

void StateManager::note_negative_limits() {
  if (!has_negative_limit(normal_)) {
    // Going back to non-negative limits arms the message again for the next negative value.
    negative_reported_ = false;
    return;
  }
  // Once while the value stays, not on every tick.
  if (negative_reported_) return;
  negative_reported_ = true;
  log_debug(kZelSmLogTarget, prefix() + "normal limits hold a negative value, its limits are left as they are");
}

// Checks the command against the present state, then sends the limits. state_ is left alone, since
// only a reading shows whether the kernel took them. When the setter fails nothing is awaited, so
// a later command may try again.
Result<void, InvalidStateError> StateManager::carry_out(StateInput::Kind command) {
  const bool burst = command == StateInput::Kind::Burst;
  switch (state_) {
    case BurstState::Existed: return InvalidStateError{"ZEL does not exist!"};
    case BurstState::Unbursted:
      if (!burst) return InvalidStateError{"Already unbursted!"};
      break;
    case BurstState::Bursted:
      if (burst) return InvalidStateError{"Already bursted!"};
      break;
    case BurstState::Overusing:
      if (burst) return InvalidStateError{"ZEL is overusing i.e. is also already bursted!"};
      break;
  }
  if (has_negative_limit(normal_)) return InvalidStateError{std::string(kNegativeText)};
  const ZelLimits limits =
      burst ? burst_limits(normal_, settings_->cpu_multiplier, settings_->io_multiplier) : normal_;
  auto set = settings_->setter.set_limits(id_, limits);
  if (!set.ok()) return InvalidStateError{std::move(set).error()};
  if (burst) {
    awaiting_ = Awaiting::Burst;
  } else {
    awaiting_ = Awaiting::Unburst;
  }
  unconfirmed_readings_ = 0;
  return {};
}

Result<std::optional<BurstTransition>, InvalidStateError> StateManager::step(const StateInput& input) {
  const BurstState old = state_;
  last_time_ = input.time;
  const bool command = input.kind == StateInput::Kind::Burst || input.kind == StateInput::Kind::Unburst;
  if (input.kind == StateInput::Kind::Reading) {
    // A reading may leave out the normal or the current limits, in which case the last known ones
    // still apply; usage is replaced by every reading.
    if (input.normal) {
      normal_ = *input.normal;
      note_negative_limits();
    }
    if (input.current) current_ = *input.current;
    usage_ = input.usage;
    state_ = classify_burst_state(current_, normal_, usage_);
  } else if (input.kind == StateInput::Kind::Disappeared) {
    state_ = BurstState::Existed;
  }

  if (awaiting_ != Awaiting::Nothing) {
    const std::vector<BurstState>& awaited = *awaiting_states();
    // A command leaves state_ as it was, so a difference here comes from a reading or a
    // disappearance.
    if (state_ != old) {
      if (state_ == BurstState::Existed) {
        log_debug(kZelSmLogTarget, prefix() + "disappeared while waiting for confirmation");
        awaiting_ = Awaiting::Nothing;
      } else if (std::find(awaited.begin(), awaited.end(), state_) != awaited.end()) {
        log_debug(kZelSmLogTarget, prefix() + "confirmed from readings that limits switched to " +
                                       std::string(burst_state_display(state_)));
        // The wait is over and control goes on to the end of the method, where this change is
        // added to the history and returned like any other.
        awaiting_ = Awaiting::Nothing;
      } else {
        const std::string list = awaited_list(awaited);
        awaiting_ = Awaiting::Nothing;
        return InvalidStateError{prefix() + "unexpected state " + std::string(burst_state_display(state_)) +
                                 " while waiting for " + list};
      }
    } else if (command) {
      // A second command is refused while the first is pending and does not count as an
      // unconfirmed reading.
      return InvalidStateError{std::string(kWaitingText)};
    } else {
      // While a burst is awaited, each reading that still shows Unbursted adds one. At the limit
      // the wait is dropped, so that commands are accepted again instead of being refused forever.
      if (++unconfirmed_readings_ >= kMaxUnconfirmedReadings) {
        log_warn(kZelSmLogTarget, prefix() + "limits did not switch within " +
                                      std::to_string(kMaxUnconfirmedReadings) +
                                      " readings, no longer waiting for confirmation");
        awaiting_ = Awaiting::Nothing;
      }
      return std::optional<BurstTransition>{};
    }
  }

  if (command) {
    if (auto r = carry_out(input.kind); !r.ok()) return std::move(r).error();
  }

  // A successful command ends here with an empty transition, because its effect shows only in a
  // later reading.
  if (state_ == old) return std::optional<BurstTransition>{};
  // At most one of these two applies, as the states differ. Bursted to Overusing at 100 adds a
  // start, and Overusing to any other state at 160, Existed included, adds a stop, which closes 60
  // seconds of overuse.
  if (state_ == BurstState::Overusing) append_history(BurstEventType::Started);
  if (old == BurstState::Overusing) append_history(BurstEventType::Stopped);
  log_debug(kZelSmLogTarget, prefix() + "transitioned from " + std::string(burst_state_display(old)) + " to " +
                                 std::string(burst_state_display(state_)));
  return std::optional<BurstTransition>{BurstTransition{old, state_}};
}

}  // namespace tessorim
