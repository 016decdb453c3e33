/*
 * Keeps one state machine per container and turns each tick's readings into bursting events and
 * four sets of kernel ids. update() first makes machines for containers new in the readings, then
 * steps every machine and files its id by the state it ends in. Commands reach the same machines
 * through command(), which returns events but leaves the sets as the last update() left them.
 * Machines and sets are keyed by kernel id, while normal limits, loaded histories and events use
 * the id that normal_limits_id() derives.
 */
#include "plugins/burster/zels_tracker.hpp"

#include <cstdlib>

#include "core/log.hpp"

namespace tessorim {

namespace {

std::string zel_prefix(uint32_t id) { return "ZEL \"" + std::to_string(id) + "\": "; }

// A history that holds no overuse time any more: empty, or one timestamp
// that does not open an interval.
bool holds_no_overuse(const BurstHistory& h) {
  return h.timestamps.empty() || (h.timestamps.size() == 1 && h.first_kind != BurstEventType::Started);
}

bool share_any(const ContainerIdSet& a, const ContainerIdSet& b) {
  for (uint32_t id : a)
    if (b.contains(id)) return true;
  return false;
}

// Ends the process, so it is kept for broken invariants; update() reaches it only in debug mode.
[[noreturn]] void internal_error(std::string_view message) {
  log_error(kZelsTrackerLogTarget, message);
  std::abort();
}

}  // namespace

uint32_t normal_limits_id(uint32_t kernel_id, uint64_t id_base) {
  // With a base of 1000000000, kernel id 1000000123 becomes 123, while 1000000000 itself and
  // anything lower stay as they are. The difference always fits 32 bits because it is smaller than
  // kernel_id.
  if (kernel_id > id_base && kernel_id != 4294967295U) return static_cast<uint32_t>(kernel_id - id_base);
  return kernel_id;
}

Result<StateManagerFactory, std::string> StateManagerFactory::create(BurstHistoryMap initial_histories,
                                                                      LimitsSetter setter, double quota,
                                                                      double quota_window, double cpu_multiplier,
                                                                      double io_multiplier) {
  std::string open_ids;
  // The map is ordered, so the ids in the message come out ascending, for example "5, 12". One
  // open history is enough to refuse the whole set.
  for (const auto& [id, history] : initial_histories) {
    if (!history.ends_open()) continue;
    if (!open_ids.empty()) open_ids += ", ";
    open_ids += std::to_string(id);
  }
  if (!open_ids.empty())
    return "ZELs " + open_ids + " are marked as 'overusing' in initial history loaded from persistent storage!";
  return StateManagerFactory(std::move(initial_histories),
                             std::make_shared<const BurstSettings>(BurstSettings{
                                 cpu_multiplier, io_multiplier, quota, quota_window, std::move(setter)}));
}

// Moves the history out and erases its entry, so a container that is forgotten and later comes
// back starts with an empty history instead of the loaded one.
BurstHistory StateManagerFactory::take_history(uint32_t id) {
  auto it = initial_.find(id);
  if (it == initial_.end()) return {};
  BurstHistory h = std::move(it->second);
  initial_.erase(it);
  return h;
}

StateManager StateManagerFactory::make(int64_t time, uint32_t id, const ZelLimits& normal,
                                       const CurrentLimits& current, const CurrentUsage& usage,
                                       BurstHistory history) const {
  return StateManager(time, id, normal, current, usage, settings_, std::move(history));
}

void ZelsTracker::emit(std::vector<BurstingEvent>& out,
                       const Result<std::optional<BurstTransition>, InvalidStateError>& step, int64_t time,
                       uint32_t id) const {
  // A failed step and a step without a change both add nothing. Only entering or leaving Overusing
  // makes an event: Bursted to Overusing gives Started, Overusing to Bursted gives Stopped, and
  // Unbursted to Bursted gives none.
  if (!step.ok() || !step.value()) return;
  const auto [from, to] = *step.value();
  if (to == BurstState::Overusing) {
    out.push_back({time, id, BurstEventType::Started});
  } else if (from == BurstState::Overusing) {
    out.push_back({time, id, BurstEventType::Stopped});
  }
}

std::vector<BurstingEvent> ZelsTracker::update(int64_t time, const NormalLimitsMap& normal,
                                               const CurrentLimitsMap& stats, const CurrentUsageMap& usages) {
  std::vector<BurstingEvent> events;
  const double now = static_cast<double>(time);
  // Start of the sliding quota window: at time 1000 with a window of 300, history before 700 no
  // longer counts.
  const double cutoff = now - factory_.quota_window();
  auto usage_of = [&](uint32_t k) {
    auto it = usages.find(k);
    return it == usages.end() ? CurrentUsage{} : it->second;
  };

  // New containers.
  for (const auto& [k, current] : stats) {
    if (k == 0 || managers_.contains(k) || current.reseller_id != 0) continue;
    const uint32_t id = normal_limits_id(k, id_base_);
    auto limits = normal.find(id);
    // No machine is made without normal limits, as there would be nothing to classify against. The
    // container is tried again, with the same warning, on each update that still lists it.
    if (limits == normal.end()) {
      log_warn(kZelsTrackerLogTarget, zel_prefix(id) + "normal limits not available, skipping");
      continue;
    }
    // Taken only once the limits are known: take_history() removes the entry, so taking it before
    // the skip above would lose the history. It is trimmed here because the state machine expects
    // a trimmed one.
    BurstHistory history = factory_.take_history(id);
    if (!history.timestamps.empty()) history = history_intervals(history, cutoff);
    // A container that is already overusing when its machine is made gets Started in its history
    // but no event, since only a later change of state passes through emit().
    managers_.emplace(k, factory_.make(time, id, limits->second, current, usage_of(k), std::move(history)));
    log_debug(kZelsTrackerLogTarget, zel_prefix(id) + "unknown ZEL appeared - created manager for it");
  }

  // Every state machine, new ones included.
  std::vector<uint32_t> forget;
  for (auto& [k, m] : managers_) {
    m.trim_history(cutoff);
    std::optional<ZelLimits> limits;
    if (auto it = normal.find(m.id()); it != normal.end()) limits = it->second;
    std::optional<CurrentLimits> current;
    auto present = stats.find(k);
    if (present != stats.end()) current = present->second;
    // Limits missing from this tick are passed as empty, which makes the machine keep its last
    // ones. Missing usage is passed as a default CurrentUsage instead.
    auto step = m.step(StateInput::reading(limits, current, usage_of(k), time));
    // An error is logged and the loop goes on, so the container is still filed below by whatever
    // state its machine holds.
    if (!step.ok())
      log_warn(kZelsTrackerLogTarget, "ZEL state machine step error: " + step.error().display(),
               {{"zel_id", m.id()}});
    emit(events, step, time, m.id());

    // A container that has gone leaves all four sets at once, so it can no longer be chosen for a
    // command. Its machine stays while the window still holds overuse; if the same kernel id
    // returns before then, it continues with that history.
    if (present == stats.end()) {
      emit(events, m.step(StateInput::disappeared(time)), time, m.id());
      bursted_.erase(k);
      unbursted_.erase(k);
      overusing_.erase(k);
      exceeded_.erase(k);
      if (holds_no_overuse(m.history())) forget.push_back(k);
      continue;
    }
    // Each case also erases the id from the sets it left. An overusing container is in bursted_
    // too, so overusing_ stays a subset of it.
    switch (m.state()) {
      case BurstState::Overusing:
        overusing_.insert(k);
        bursted_.insert(k);
        unbursted_.erase(k);
        break;
      case BurstState::Bursted:
        overusing_.erase(k);
        bursted_.insert(k);
        unbursted_.erase(k);
        break;
      case BurstState::Unbursted:
        overusing_.erase(k);
        bursted_.erase(k);
        unbursted_.insert(k);
        break;
      case BurstState::Existed:
        overusing_.erase(k);
        bursted_.erase(k);
        unbursted_.erase(k);
        break;
    }
    // Reaching the quota exactly counts as exceeding it: 60 of overuse against a quota of 60 puts
    // the container in the set. It leaves again once enough overuse has slid out of the window.
    if (m.quota() <= overuse_time(m.history(), now)) {
      exceeded_.insert(k);
    } else {
      exceeded_.erase(k);
    }
  }

  // Erased after the loop because removing an element from managers_ while iterating over it would
  // invalidate the loop's iterator.
  for (uint32_t k : forget) {
    auto it = managers_.find(k);
    log_debug(kZelsTrackerLogTarget,
              zel_prefix(it->second.id()) + "no longer active and has empty history — forgetting manager");
    managers_.erase(it);
  }

  if (debug_) {
    if (share_any(bursted_, unbursted_)) internal_error("ZELs can't be both bursted and unbursted!");
    if (share_any(overusing_, unbursted_)) internal_error("ZELs can't be both overusing and unbursted!");
  }
  return events;
}

Result<std::vector<BurstingEvent>, InvalidStateError> ZelsTracker::command(uint32_t kernel_id,
                                                                           const StateInput& input) {
  auto it = managers_.find(kernel_id);
  if (it == managers_.end()) return InvalidStateError{"Manager not found"};
  // A refusal or failure goes back to the caller unlogged, unlike a failed reading in update().
  auto step = it->second.step(input);
  if (!step.ok()) return std::move(step).error();
  std::vector<BurstingEvent> events;
  emit(events, step, input.time, it->second.id());
  return events;
}

Result<std::vector<BurstingEvent>, InvalidStateError> ZelsTracker::burst(uint32_t kernel_id, int64_t time) {
  return command(kernel_id, StateInput::burst(time));
}

Result<std::vector<BurstingEvent>, InvalidStateError> ZelsTracker::unburst(uint32_t kernel_id, int64_t time) {
  return command(kernel_id, StateInput::unburst(time));
}

}  // namespace tessorim
