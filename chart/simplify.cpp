#include "chart/simplify.hpp"

#include <algorithm>
#include <array>
#include <cstring>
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

double triangle_area(const Point& a, const Point& b, const Point& c) {
  return std::fabs(a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y)) / 2.0;
}

// The removals of one run of a line whose two ends are held: the inner
// points in the order they go, and each new neighbour of either end.
struct Removal {
  double area;
  uint32_t index;  // in the whole line
};
// A removal next to an end: its area, the end's new neighbour and the
// removal's place in the run's order.
struct Edge {
  double area;
  uint32_t neighbour;
  uint32_t ordinal;
};
struct Run {
  uint32_t lo = 0, hi = 0;
  std::vector<Removal> removals;
  std::vector<Edge> first_changes, last_changes;
  size_t taken = 0;  // of the removals, how many the whole line makes
};

// One point of a run being reduced and its place in the list of
// remaining points, kept together so a removal touches few cache lines.
struct LinkedPoint {
  double x, y;
  uint32_t prev, next;
};

double triangle_area(const LinkedPoint& a, const LinkedPoint& b, const LinkedPoint& c) {
  return std::fabs(a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y)) / 2.0;
}

// The point of smallest current area, equal areas in input order. Areas
// taken out never fall below the last one taken (the raising rule), so a
// radix queue over the areas' bit patterns (which order like the
// non-negative numbers they hold) serves: entries sit in buckets by the
// highest bit of the pattern's high half in which they differ from the last
// area taken, and move to lower buckets only when their bucket is emptied;
// those sharing the last one's high half wait in a small exact heap. Its passes run through
// the buckets in order rather than jumping about a heap. Changed areas get
// a new entry; stale ones are skipped.
class AreaQueue {
 public:
  // Empties the queue for the points of another run.
  void reset(size_t points) {
    version_.assign(points, 0);
    last_ = 0;
    for (auto& bucket : buckets_) bucket.clear();
    ties_.clear();
  }

  void set(uint32_t i, double area) { push({bits_of(area), i, ++version_[i]}); }

