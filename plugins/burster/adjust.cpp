#include "plugins/burster/adjust.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/log.hpp"
#include "core/saturating.hpp"

namespace tessorim {

namespace {

int64_t times_1024(int64_t v) {
  int64_t out = 0;
  if (__builtin_mul_overflow(v, int64_t{1024}, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// An ordered set: the order ids were added in, without repeats.
struct IdList {
  std::vector<uint32_t> order;
  ContainerIdSet members;
  bool add(uint32_t id) {
    if (!members.insert(id).second) return false;
    order.push_back(id);
    return true;
  }
  bool contains(uint32_t id) const { return members.contains(id); }
  size_t size() const { return order.size(); }
};

}  // namespace

namespace {

// Sets `map` to `make` of every entry of `source`, by key. Once every key
// of `source` is in, the two have the same keys exactly when their sizes
// agree; only otherwise are the entries of vanished keys sought.
template <typename Map, typename Source, typename Make>
void refresh_by_id(Map& map, const Source& source, Make make) {
  map.reserve(source.size());
  for (const auto& [id, entry] : source) map.insert_or_assign(id, make(entry));
  if (map.size() != source.size()) std::erase_if(map, [&](const auto& kept) { return !source.contains(kept.first); });
}

}  // namespace

BursterInput burster_input_from(const ZelData& data) {
  BursterInput in;
  refresh_burster_input(data, in);
  return in;
}

void refresh_burster_input(const ZelData& data, BursterInput& in) {
  in.time = data.timestamp;
  in.active_zels.clear();
  in.active_zels.reserve(data.stats.size());
  for (const auto& [id, entry] : data.stats) in.active_zels.push_back(id);
  refresh_by_id(in.stats, data.stats, [](const ProcZelEntry& entry) {
    return CurrentLimits{saturating_i64(entry.cpu_limit), saturating_i64(entry.io_limit), entry.reseller_id};
  });
  if (data.zel_usages_5s) {
    refresh_by_id(in.usages_5s, *data.zel_usages_5s, [](const ZelUsage& usage) {
      return CurrentUsage{saturating_i64(usage.cpu_usage), saturating_i64(usage.io_usage)};
    });
  } else {
    in.usages_5s.clear();
  }
}

double headroom_score(uint32_t id, const CurrentLimitsMap& stats, const CurrentUsageMap& usages) {
  CurrentLimits limits;
  if (auto it = stats.find(id); it != stats.end()) limits = it->second;
  CurrentUsage usage;
  if (auto it = usages.find(id); it != usages.end()) usage = it->second;
  const double cpu = limits.cpu_limit <= 0 ? 1.0
                                           : static_cast<double>(saturating_sub(limits.cpu_limit, usage.cpu)) /
                                                 static_cast<double>(limits.cpu_limit);
  const int64_t io_bytes = times_1024(limits.io_limit);
  const double io = limits.io_limit <= 0 ? 1.0
                                         : static_cast<double>(saturating_sub(io_bytes, usage.io)) /
                                               static_cast<double>(io_bytes);
  return std::min(cpu, io);
}

uint64_t burst_target(uint64_t previous, double max_load, double server_load) {
  const double c = std::ceil(50.0 - (50.0 / max_load) * server_load);
  const int64_t room = std::max<int64_t>(0, saturating_i64(c));
  return std::min({previous + 1, static_cast<uint64_t>(room), kMaxBurstsPerStep});
}

namespace {

// A container whose normal limits hold a negative value can be neither
// bursted nor restored: it is no candidate for either command.
bool commandable(const ZelsTracker& tracker, uint32_t k) {
  auto it = tracker.managers().find(k);
  return it != tracker.managers().end() && !it->second.holds_negative_limits();
}

// Under overload: tops `to_unburst` up to `n` with the overusing
// containers, then the other bursted ones.
void add_unburst_candidates(const ZelsTracker& tracker, uint64_t n, IdList& to_unburst) {
  if (to_unburst.size() >= n) return;
  uint64_t need = n - to_unburst.size();
  log_debug(kAdjustLogTarget, "Need " + std::to_string(need) + " more candidates beyond quota-exceeded");
  std::vector<uint32_t> candidates(tracker.overusing().begin(), tracker.overusing().end());
  for (uint32_t k : tracker.bursted())
    if (!tracker.overusing().contains(k)) candidates.push_back(k);
  for (uint32_t k : candidates) {
    if (need == 0) break;
    if (!commandable(tracker, k)) continue;
    --need;
    to_unburst.add(k);
  }
}

// With spare resources: at most `n` unbursted containers within their
// quota, least headroom first.
IdList burst_candidates(const ZelsTracker& tracker, const BursterInput& input, uint64_t n) {
  // Ascending by score, ties in the set's order. Only the first n are
  // taken, so only they are sorted: ordering by (score, position) makes
  // that partial sort pick and order exactly what a stable sort of the
  // whole list would put first.
  struct Candidate {
    double score;
    uint32_t position;
    uint32_t id;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(tracker.unbursted().size());
  for (uint32_t k : tracker.unbursted())
    if (!tracker.exceeded().contains(k) && commandable(tracker, k))
      candidates.push_back(
          {headroom_score(k, input.stats, input.usages_5s), static_cast<uint32_t>(candidates.size()), k});
  const size_t take = static_cast<size_t>(std::min<uint64_t>(n, candidates.size()));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      return a.score < b.score || (a.score == b.score && a.position < b.position);
                    });
  IdList to_burst;
  for (size_t i = 0; i < take; ++i) to_burst.add(candidates[i].id);
  return to_burst;
}

// Runs `command` (the tracker's burst or unburst) for each id in order,
// appending its events; a failure is a warning and the rest still run.
template <typename Command>
void apply_commands(const IdList& ids, Command command, std::string_view failed, const char* done,
                    std::vector<BurstingEvent>& out) {
  for (uint32_t k : ids.order) {
    auto events = command(k);
    if (!events.ok()) {
      log_warn(kAdjustLogTarget, std::string(failed) + std::to_string(k) + ": " + events.error().display());
      continue;
    }
    log_info(kAdjustLogTarget, done, {{"zel_id", k}});
    out.insert(out.end(), events.value().begin(), events.value().end());
  }
}

}  // namespace

std::vector<BurstingEvent> Adjuster::step(const BursterInput& input) {
  const NormalLimitsMap& normal = normal_limits_->load_normal_limits();
  log_debug(kAdjustLogTarget, "Adjuster: step — normal limits loaded",
            {{"normal_limits_count", normal.size()}, {"active_zels", input.active_zels.size()}});

  std::vector<BurstingEvent> out = tracker_.update(input.time, normal, input.stats, input.usages_5s);

  IdList to_unburst;
  IdList to_burst;
  for (uint32_t k : tracker_.exceeded())
    if (!tracker_.unbursted().contains(k) && commandable(tracker_, k)) to_unburst.add(k);

  log_debug(kAdjustLogTarget, "Adjuster: tracker state after update",
            {{"unbursted", tracker_.unbursted().size()},
             {"bursted", tracker_.bursted().size()},
             {"overusing", tracker_.overusing().size()},
             {"exceeded", tracker_.exceeded().size()}});

  const OverloadCheck load = detector_->check_overload();
  log_debug(kAdjustLogTarget, "Adjuster: overload check",
            {{"is_overloaded", load.is_overloaded}, {"server_load", load.server_load}});

  if (load.is_overloaded) {
    burst_count_ = 0;
    const uint64_t n =
        std::min<uint64_t>(tracker_.bursted().size(), std::max<uint64_t>(1, 2 * unburst_count_));
    unburst_count_ = n;
    log_info(kAdjustLogTarget, "Server is overloaded — searching " + std::to_string(n) + " candidates to unburst");
    add_unburst_candidates(tracker_, n, to_unburst);
  } else {
    unburst_count_ = 0;
    const uint64_t n = burst_target(burst_count_, max_load_, load.server_load);
    burst_count_ = n;
    log_debug(kAdjustLogTarget,
              "Server has spare resources — trying to find " + std::to_string(n) + " candidates to burst");
    to_burst = burst_candidates(tracker_, input, n);
  }

  if (debug_) {
    for (uint32_t k : to_burst.order) {
      if (!to_unburst.contains(k)) continue;
      log_error(kAdjustLogTarget, "ZEL can't be bursted and unbursted simultaneously!");
      std::abort();
    }
  }

  if (to_burst.size() > 0 || to_unburst.size() > 0)
    log_info(kAdjustLogTarget, "Adjuster: applying burst/unburst commands",
             {{"to_burst", to_burst.size()}, {"to_unburst", to_unburst.size()}});

  apply_commands(
      to_burst, [&](uint32_t k) { return tracker_.burst(k, input.time); }, "Burst failed for ", "Adjuster: BURSTED ZEL",
      out);
  apply_commands(
      to_unburst, [&](uint32_t k) { return tracker_.unburst(k, input.time); }, "Unburst failed for ",
      "Adjuster: UNBURSTED ZEL", out);
  return out;
}

}  // namespace tessorim
