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

// Pairs times[i] with values[i] up to the shorter list and simplifies the
// points with tolerance 0.5.
std::vector<Point> simplify_points(const std::vector<double>& times, const std::vector<double>& values);
// Flat lines give their two ends; at most 800 points come back when the
// input has more, and a line of 800 or fewer is returned as it is.
std::vector<Point> simplify_series(const std::vector<Point>& points, double epsilon);
// Keeps the points farther than epsilon from the line of their segment.
std::vector<Point> ramer_douglas_peucker(const std::vector<Point>& points, double epsilon);
// Removes the least important points (smallest effective triangle, the
// first in input order on ties) until `target` remain.
std::vector<Point> visvalingam_whyatt(const std::vector<Point>& points, size_t target);

}  // namespace tessorim::chart