  // The next point and its area, or false when none is left.
  bool next(uint32_t& index, double& area) {
    for (;;) {
      while (!ties_.empty()) {
        std::pop_heap(ties_.begin(), ties_.end(), Later{});
        const Entry e = ties_.back();
        ties_.pop_back();
        if (!current(e)) continue;
        index = e.index;
        std::memcpy(&area, &e.bits, sizeof area);
        ++version_[index];  // taken
        return true;
      }
      size_t b = 1;
      while (b < kBuckets && buckets_[b].empty()) ++b;
      if (b == kBuckets) return false;
      spare_.clear();
      spare_.swap(buckets_[b]);
      uint64_t least = ~uint64_t{0};
      for (const Entry& e : spare_) {
        if (current(e)) least = std::min(least, coarse(e.bits));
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
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.bits > b.bits || (a.bits == b.bits && a.index > b.index);
    }
  };
  static constexpr size_t kBuckets = 33;

  static uint64_t bits_of(double area) {
    uint64_t bits;
    std::memcpy(&bits, &area, sizeof bits);
    return bits;
  }
  // The buckets go by the high half of the bit pattern (sign, exponent and
  // the first mantissa bits); areas that share it are ordered exactly.
  static uint64_t coarse(uint64_t bits) { return bits >> 32; }
  bool current(const Entry& e) const { return e.version == version_[e.index]; }
  void push(const Entry& e) {
    const uint64_t c = coarse(e.bits);
    if (c == last_) {
      ties_.push_back(e);
      std::push_heap(ties_.begin(), ties_.end(), Later{});
    } else {
      buckets_[32 - static_cast<size_t>(__builtin_clz(static_cast<uint32_t>(c ^ last_)))].push_back(e);
    }
  }

  std::vector<uint32_t> version_;  // per point; entries of older versions are stale
  uint64_t last_ = 0;  // the high half of the last area taken
  std::array<std::vector<Entry>, kBuckets> buckets_;
  std::vector<Entry> spare_;
  std::vector<Entry> ties_;  // a heap of the areas sharing the high half of the last, by area then index
};

// Removes the inner points of a run least important first (smallest
// area, the first in input order on ties), raising each recomputed area
// to the removed point's, until only points of infinite area are left.
// NaN areas are never the smallest: such a point waits outside the queue
// until a neighbour's removal gives it an area. A held point never enters
// the queue: like the ends, it stays.
class RemovalOrder {
 public:
  void run(const std::vector<Point>& p, const std::vector<char>& held, Run& r) {
    r.removals.clear();
    r.first_changes.clear();
    r.last_changes.clear();
    const uint32_t m = r.hi - r.lo + 1;
    if (m <= 2) return;
    line_.resize(m);
    for (uint32_t k = 0; k < m; ++k) {
      line_[k] = {p[r.lo + k].x, p[r.lo + k].y, k == 0 ? 0 : k - 1, k + 1};
    }
    AreaQueue& queue = queue_;
    queue.reset(m);
    const auto is_held = [&held, &r](uint32_t k) { return !held.empty() && held[r.lo + k] != 0; };
    for (uint32_t k = 1; k + 1 < m; ++k) {
      if (is_held(k)) continue;
      const double a = triangle_area(line_[k - 1], line_[k], line_[k + 1]);
      if (!std::isnan(a)) queue.set(k, a);
    }
    r.removals.reserve(m - 2);
    uint32_t k = 0;
    double effective = 0;
    while (queue.next(k, effective)) {
      if (effective == kInf) break;  // nothing but +inf is left
      const uint32_t before = line_[k].prev, after = line_[k].next;
      line_[before].next = after;
      line_[after].prev = before;
      r.removals.push_back({effective, r.lo + k});
      const auto ordinal = static_cast<uint32_t>(r.removals.size() - 1);
      if (before == 0) r.first_changes.push_back({effective, r.lo + after, ordinal});
      if (after == m - 1) r.last_changes.push_back({effective, r.lo + before, ordinal});
      // Recompute each new neighbour that is not an end, never below the
      // removed point's area, so areas do not fall in removal order.
      for (uint32_t j : {before, after}) {
        if (j == 0 || j == m - 1 || is_held(j)) continue;
        const double t = triangle_area(line_[line_[j].prev], line_[j], line_[line_[j].next]);
        queue.set(j, std::isnan(t) ? effective : std::max(t, effective));
      }
    }
  }

