#include "chart/simplify.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <cmath>
#include <limits>
#include <utility>

namespace tessorim::chart {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_flat(const std::vector<Point>& points) {
  const double first = points.front().y;
  for (const Point& p : points) {
    if (!(std::fabs(p.y - first) < 1e-12)) return false;  // NaN counts as different
  }
  return true;
}

// One point of a line being reduced: its place in the list of remaining
// points and the version of its queue entry, kept together so a removal
// touches few cache lines.
struct LinkedPoint {
  double x, y;
  uint32_t prev, next;
  uint32_t version;  // entries of older versions are stale
  uint32_t removed;
};

double triangle_area(const LinkedPoint& a, const LinkedPoint& b, const LinkedPoint& c) {
  return std::fabs(a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y)) / 2.0;
}

// The point of smallest current area, equal areas in input order. Areas
// taken out never fall below the last one taken (the raising rule), so a
// radix queue over the areas' bit patterns (which order like the
// non-negative numbers they hold) serves: entries sit in buckets by the
// highest bit in which they differ from the last area taken, and move to
// lower buckets only when their bucket is emptied. Its passes run through
// the buckets in order rather than jumping about a heap. Changed areas get
// a new entry; stale ones are skipped.
class AreaQueue {
 public:
  explicit AreaQueue(std::vector<LinkedPoint>& points) : points_(points) {}

  void set(uint32_t i, double area) { push({bits_of(area), i, ++points_[i].version}); }

  // The next point and its area, or false when none is left.
  bool next(uint32_t& index, double& area) {
    for (;;) {
      while (!ties_.empty()) {
        const Entry e = ties_.top();
        ties_.pop();
        if (!current(e)) continue;
        index = e.index;
        std::memcpy(&area, &e.bits, sizeof area);
        ++points_[index].version;  // taken
        return true;
      }
      size_t b = 1;
      while (b < kBuckets && buckets_[b].empty()) ++b;
      if (b == kBuckets) return false;
      spare_.clear();
      spare_.swap(buckets_[b]);
      uint64_t least = ~uint64_t{0};
      for (const Entry& e : spare_) {
        if (current(e)) least = std::min(least, e.bits);
      }
      if (least == ~uint64_t{0}) continue;  // only stale entries
      last_ = least;
      for (const Entry& e : spare_) {
        if (current(e)) push(e);
      }
    }
  }

 private:
  struct Entry {
    uint64_t bits;
    uint32_t index;
    uint32_t version;
  };
  struct LaterIndex {
    bool operator()(const Entry& a, const Entry& b) const { return a.index > b.index; }
  };
  static constexpr size_t kBuckets = 65;

  static uint64_t bits_of(double area) {
    uint64_t bits;
    std::memcpy(&bits, &area, sizeof bits);
    return bits;
  }
  bool current(const Entry& e) const { return e.version == points_[e.index].version; }
  void push(const Entry& e) {
    if (e.bits == last_) {
      ties_.push(e);
    } else {
      buckets_[64 - static_cast<size_t>(__builtin_clzll(e.bits ^ last_))].push_back(e);
    }
  }

  std::vector<LinkedPoint>& points_;
  uint64_t last_ = 0;
  std::array<std::vector<Entry>, kBuckets> buckets_;
  std::vector<Entry> spare_;
  std::priority_queue<Entry, std::vector<Entry>, LaterIndex> ties_;  // area equal to the last: by index
};

// The farthest point of a run from the line through its ends. Runs are
// long and, on quantised or periodic lines, split very unevenly, so a
// plain scan per split costs the square of the line's length. Blocks of
// points are kept in a tree of bounding boxes; the distance to a line is
// convex, so a box's largest distance is at one of its corners, and boxes
// that cannot hold a farther (or an equally far, earlier) point are never
// opened.
class FarthestSearch {
 public:
  explicit FarthestSearch(const std::vector<Point>& points) : p_(points) {
    const size_t blocks = (points.size() + kBlock - 1) / kBlock;
    leaves_ = 1;
    while (leaves_ < blocks) leaves_ *= 2;
    box_.assign(2 * leaves_, Box{});
    for (size_t i = 0; i < points.size(); ++i) box_[leaves_ + i / kBlock].add(points[i]);
    for (size_t i = leaves_ - 1; i >= 1; --i) box_[i] = Box::join(box_[2 * i], box_[2 * i + 1]);
  }

