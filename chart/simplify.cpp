#include "chart/simplify.hpp"

#include <cmath>
#include <limits>
#include <queue>
#include <utility>

namespace tessorim::chart {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double triangle_area(const Point& a, const Point& b, const Point& c) {
  return std::fabs(a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y)) / 2.0;
}

bool is_flat(const std::vector<Point>& points) {
  const double first = points.front().y;
  for (const Point& p : points) {
    if (!(std::fabs(p.y - first) < 1e-12)) return false;  // NaN counts as different
  }
  return true;
}

// A heap entry; NaN areas rank after every number, so they are never the
// smallest, and equal areas fall back to input order.
struct Candidate {
  double area;
  size_t index;
  uint32_t version;
};

bool ranks_after(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.area), b_nan = std::isnan(b.area);
  if (a_nan != b_nan) return a_nan;
  if (!a_nan && a.area != b.area) return a.area > b.area;
  return a.index > b.index;
}

}  // namespace

std::vector<Point> simplify_points(const std::vector<double>& times, const std::vector<double>& values) {
  const size_t n = std::min(times.size(), values.size());
  std::vector<Point> points(n);
  for (size_t i = 0; i < n; ++i) points[i] = {times[i], values[i]};
  return simplify_series(points, 0.5);
}

std::vector<Point> simplify_series(const std::vector<Point>& points, double epsilon) {
  const size_t n = points.size();
  if (n <= 2) return points;
  if (is_flat(points)) return {points.front(), points.back()};
  if (n <= kSimplifyTarget) return points;
  std::vector<Point> r = ramer_douglas_peucker(points, epsilon);
  if (r.empty()) r = points;
  if (r.size() >= kSimplifyTarget) {
    return r.size() > kSimplifyTarget ? visvalingam_whyatt(r, kSimplifyTarget) : r;
  }
  // Fewer than the target: look for a smaller tolerance that keeps more
  // detail while staying under it.
  double lo = 0, hi = epsilon;
  std::vector<Point> best = std::move(r);
  size_t previous = best.size();
  for (int round = 0; round < 9; ++round) {
    const double mid = (lo + hi) / 2;
    std::vector<Point> c = ramer_douglas_peucker(points, mid);
    if (c.size() == previous) break;
    previous = c.size();
    if (c.size() < kSimplifyTarget) {
      best = std::move(c);
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return best;
}

std::vector<Point> ramer_douglas_peucker(const std::vector<Point>& points, double epsilon) {
  const size_t n = points.size();
  if (n <= 2) return points;
  std::vector<char> kept(n, 0);
  kept[0] = kept[n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b - a <= 1) continue;
    const Point& pa = points[a];
    const Point& pb = points[b];
    const double dx = pb.x - pa.x, dy = pb.y - pa.y;
    const double length = std::sqrt(dx * dx + dy * dy);
    const double offset = pa.y * pb.x - pa.x * pb.y;
    size_t farthest = a + 1;
    double largest = 0;
    for (size_t k = a + 1; k < b; ++k) {
      const Point& p = points[k];
      const double d = length < 1e-12 ? std::sqrt((p.x - pa.x) * (p.x - pa.x) + (p.y - pa.y) * (p.y - pa.y))
                                      : std::fabs(p.x * dy - p.y * dx + offset) / length;
      if (d > largest) {  // NaN never replaces
        largest = d;
        farthest = k;
      }
    }
    if (largest > epsilon) {
      kept[farthest] = 1;
      stack.push_back({a, farthest});
      stack.push_back({farthest, b});
    }
  }
  std::vector<Point> out;
  for (size_t i = 0; i < n; ++i) {
    if (kept[i]) out.push_back(points[i]);
  }
  return out;
}

std::vector<Point> visvalingam_whyatt(const std::vector<Point>& points, size_t target) {
  const size_t n = points.size();
  if (target >= n || n <= 2) return points;
  // The remaining points as a doubly linked list over input positions.
  std::vector<size_t> prev(n), next(n);
  std::vector<double> area(n, kInf);
  std::vector<uint32_t> version(n, 0);
  std::vector<char> removed(n, 0);
  auto cmp = [](const Candidate& a, const Candidate& b) { return ranks_after(a, b); };
  std::vector<Candidate> store;
  store.reserve(n * 2);
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(cmp)> heap(cmp, std::move(store));
  for (size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? 0 : i - 1;
    next[i] = i + 1;
    if (i > 0 && i + 1 < n) {
      area[i] = triangle_area(points[i - 1], points[i], points[i + 1]);
      heap.push({area[i], i, 0});
    }
  }
  size_t remaining = n;
  while (remaining > target && !heap.empty()) {
    const Candidate top = heap.top();
    heap.pop();
    if (removed[top.index] || top.version != version[top.index]) continue;  // stale entry
    if (std::isnan(top.area) || top.area == kInf) break;  // only ends and NaN areas left
    const size_t i = top.index;
    const double effective = top.area;
    removed[i] = 1;
    --remaining;
    const size_t before = prev[i], after = next[i];
    next[before] = after;
    prev[after] = before;
    // Recompute each new neighbour that is not an end, never below the
    // removed point's area, so areas do not fall in removal order.
    for (size_t j : {before, after}) {
      if (j == 0 || j == n - 1) continue;
      const double t = triangle_area(points[prev[j]], points[j], points[next[j]]);
      area[j] = std::isnan(t) ? effective : std::max(t, effective);
      heap.push({area[j], j, ++version[j]});
    }
  }
  std::vector<Point> out;
  out.reserve(remaining);
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) out.push_back(points[i]);
  }
  return out;
}

}  // namespace tessorim::chart