 private:
  std::vector<LinkedPoint> line_;
  AreaQueue queue_;
};

// Whether the held point `b` between runs `left` and `right` stays
// through the first removals of the whole line: the first `taken` of each
// run's own. Its area changes only when a neighbour next to it goes, and
// it stays while that area is above every removal up to the next change.
// Equal areas go in input order: the merged order takes the removals of
// one area run by run from the left, so an equal area from the left run
// goes before `b` and one from the right run after it. `right_of_last`
// tells whether a removal equal to the threshold is taken right of `b`.
bool holds(const std::vector<Point>& p, const Run& left, const Run& right, double threshold, bool right_of_last) {
  const uint32_t b = right.lo;
  uint32_t before = b - 1, after = b + 1;
  double area = triangle_area(p[before], p[b], p[after]);
  bool queued = !std::isnan(area);
  const std::vector<Edge>& from_left = left.last_changes;
  const std::vector<Edge>& from_right = right.first_changes;
  size_t i = 0, j = 0;
  for (;;) {
    const bool left_next = i < from_left.size() && from_left[i].ordinal < left.taken;
    const bool right_next = j < from_right.size() && from_right[j].ordinal < right.taken;
    if (!left_next && !right_next) break;
    const bool is_left = left_next && (!right_next || from_left[i].area <= from_right[j].area);
    const Edge& change = is_left ? from_left[i++] : from_right[j++];
    if (queued && (area < change.area || (area == change.area && !is_left))) return false;
    (is_left ? before : after) = change.neighbour;
    const double t = triangle_area(p[before], p[b], p[after]);
    area = std::isnan(t) ? change.area : std::max(t, change.area);
    queued = true;
  }
  return !queued || area > threshold || (area == threshold && !right_of_last);
}

// Runs of this many points fit the caches while they are reduced.
constexpr uint32_t kRunLength = 4096;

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
  // `even` tells that the run came from an even split (neither part under
  // an eighth of the whole): such runs shrink fast, so a scan costs little
  // over the line, while the runs left by lopsided splits go through the
  // tree.
  std::pair<size_t, double> farthest(size_t a, size_t b, bool even) const {
    Line line(p_[a], p_[b]);
    Best best{a + 1, 0};
    const size_t lo = a + 1, hi = b - 1;
    if (hi - lo < kScanLength || even || !line.finite) return scan_in_order(line, lo, hi);
    // Partial blocks at both ends are scanned; whole blocks between go
    // through the tree, largest bound first.
    const size_t first_block = (lo + kBlock - 1) / kBlock, last_block = (hi + 1) / kBlock;  // [first, last)
    scan(line, lo, first_block * kBlock - 1, best);
    scan(line, last_block * kBlock, hi, best);
    std::vector<std::pair<double, size_t>>& heap = heap_;
    heap.clear();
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
  // Runs shorter than this are scanned point by point: on lines that split
  // evenly the tree does not pay for itself there.
  static constexpr size_t kScanLength = 128;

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
  // The division by the length keeps the order of the cross products, so
  // it is done once, on the largest.
  static double bound(const Line& line, const Box& box) {
    if (box.nan) return kInf;
    if (line.length < 1e-12) {
      return std::max(std::max(line.distance(box.x0, box.y0), line.distance(box.x0, box.y1)),
                      std::max(line.distance(box.x1, box.y0), line.distance(box.x1, box.y1)));
    }
    const auto cross = [&line](double x, double y) { return std::fabs(x * line.dy - y * line.dx + line.offset); };
    return std::max(std::max(cross(box.x0, box.y0), cross(box.x0, box.y1)),
                    std::max(cross(box.x1, box.y0), cross(box.x1, box.y1))) /
           line.length;
  }

  // The first of the largest distances over [from, to], in input order;
  // a NaN distance never compares larger.
  std::pair<size_t, double> scan_in_order(const Line& line, size_t from, size_t to) const {
    size_t index = from;
    double largest = 0;
    const Point* p = p_.data();
    if (line.length < 1e-12) {
      for (size_t k = from; k <= to; ++k) {
        const double d = std::sqrt((p[k].x - line.xa) * (p[k].x - line.xa) + (p[k].y - line.ya) * (p[k].y - line.ya));
        if (d > largest) {
          largest = d;
          index = k;
        }
      }
    } else {
      // The distance is the cross product over the length: the largest
      // cross product gives the largest distance without a division per
      // point. Earlier points whose own division rounds to that same
      // distance win, so those close to it are checked once more.
      double top = 0;
      size_t at = from;
      for (size_t k = from; k <= to; ++k) {
        const double c = std::fabs(p[k].x * line.dy - p[k].y * line.dx + line.offset);
        if (c > top) {
          top = c;
          at = k;
        }
      }
      largest = top / line.length;
      if (!(largest > 0)) return {from, 0.0};
      if (!(largest >= 1e-290) || !std::isfinite(largest)) return scan_dividing(line, from, to);
      const double near = top * (1 - 1e-12);
      for (size_t k = from; k < at; ++k) {
        const double c = std::fabs(p[k].x * line.dy - p[k].y * line.dx + line.offset);
        if (c >= near && c / line.length == largest) return {k, largest};
      }
      index = at;
    }
    return {index, largest};
  }

  std::pair<size_t, double> scan_dividing(const Line& line, size_t from, size_t to) const {
    Best best{from, 0};
    scan(line, from, to, best);
    return {best.index, best.distance};
  }

  void scan(const Line& line, size_t from, size_t to, Best& best) const {
    const size_t end = std::min(to + 1, p_.size());
    if (line.length < 1e-12) {
      for (size_t k = from; k < end; ++k) {
        const double d = line.distance(p_[k].x, p_[k].y);
        if (d > best.distance || (d == best.distance && d > 0 && k < best.index)) best = {k, d};
      }
      return;
    }
    // A point can reach the best distance only with a cross product near
    // the best one's; the others are passed over without the division.
    double cut = best.distance * line.length * (1 - 1e-12);
    for (size_t k = from; k < end; ++k) {
      const double c = std::fabs(p_[k].x * line.dy - p_[k].y * line.dx + line.offset);
      if (!(c >= cut)) continue;
      const double d = c / line.length;
      if (d > best.distance || (d == best.distance && d > 0 && k < best.index)) {
        best = {k, d};
        cut = best.distance * line.length * (1 - 1e-12);
      }
    }
  }

  const std::vector<Point>& p_;
  size_t leaves_ = 1;
  std::vector<Box> box_;
  mutable std::vector<std::pair<double, size_t>> heap_;  // kept from search to search
};

// The tolerance pass. Held points are kept from the start and the search
// begins from the segments between them; `held_out`, when given, gets the
// held flags of the kept points.
std::vector<Point> reduce(const std::vector<Point>& points, const FarthestSearch& search, double epsilon,
                          const std::vector<char>& held, std::vector<char>* held_out = nullptr) {
  const size_t n = points.size();
  if (n <= 2) {
    if (held_out != nullptr) held_out->assign(n, 0);
    return points;
  }
  std::vector<char> kept(n, 0);
  kept[0] = kept[n - 1] = 1;
  struct Span {
    size_t a, b;
    bool even;
  };
  std::vector<Span> stack;
  size_t count = 2;
  size_t anchor = 0;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (held.empty() || !held[i]) continue;
    kept[i] = 1;
    ++count;
    stack.push_back({anchor, i, false});
    anchor = i;
  }
  stack.push_back({anchor, n - 1, false});
  while (!stack.empty()) {
    const Span s = stack.back();
    stack.pop_back();
    if (s.b - s.a <= 1) continue;
    const auto [farthest, largest] = search.farthest(s.a, s.b, s.even);
    if (largest > epsilon) {
      kept[farthest] = 1;
      ++count;
      const bool even = std::min(farthest - s.a, s.b - farthest) * 8 >= s.b - s.a;
      stack.push_back({s.a, farthest, even});
      stack.push_back({farthest, s.b, even});
    }
  }
  std::vector<Point> out;
  out.reserve(count);
  if (held_out != nullptr) {
    held_out->clear();
    held_out->reserve(count);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!kept[i]) continue;
    out.push_back(points[i]);
    if (held_out != nullptr) held_out->push_back(!held.empty() && held[i] ? 1 : 0);
  }
  return out;
}

}  // namespace