  // The first index of (a, b) with the largest distance, or a + 1 with
  // distance 0 when none is above 0; NaN distances never count.
  std::pair<size_t, double> farthest(size_t a, size_t b) const {
    Line line(p_[a], p_[b]);
    Best best{a + 1, 0};
    const size_t lo = a + 1, hi = b - 1;
    if (hi - lo < 4 * kBlock || !line.finite) {
      scan(line, lo, hi, best);
      return {best.index, best.distance};
    }
    // Partial blocks at both ends are scanned; whole blocks between go
    // through the tree, largest bound first.
    const size_t first_block = (lo + kBlock - 1) / kBlock, last_block = (hi + 1) / kBlock;  // [first, last)
    scan(line, lo, first_block * kBlock - 1, best);
    scan(line, last_block * kBlock, hi, best);
    std::vector<std::pair<double, size_t>> heap;
    const auto push = [&](size_t node) {
      if (box_[node].empty()) return;
      heap.push_back({bound(line, box_[node]), node});
      std::push_heap(heap.begin(), heap.end());
    };
    for (size_t l = first_block + leaves_, r = last_block + leaves_; l < r; l /= 2, r /= 2) {
      if (l & 1) push(l++);
      if (r & 1) push(--r);
    }
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end());
      const auto [limit, node] = heap.back();
      heap.pop_back();
      if (limit < best.distance) break;  // every box left is nearer
      size_t first = node;
      while (first < leaves_) first *= 2;  // the node's first block
      first = (first - leaves_) * kBlock;
      if (first > best.index && limit <= best.distance) continue;  // nothing farther, nothing earlier
      if (node >= leaves_) {
        scan(line, first, std::min(first + kBlock, p_.size()) - 1, best);
      } else {
        push(2 * node);
        push(2 * node + 1);
      }
    }
    return {best.index, best.distance};
  }

 private:
  static constexpr size_t kBlock = 32;

  struct Box {
    double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf;
    bool nan = false;  // holds a point with a NaN coordinate
    bool empty() const { return !nan && x0 > x1; }
    void add(const Point& p) {
      if (std::isnan(p.x) || std::isnan(p.y)) {
        nan = true;
        return;
      }
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      y0 = std::min(y0, p.y);
      y1 = std::max(y1, p.y);
    }
    static Box join(const Box& a, const Box& b) {
      return {std::min(a.x0, b.x0), std::max(a.x1, b.x1), std::min(a.y0, b.y0), std::max(a.y1, b.y1),
              a.nan || b.nan};
    }
  };

  struct Line {
    Line(const Point& a, const Point& b)
        : xa(a.x), ya(a.y), dx(b.x - a.x), dy(b.y - a.y), length(std::sqrt(dx * dx + dy * dy)),
          offset(a.y * b.x - a.x * b.y),
          finite(std::isfinite(xa) && std::isfinite(ya) && std::isfinite(b.x) && std::isfinite(b.y)) {}
    double distance(double x, double y) const {
      return length < 1e-12 ? std::sqrt((x - xa) * (x - xa) + (y - ya) * (y - ya))
                            : std::fabs(x * dy - y * dx + offset) / length;
    }
    double xa, ya, dx, dy, length, offset;
    bool finite;
  };

  struct Best {
    size_t index;
    double distance;
  };

  // A box holding a NaN point may hold anything: it is always opened.
  static double bound(const Line& line, const Box& box) {
    if (box.nan) return kInf;
    return std::max(std::max(line.distance(box.x0, box.y0), line.distance(box.x0, box.y1)),
                    std::max(line.distance(box.x1, box.y0), line.distance(box.x1, box.y1)));
  }

  void scan(const Line& line, size_t from, size_t to, Best& best) const {
    for (size_t k = from; k <= to && k < p_.size(); ++k) {
      const double d = line.distance(p_[k].x, p_[k].y);
      if (d > best.distance || (d == best.distance && d > 0 && k < best.index)) best = {k, d};
    }
  }

  const std::vector<Point>& p_;
  size_t leaves_ = 1;
  std::vector<Box> box_;
};

std::vector<Point> reduce(const std::vector<Point>& points, const FarthestSearch& search, double epsilon) {
  const size_t n = points.size();
  if (n <= 2) return points;
  std::vector<char> kept(n, 0);
  kept[0] = kept[n - 1] = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, n - 1}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b - a <= 1) continue;
    const auto [farthest, largest] = search.farthest(a, b);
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
  const FarthestSearch search(points);
  std::vector<Point> r = reduce(points, search, epsilon);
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
    std::vector<Point> c = reduce(points, search, mid);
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
  if (points.size() <= 2) return points;
  return reduce(points, FarthestSearch(points), epsilon);
}

std::vector<Point> visvalingam_whyatt(const std::vector<Point>& points, size_t target) {
  const size_t n = points.size();
  if (target >= n || n <= 2) return points;
  // The remaining points as a doubly linked list over input positions.
  std::vector<LinkedPoint> line(n);
  for (size_t i = 0; i < n; ++i) {
    line[i] = {points[i].x, points[i].y, static_cast<uint32_t>(i == 0 ? 0 : i - 1), static_cast<uint32_t>(i + 1), 0,
               0};
  }
  AreaQueue queue(line);
  // A NaN area is never the smallest: such a point waits outside the queue
  // until a neighbour's removal gives it an area. The ends never enter.
  for (size_t i = 1; i + 1 < n; ++i) {
    const double a = triangle_area(line[i - 1], line[i], line[i + 1]);
    if (!std::isnan(a)) queue.set(static_cast<uint32_t>(i), a);
  }
  size_t remaining = n;
  uint32_t i = 0;
  double effective = 0;
  while (remaining > target && queue.next(i, effective)) {
    if (effective == kInf) break;  // nothing but +inf is left
    line[i].removed = 1;
    --remaining;
    const uint32_t before = line[i].prev, after = line[i].next;
    line[before].next = after;
    line[after].prev = before;
    // Recompute each new neighbour that is not an end, never below the
    // removed point's area, so areas do not fall in removal order.
    for (uint32_t j : {before, after}) {
      if (j == 0 || j == n - 1) continue;
      const double t = triangle_area(line[line[j].prev], line[j], line[line[j].next]);
      queue.set(j, std::isnan(t) ? effective : std::max(t, effective));
    }
  }
  std::vector<Point> out;
  out.reserve(remaining);
  for (size_t k = 0; k < n; ++k) {
    if (!line[k].removed) out.push_back(points[k]);
  }
  return out;
}

}  // namespace tessorim::chart
