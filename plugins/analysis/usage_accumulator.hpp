// The running totals of one container or domain over an aggregation
// period, and the period machine both usage aggregators share.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/records.hpp"
#include "core/saturating.hpp"

namespace tessorim {

// Time-weighted usage sums, fault sums and limit maxima of one key.
struct UsageAccumulator {
  double total_time = 0.0;
  double cpu = 0.0, mem = 0.0, mep = 0.0, io = 0.0, iops = 0.0, memphy = 0.0, nproc = 0.0;
  uint64_t cpu_fault = 0, mem_fault = 0, mep_fault = 0, io_fault = 0, memphy_fault = 0, nproc_fault = 0;
  uint64_t lcpu = 0, lmem = 0, lep = 0, io_limit = 0, lmemphy = 0, lnproc = 0, liops = 0;
  bool limits_changed = false;
  bool nproc_changed = false;

  // Adds one tick's record: usage weighted by its time (when positive),
  // faults summed, limits kept at their maximum, change flags or-ed.
  void add(const ZelUsage& u);
};

// The period's record of an accumulator, or none when it is idle (no
// usage, faults or limit change). `always` forces a record.
std::optional<AggregatedZelUsage> finish_accumulator(const UsageAccumulator& acc, uint32_t id, int64_t created,
                                                     bool always);

// Replaces `out` with the records `make(key, accumulator)` gives for the
// closed period's accumulators (none for an idle one). The previous records
// go first and each accumulator as soon as its record is made, so a closing
// tick holds about one period's worth of records, not three.
template <typename Accumulators, typename Out, typename MakeRecord>
void finish_period(Accumulators& closed, Out& out, MakeRecord make) {
  out = Out();
  out.reserve(closed.size());
  for (auto it = closed.begin(); it != closed.end(); it = closed.erase(it))
    if (auto record = make(it->first, it->second)) out.emplace(it->first, *record);
}

// The aggregation_period setting as signed seconds (saturating).
int64_t aggregation_period_of(const Config& config);

// One aggregator's state: the open period's start, its accumulators and
// its tick count.
template <typename Key, typename Hash = std::hash<Key>>
class UsagePeriod {
 public:
  using Accumulators = std::unordered_map<Key, UsageAccumulator, Hash>;

  explicit UsagePeriod(int64_t period_secs) : period_(period_secs) {}

  // Starts the period at the first tick.
  void begin_tick(int64_t t) {
    if (!start_) start_ = t;
  }
  // Drops the key's accumulator; true when there was one.
  bool drop(const Key& key) {
    if (accumulators_.erase(key) == 0) return false;
    places_.clear();
    return true;
  }
  bool has(const Key& key) const { return accumulators_.count(key) != 0; }
  // Adds the key's record of this tick. A tick's keys mostly come in the
  // order of the tick before, so the accumulator the key in this place had
  // then is tried before the key is sought.
  void add(const Key& key, const ZelUsage& u) {
    UsageAccumulator* acc = nullptr;
    if (next_ < places_.size() && places_[next_].first == key) {
      acc = places_[next_].second;
    } else {
      acc = &accumulators_[key];
      if (next_ < places_.size())
        places_[next_] = {key, acc};
      else if (next_ == places_.size())
        places_.emplace_back(key, acc);
    }
    ++next_;
    acc->add(u);
  }

  // Counts the tick; when the period has run its length, hands out the
  // accumulators and the tick count and starts the next period at t.
  std::optional<std::pair<Accumulators, uint32_t>> end_tick(int64_t t) {
    ++ticks_;
    next_ = 0;
    int64_t elapsed = 0;
    if (__builtin_sub_overflow(t, *start_, &elapsed)) elapsed = t < *start_ ? INT64_MIN : INT64_MAX;
    if (elapsed < period_) return std::nullopt;
    std::pair<Accumulators, uint32_t> closed{std::move(accumulators_), ticks_};
    accumulators_ = Accumulators();
    places_.clear();
    ticks_ = 0;
    start_ = t;
    return closed;
  }

  size_t size() const { return accumulators_.size(); }

 private:
  int64_t period_;
  std::optional<int64_t> start_;
  Accumulators accumulators_;
  // The keys in the order the ticks added them, each with its accumulator
  // (every one in accumulators_: a dropped key or a closed period clears
  // them), and the place of this tick's next key.
  std::vector<std::pair<Key, UsageAccumulator*>> places_;
  size_t next_ = 0;
  uint32_t ticks_ = 0;
};

}  // namespace tessorim