std::vector<char> column_extremes(const std::vector<Point>& points, const PixelColumns& columns) {
  std::vector<char> held;
  const double span = columns.to - columns.from;
  if (columns.count <= 0 || !(span > 0) || points.empty()) return held;
  const auto count = static_cast<size_t>(columns.count);
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> high(count, kNone), low(count, kNone);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (std::isnan(p.y) || !(p.x >= columns.from && p.x <= columns.to)) continue;
    const auto c = std::min(count - 1, static_cast<size_t>((p.x - columns.from) / span * static_cast<double>(count)));
    if (high[c] == kNone || p.y > points[high[c]].y) high[c] = i;
    if (low[c] == kNone || p.y < points[low[c]].y) low[c] = i;
  }
  held.assign(points.size(), 0);
  for (size_t c = 0; c < count; ++c) {
    if (high[c] != kNone) held[high[c]] = 1;
    if (low[c] != kNone) held[low[c]] = 1;
  }
  return held;
}

std::vector<Point> simplify_points(const std::vector<double>& times, const std::vector<double>& values,
                                   const PixelColumns& columns) {
  const size_t n = std::min(times.size(), values.size());
  std::vector<Point> points(n);
  for (size_t i = 0; i < n; ++i) points[i] = {times[i], values[i]};
  return simplify_series(points, 0.5, columns);
}

