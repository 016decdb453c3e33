// A container's overuse history: the times it started and stopped
// overusing, kept trimmed to the quota window, from which its overuse
// time within the window is measured.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "plugins/burster/bursting_event.hpp"

namespace tessorim {

struct BurstHistory {
  // Strictly increasing Unix seconds, alternately of each kind.
  std::vector<double> timestamps;
  // The kind of timestamps[0]; none only for an empty history.
  std::optional<BurstEventType> first_kind;
  // Total length of the closed intervals (Started followed by Stopped).
  double closed_time = 0;

  // The kind of the timestamp at position i (alternating from first_kind).
  BurstEventType kind_at(size_t i) const {
    return i % 2 == 0 ? *first_kind : opposite(*first_kind);
  }
  // Non-empty and its last timestamp is a Started one.
  bool ends_open() const {
    return !timestamps.empty() && first_kind && kind_at(timestamps.size() - 1) == BurstEventType::Started;
  }

  // Adds a start or a stop at `time`. A kind equal to the last one's is
  // ignored. Fails, leaving the history as it was, with "Timestamp <time>
  // must be greater than the latest known one <last>!" when `time` is not
  // later than the last timestamp.
  Result<void, std::string> append(BurstEventType kind, double time);

  bool operator==(const BurstHistory&) const = default;
};

// The closed intervals (start, end) of a list of timestamps whose first
// has kind `first_kind`: each Started timestamp paired with its successor.
std::vector<std::pair<double, double>> overuse_intervals(const std::vector<double>& timestamps,
                                                          BurstEventType first_kind);

// The history trimmed to the part at or after `cutoff`: overuse before the
// cutoff leaves closed_time, and the state in force at the cutoff is kept
// as a first timestamp at the cutoff.
BurstHistory history_intervals(const BurstHistory& history, double cutoff);

// Overuse time at `now`: closed_time, plus the open interval up to now.
double overuse_time(const BurstHistory& history, double now);

// Whether the overuse time at `now` has reached `quota` (equal counts).
inline bool quota_exceeded(const BurstHistory& history, double now, double quota) {
  return overuse_time(history, now) >= quota;
}

}  // namespace tessorim
