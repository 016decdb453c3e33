// The folding of a line's zigzag within one narrow column: a limit that
// changes every minute of a year would write every change, yet a column
// draws no more than its first point, its lowest and highest, and its last.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessorim::chart {

// How many points the trailing run of one column may reach before it is
// folded: four are kept, so a run of five or more loses its inner points.
inline constexpr size_t kColumnFoldThreshold = 5;

// Called after each point is appended to `path`: once the run of points
// sharing the last one's column (`column(p)`) reaches the threshold, the
// run is cut to its first point, its lowest and highest `height(p)` (the
// first of equal ones) in the order met, and its last. A column's run
// below the threshold is left as it is.
template <typename P, typename Column, typename Height>
void fold_last_column(std::vector<P>& path, Column column, Height height) {
  const size_t n = path.size();
  if (n == 0) return;
  const auto last = column(path.back());
  size_t k = 0;
  while (k < n && k < kColumnFoldThreshold && column(path[n - 1 - k]) == last) ++k;
  if (k < kColumnFoldThreshold) return;
  const size_t begin = n - k;
  size_t low = begin, high = begin;
  for (size_t i = begin; i < n; ++i) {
    if (height(path[i]) < height(path[low])) low = i;
    if (height(path[i]) > height(path[high])) high = i;
  }
  std::vector<P> kept{path[begin]};
  for (size_t i : {std::min(low, high), std::max(low, high), n - 1}) {
    if (i != begin && !(path[i] == kept.back())) kept.push_back(path[i]);
  }
  path.resize(begin);
  path.insert(path.end(), kept.begin(), kept.end());
}

}  // namespace tessorim::chart
