/*
 * Keeps a list of alternating start and stop times together with the running total of its closed
 * Started-to-Stopped spans. Appending extends both, trimming cuts both at the same cutoff, and
 * measuring reads the total instead of walking the list. closed_time must therefore still match
 * the timestamps after each edit.
 */
#include "plugins/burster/history.hpp"

#include <algorithm>

#include "core/texts/numbers.hpp"

namespace tessorim {

Result<void, std::string> BurstHistory::append(BurstEventType kind, double time) {
  if (timestamps.empty()) {
    timestamps = {time};
    first_kind = kind;
    closed_time = 0;
    return {};
  }
  const double last = timestamps.back();
  // The time is checked before the kind, so a repeated kind at an old time fails as well instead
  // of being ignored.
  if (time <= last) {
    return "Timestamp " + format_float_display(time) + " must be greater than the latest known one " +
           format_float_display(last) + "!";
  }
  // A start while started, or a stop while stopped, keeps the history
  // alternating by changing nothing.
  if (kind == kind_at(timestamps.size() - 1)) return {};
  timestamps.push_back(time);
  // The list alternates, so a new stop follows a start: Started 100 then Stopped 130 adds 30.
  if (kind == BurstEventType::Stopped) closed_time += time - last;
  return {};
}

std::vector<std::pair<double, double>> overuse_intervals(const std::vector<double>& timestamps,
                                                          BurstEventType first_kind) {
  std::vector<std::pair<double, double>> out;
  BurstEventType kind = first_kind;
  for (size_t j = 1; j < timestamps.size(); ++j) {
    if (kind == BurstEventType::Started) out.emplace_back(timestamps[j - 1], timestamps[j]);
    kind = opposite(kind);
  }
  return out;
}

BurstHistory history_intervals(const BurstHistory& h, double cutoff) {
  if (h.timestamps.empty() || h.timestamps.front() >= cutoff) return h;
  const size_t n = h.timestamps.size();
  if (cutoff >= h.timestamps.back()) {
    // Everything lies before the cutoff: only the state at its end stays.
    BurstHistory out;
    // A history ending in Started becomes an open span from the cutoff on; closed_time begins
    // again at 0.
    out.timestamps = {cutoff};
    out.first_kind = h.kind_at(n - 1);
    return out;
  }
  // Started 100, Stopped 200, Started 300, Stopped 400 cut at 150 give i = 1 and cut = 50; the
  // result is 150, 200, 300, 400 from Started, with closed_time 200 - 50 = 150.
  const size_t i =
      static_cast<size_t>(std::lower_bound(h.timestamps.begin(), h.timestamps.end(), cutoff) - h.timestamps.begin());
  // Overuse before the cutoff, including the part of an interval that
  // spans it.
  std::vector<double> before(h.timestamps.begin(), h.timestamps.begin() + static_cast<std::ptrdiff_t>(i));
  before.push_back(cutoff);
  double cut = 0;
  for (const auto& [start, end] : overuse_intervals(before, *h.first_kind)) cut += end - start;

  BurstHistory out;
  BurstEventType first = h.kind_at(i);
  if (h.timestamps[i] != cutoff) {
    out.timestamps.push_back(cutoff);
    first = h.kind_at(i - 1);
  }
  out.timestamps.insert(out.timestamps.end(), h.timestamps.begin() + static_cast<std::ptrdiff_t>(i),
                        h.timestamps.end());
  out.first_kind = first;
  out.closed_time = h.closed_time - cut;
  return out;
}

double overuse_time(const BurstHistory& h, double now) {
  if (h.ends_open()) return h.closed_time + (now - h.timestamps.back());
  return h.closed_time;
}

}  // namespace tessorim