std::vector<Point> simplify_series(const std::vector<Point>& points, double epsilon, const PixelColumns& columns) {
  const size_t n = points.size();
  if (n <= 2) return points;
  if (is_flat(points)) return {points.front(), points.back()};
  if (n <= kSimplifyTarget) return points;
  const std::vector<char> held = column_extremes(points, columns);
  // The ends and the held points always stay: the target grows to them
  // when a wide chart holds more than it.
  size_t anchors = 2;
  for (size_t i = 1; i + 1 < held.size(); ++i) anchors += held[i] ? 1 : 0;
  const size_t target = std::max(kSimplifyTarget, anchors);
  const FarthestSearch search(points);
  std::vector<char> r_held;
  std::vector<Point> r = reduce(points, search, epsilon, held, &r_held);
  if (r.size() >= target) {
    return r.size() > target ? visvalingam_whyatt(r, target, r_held) : r;
  }
  // Fewer than the target: look for a smaller tolerance that keeps more
  // detail while staying under it.
  double lo = 0, hi = epsilon;
  std::vector<Point> best = std::move(r);
  size_t previous = best.size();
  for (int round = 0; round < 9; ++round) {
    const double mid = (lo + hi) / 2;
    std::vector<Point> c = reduce(points, search, mid, held);
    if (c.size() == previous) break;
    previous = c.size();
    if (c.size() < target) {
      best = std::move(c);
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return best;
}

std::vector<Point> ramer_douglas_peucker(const std::vector<Point>& points, double epsilon,
                                         const std::vector<char>& held) {
  if (points.size() <= 2) return points;
  return reduce(points, FarthestSearch(points), epsilon, held.size() == points.size() ? held : std::vector<char>{});
}

// The points least important first go until `target` remain. A removal
// changes only its two neighbours, so the line is cut at some points into
// runs reduced one at a time, each within the caches; the whole line's
// order is the runs' orders merged by area, as long as no cut point
// would itself have gone. Held points are sure cuts. Without them the cut
// points are guesses (the last point to go from a window of the line),
// checked against the merged order, and two runs are joined where their
// cut point fails, down to a single run, which is the plain removal over
// the whole line.
std::vector<Point> visvalingam_whyatt(const std::vector<Point>& points, size_t target,
                                      const std::vector<char>& held_flags) {
  const size_t n = points.size();
  if (target >= n || n <= 2) return points;
  const std::vector<char> none;
  const std::vector<char>& held = held_flags.size() == n ? held_flags : none;
  const size_t removals = n - target;
  const auto last = static_cast<uint32_t>(n - 1);
  RemovalOrder order;
  std::vector<Run> runs;
  // Points that are held never go, so they are true cuts: the runs between
  // them are reduced each on its own and nothing needs checking.
  const bool cut_at_held = std::find(held.begin(), held.end(), 1) != held.end();
  if (cut_at_held) {
    uint32_t lo = 0;
    for (uint32_t i = 1; i <= last; ++i) {
      if (i != last && !held[i]) continue;
      runs.emplace_back();
      runs.back().lo = lo;
      runs.back().hi = i;
      order.run(points, held, runs.back());
      lo = i;
    }
  } else if (n > 4 * static_cast<size_t>(kRunLength)) {
    // Runs are cut from windows of fixed length, each starting at the end
    // of the last run. The window's last point to go parts what lies left
    // of it from the rest until it goes, so the window's removals left of
    // it are those of a run ending there; right of it, the last point to
    // go of what remains parts again, and so on. Cut points whose area
    // falls far below the first one's are poor guesses and end the cutting.
    Run window;
    std::vector<char> gone;
    std::vector<uint32_t> ends;
    uint32_t lo = 0;
    while (last - lo > kRunLength) {
      window.lo = lo;
      window.hi = lo + kRunLength;
      order.run(points, held, window);
      if (window.removals.empty()) {
        runs.push_back(std::move(window));
        window = Run{};
        lo += kRunLength;
        continue;
      }
      ends.clear();
      const double first_area = window.removals.back().area;
      for (size_t w = window.removals.size(); w-- > 0;) {
        const Removal& x = window.removals[w];
        if (!ends.empty() && x.index < ends.back()) continue;
        if (x.area < first_area / 4) break;
        ends.push_back(x.index);
      }
      // Each removal belongs to the run between the cut points around it;
      // the cut points themselves go after everything inside their runs.
      const size_t first_run = runs.size();
      uint32_t from = lo;
      for (uint32_t end : ends) {
        runs.emplace_back();
        runs.back().lo = from;
        runs.back().hi = end;
        from = end;
      }
      gone.assign(window.hi - lo + 1, 0);
      std::vector<uint32_t> left(ends.size()), right(ends.size());  // each run's ends' remaining neighbours
      for (size_t k = 0; k < ends.size(); ++k) {
        left[k] = runs[first_run + k].lo + 1;
        right[k] = runs[first_run + k].hi - 1;
      }
      for (const Removal& x : window.removals) {
        if (x.index >= ends.back()) continue;  // right of the last cut, or a cut point itself
        const auto k = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), x.index) - ends.begin());
        Run& r = runs[first_run + k];
        const auto ordinal = static_cast<uint32_t>(r.removals.size());
        r.removals.push_back(x);
        gone[x.index - lo] = 1;
        if (x.index == left[k]) {
          while (left[k] < r.hi && gone[left[k] - lo]) ++left[k];
          r.first_changes.push_back({x.area, left[k], ordinal});
        }
        if (x.index == right[k]) {
          while (right[k] > r.lo && gone[right[k] - lo]) --right[k];
          r.last_changes.push_back({x.area, right[k], ordinal});
        }
      }
      lo = ends.back();
    }
    runs.emplace_back();
    runs.back().lo = lo;
    runs.back().hi = last;
    order.run(points, held, runs.back());
  } else {
    runs.emplace_back();
    runs.back().hi = last;
    order.run(points, held, runs.back());
  }

  std::vector<double> areas;
  for (;;) {
    areas.clear();
    for (const Run& r : runs) {
      for (const Removal& x : r.removals) areas.push_back(x.area);
    }
    if (areas.size() < removals) {
      // The runs' removals do not reach the target: their cut points
      // would have to go too, unless there are none or they are held.
      if (runs.size() == 1 || cut_at_held) {
        for (Run& r : runs) r.taken = r.removals.size();
        break;
      }
      Run whole;
      whole.hi = last;
      order.run(points, held, whole);
      runs.assign(1, std::move(whole));
      continue;
    }
    std::nth_element(areas.begin(), areas.begin() + static_cast<std::ptrdiff_t>(removals - 1), areas.end());
    const double threshold = areas[removals - 1];
    // Each run's share of the merged order: its areas below the threshold,
    // and of those equal to it the first in input order, which is run by
    // run from the left and, within a run, in its own order (a run's
    // areas never fall).
    size_t quota = removals;
    for (const double a : areas) quota -= a < threshold ? 1 : 0;
    size_t last_equal = 0;  // one past the last run taking an equal area
    for (size_t k = 0; k < runs.size(); ++k) {
      Run& r = runs[k];
      const auto below = static_cast<size_t>(
          std::lower_bound(r.removals.begin(), r.removals.end(), threshold,
                           [](const Removal& x, double t) { return x.area < t; }) -
          r.removals.begin());
      size_t equal = 0;
      while (quota > 0 && below + equal < r.removals.size() && r.removals[below + equal].area == threshold) {
        ++equal;
        --quota;
      }
      r.taken = below + equal;
      if (equal > 0) last_equal = k + 1;
    }
    if (cut_at_held) break;
    // Join the runs on both sides of every cut point that fails.
    std::vector<char> fails(runs.size(), 0);
    bool changed = false;
    for (size_t k = 1; k < runs.size(); ++k) {
      fails[k] = holds(points, runs[k - 1], runs[k], threshold, last_equal > k) ? 0 : 1;
      changed = changed || fails[k];
    }
    if (!changed) break;
    std::vector<Run> joined;
    for (size_t k = 0; k < runs.size(); ++k) {
      if (fails[k]) {
        joined.back().hi = runs[k].hi;
        joined.back().removals.clear();  // run again below
      } else {
        joined.push_back(std::move(runs[k]));
      }
    }
    runs = std::move(joined);
    for (Run& r : runs) {
      if (r.removals.empty()) order.run(points, held, r);
    }
  }

  std::vector<char> removed(n, 0);
  for (const Run& r : runs) {
    for (size_t k = 0; k < r.taken; ++k) removed[r.removals[k].index] = 1;
  }
  std::vector<Point> out;
  out.reserve(n - std::min(n, removals));
  for (size_t k = 0; k < n; ++k) {
    if (!removed[k]) out.push_back(points[k]);
  }
  return out;
}

}  // namespace tessorim::chart
