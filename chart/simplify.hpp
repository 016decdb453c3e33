// Reduction of a chart line to at most a few hundred points: Ramer-Douglas-
// Peucker with a search for its tolerance, completed by Visvalingam-Whyatt.
// Every result is a subsequence of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessorim::chart {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The most points a simplified line keeps.
inline constexpr size_t kSimplifyTarget = 800;

// The pixel columns a line is drawn over: `count` columns of equal width
// from x `from` to `to` (none when `count` is 0 or less or the span empty).
struct PixelColumns {
  double from = 0;
  double to = 0;
  int64_t count = 0;
};

// Per point, whether it is the highest or the lowest of its pixel column
// (the first of equal ones). Points outside the columns and NaN values are
// never held. A line simplified with these held keeps every peak and every
// trough a pixel column shows, however narrow.
std::vector<char> column_extremes(const std::vector<Point>& points, const PixelColumns& columns);

// Pairs times[i] with values[i] up to the shorter list and simplifies the
// points with tolerance 0.5, each column's extremes held.
std::vector<Point> simplify_points(const std::vector<double>& times, const std::vector<double>& values,
                                   const PixelColumns& columns = {});
// Flat lines give their two ends; a line of 800 or fewer is returned as it
// is. A longer one keeps at most 800 points, or its ends and the columns'
// extremes when those are more: they are never removed.
std::vector<Point> simplify_series(const std::vector<Point>& points, double epsilon, const PixelColumns& columns = {});
// Keeps the points farther than epsilon from the line of their segment;
// the points flagged in `held` (one flag per point, or none) are kept and
// cut the line into the segments the search starts from.
std::vector<Point> ramer_douglas_peucker(const std::vector<Point>& points, double epsilon,
                                         const std::vector<char>& held = {});
// Removes the least important points (smallest effective triangle, the
// first in input order on ties) until `target` remain; the points flagged
// in `held` never go, like the two ends.
std::vector<Point> visvalingam_whyatt(const std::vector<Point>& points, size_t target,
                                      const std::vector<char>& held = {});

}  // namespace tessorim::chart
