// Line simplification: the size rules, the tolerance search and the
// least-important-first removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "chart/simplify.hpp"

namespace tessorim::chart {
namespace {

std::vector<Point> line_of(size_t n, double (*y)(size_t)) {
  std::vector<Point> points;
  for (size_t i = 0; i < n; ++i) points.push_back({static_cast<double>(i), y(i)});
  return points;
}

bool is_subsequence(const std::vector<Point>& part, const std::vector<Point>& whole) {
  size_t at = 0;
  for (const Point& p : part) {
    while (at < whole.size() && !(whole[at] == p)) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

TEST(SimplifySeries, SizeRules) {
  struct Case {
    const char* name;
    std::vector<Point> input;
    std::vector<Point> expected;
  };
  const auto flat = line_of(801, [](size_t) { return 5.0; });
  const auto wavy = line_of(800, [](size_t i) { return std::sin(static_cast<double>(i)) * 10; });
  const Case cases[] = {
      {"801 flat points give their ends", flat, {flat.front(), flat.back()}},
      {"800 points come back unchanged", wavy, wavy},
      {"two points", {{0, 1}, {5, 9}}, {{0, 1}, {5, 9}}},
      {"one point", {{3, 4}}, {{3, 4}}},
      {"no points", {}, {}},
      {"a NaN is not flat", {{0, 1}, {1, std::nan("")}, {2, 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = simplify_series(c.input, 0.5);
    if (std::string(c.name) == "a NaN is not flat") {
      EXPECT_EQ(out.size(), 3u);
    } else {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(RamerDouglasPeucker, CollinearAndCoincidentEnds) {
  const std::vector<Point> collinear{{0, 0}, {1, 1}, {2, 2}};
  EXPECT_EQ(ramer_douglas_peucker(collinear, 0.5), (std::vector<Point>{{0, 0}, {2, 2}}));
  EXPECT_EQ(ramer_douglas_peucker(collinear, 0), (std::vector<Point>{{0, 0}, {2, 2}}));  // 0 is not above 0
  // Ends at the same place: inner points are measured from the first end.
  const std::vector<Point> loop{{0, 0}, {1, 3}, {0, 0}};
  EXPECT_EQ(ramer_douglas_peucker(loop, 0.5).size(), 3u);
  EXPECT_EQ(ramer_douglas_peucker(loop, 4).size(), 2u);
}

// Isolated spikes on a flat baseline, 100 points apart: a spike higher
// than the tolerance keeps itself and its two feet.
std::vector<Point> spikes(const std::vector<std::pair<int, double>>& groups) {
  std::vector<double> heights;
  for (const auto& [count, height] : groups) heights.insert(heights.end(), count, height);
  std::vector<Point> points;
  size_t x = 0;
  for (double h : heights) {
    for (int i = 0; i < 50; ++i) points.push_back({static_cast<double>(x++), 0});
    points.push_back({static_cast<double>(x++), h});
    for (int i = 0; i < 49; ++i) points.push_back({static_cast<double>(x++), 0});
  }
  for (int i = 0; i < 50; ++i) points.push_back({static_cast<double>(x++), 0});
  return points;
}

TEST(SimplifySeries, ToleranceSearchKeepsTheLargestResultUnderTheTarget) {
  // 302 points at 0.5, 500 at 0.25, 902 at 0.125 (too many: lo moves up),
  // 701 at 0.1875 (best), 701 again at 0.15625: the size repeats, the
  // search stops and the 0.1875 result stands.
  const auto points = spikes({{100, 1.0}, {66, 0.4}, {67, 0.22}, {67, 0.14}});
  ASSERT_EQ(ramer_douglas_peucker(points, 0.5).size(), 302u);
  ASSERT_EQ(ramer_douglas_peucker(points, 0.25).size(), 500u);
  ASSERT_EQ(ramer_douglas_peucker(points, 0.125).size(), 902u);
  ASSERT_EQ(ramer_douglas_peucker(points, 0.1875).size(), 701u);
  ASSERT_EQ(ramer_douglas_peucker(points, 0.15625).size(), 701u);
  EXPECT_EQ(simplify_series(points, 0.5), ramer_douglas_peucker(points, 0.1875));
}

TEST(SimplifySeries, FirstReductionAtTheTargetIsReturnedAsItIs) {
  const auto points = spikes({{266, 1.0}, {100, 0.3}});  // 2 + 3 * 266 = 800 at 0.5
  const auto first = ramer_douglas_peucker(points, 0.5);
  ASSERT_EQ(first.size(), 800u);
  EXPECT_EQ(simplify_series(points, 0.5), first);
}

TEST(SimplifySeries, ZigzagKeepsExactlyTheTargetAndStillZigzags) {
  const auto zigzag = line_of(1000, [](size_t i) { return static_cast<double>(i % 2); });
  ASSERT_EQ(ramer_douglas_peucker(zigzag, 0.5).size(), 1000u);
  const auto out = simplify_series(zigzag, 0.5);
  ASSERT_EQ(out.size(), 800u);
  EXPECT_TRUE(is_subsequence(out, zigzag));
  EXPECT_EQ(out.front(), zigzag.front());
  EXPECT_EQ(out.back(), zigzag.back());
  // Equal areas go first in input order: the head of the line thins out,
  // and what is left zigzags as the input did.
  std::vector<Point> expected{zigzag.front()};
  expected.insert(expected.end(), zigzag.begin() + 201, zigzag.end());
  EXPECT_EQ(out, expected);
}

TEST(SimplifySeries, QuantisedStepsKeepEveryCorner) {
  const auto steps = line_of(1000, [](size_t i) { return static_cast<double>((i / 50) % 2); });
  const auto out = simplify_series(steps, 0.5);
  EXPECT_LT(out.size(), 800u);
  EXPECT_TRUE(is_subsequence(out, steps));
  for (size_t i = 1; i + 1 < steps.size(); ++i) {
    const bool corner = steps[i].y != steps[i - 1].y || steps[i].y != steps[i + 1].y;
    if (!corner) continue;
    EXPECT_TRUE(std::find(out.begin(), out.end(), steps[i]) != out.end()) << "corner at " << i;
  }
}

// The farthest-point rule written as plainly as it reads: a scan per split.
std::vector<Point> plain_reduction(const std::vector<Point>& p, double epsilon) {
  if (p.size() <= 2) return p;
  std::vector<char> kept(p.size(), 0);
  kept.front() = kept.back() = 1;
  std::vector<std::pair<size_t, size_t>> stack{{0, p.size() - 1}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    if (b - a <= 1) continue;
    const double dx = p[b].x - p[a].x, dy = p[b].y - p[a].y, l = std::sqrt(dx * dx + dy * dy);
    size_t far = a + 1;
    double largest = 0;
    for (size_t k = a + 1; k < b; ++k) {
      const double d = l < 1e-12 ? std::hypot(p[k].x - p[a].x, p[k].y - p[a].y)
                                 : std::fabs(p[k].x * dy - p[k].y * dx + p[a].y * p[b].x - p[a].x * p[b].y) / l;
      if (d > largest) {
        largest = d;
        far = k;
      }
    }
    if (largest > epsilon) {
      kept[far] = 1;
      stack.push_back({a, far});
      stack.push_back({far, b});
    }
  }
  std::vector<Point> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (kept[i]) out.push_back(p[i]);
  }
  return out;
}

TEST(RamerDouglasPeucker, LongLinesKeepWhatAScanPerSplitKeeps) {
  // Quantised, periodic, noisy and gappy lines, long enough that the
  // search skips whole blocks of points.
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  std::vector<std::vector<Point>> lines(5);
  for (size_t i = 0; i < 20000; ++i) {
    const double x = 60.0 * static_cast<double>(i);
    lines[0].push_back({x, static_cast<double>(next() % 2)});
    lines[1].push_back({x, static_cast<double>(i % 17)});
    lines[2].push_back({x, 20 + 15 * std::sin(static_cast<double>(i) / 97.0) + (next() % 1000) / 100.0});
    lines[3].push_back({x, i % 500 < 3 ? 4.0 : 0.0});
    lines[4].push_back({x, i == 7000 ? std::nan("") : static_cast<double>(next() % 5)});
  }
  for (size_t l = 0; l < lines.size(); ++l) {
    for (double epsilon : {0.5, 0.1, 2.0}) {
      EXPECT_EQ(ramer_douglas_peucker(lines[l], epsilon), plain_reduction(lines[l], epsilon))
          << "line " << l << " epsilon " << epsilon;
    }
  }
}

TEST(VisvalingamWhyatt, RemovesTheLeastImportantUntilTheTargetRemains) {
  const auto zigzag = line_of(10, [](size_t i) { return static_cast<double>(i % 2); });
  // All inner areas start at 1 and the first in input order goes; once 1
  // and 2 are gone the triangle of 3 grows to 2, so 4 goes before it.
  EXPECT_EQ(visvalingam_whyatt(zigzag, 5), (std::vector<Point>{{0, 0}, {5, 1}, {7, 1}, {8, 0}, {9, 1}}));
  EXPECT_EQ(visvalingam_whyatt(zigzag, 10), zigzag);
  EXPECT_EQ(visvalingam_whyatt(zigzag, 20), zigzag);
  // The ends are never removed.
  EXPECT_EQ(visvalingam_whyatt(zigzag, 0), (std::vector<Point>{{0, 0}, {9, 1}}));
  // A recomputed area never falls below the removed point's: without that
  // rule (2, 0) would outlast (4, 0) here.
  const std::vector<Point> raised{{0, 4}, {1, 0}, {2, 0}, {3, 4}, {4, 0}, {5, 1}, {6, 1}};
  EXPECT_EQ(visvalingam_whyatt(raised, 3), (std::vector<Point>{{0, 4}, {4, 0}, {6, 1}}));
  // A small bump goes before a large one.
  const std::vector<Point> bumps{{0, 0}, {1, 0.1}, {2, 0}, {3, 5}, {4, 0}};
  EXPECT_EQ(visvalingam_whyatt(bumps, 4), (std::vector<Point>{{0, 0}, {2, 0}, {3, 5}, {4, 0}}));
}

TEST(VisvalingamWhyatt, NaNAreasAreNeverTheSmallest) {
  const std::vector<Point> points{{0, 0}, {1, std::nan("")}, {2, 0}, {3, 1}, {4, 0}, {5, 0}};
  const auto out = visvalingam_whyatt(points, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::isnan(out[1].y));
}

// Least important first written as plainly as it reads: one ordered set
// of (area, input position), the smallest taken each time; held points
// never enter it.
std::vector<Point> plain_removal(const std::vector<Point>& p, size_t target, const std::vector<char>& held = {}) {
  const size_t n = p.size();
  if (target >= n || n <= 2) return p;
  const auto area_of = [&p](size_t a, size_t b, size_t c) {
    return std::fabs(p[a].x * (p[b].y - p[c].y) + p[b].x * (p[c].y - p[a].y) + p[c].x * (p[a].y - p[b].y)) / 2.0;
  };
  std::vector<size_t> prev(n), next(n);
  std::vector<double> area(n, 0);
  std::vector<char> queued(n, 0), removed(n, 0);
  std::set<std::pair<double, size_t>> queue;
  for (size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? 0 : i - 1;
    next[i] = i + 1;
  }
  const auto is_held = [&held](size_t i) { return !held.empty() && held[i]; };
  for (size_t i = 1; i + 1 < n; ++i) {
    area[i] = area_of(i - 1, i, i + 1);
    if (std::isnan(area[i]) || is_held(i)) continue;
    queue.insert({area[i], i});
    queued[i] = 1;
  }
  size_t remaining = n;
  while (remaining > target && !queue.empty()) {
    const auto [smallest, i] = *queue.begin();
    if (smallest == std::numeric_limits<double>::infinity()) break;
    queue.erase(queue.begin());
    removed[i] = 1;
    --remaining;
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
    for (size_t j : {prev[i], next[i]}) {
      if (j == 0 || j == n - 1 || is_held(j)) continue;
      if (queued[j]) queue.erase({area[j], j});
      const double t = area_of(prev[j], j, next[j]);
      area[j] = std::isnan(t) ? smallest : std::max(t, smallest);
      queue.insert({area[j], j});
      queued[j] = 1;
    }
  }
  std::vector<Point> out;
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) out.push_back(p[i]);
  }
  return out;
}

TEST(VisvalingamWhyatt, LongLinesKeepWhatThePlainRemovalKeeps) {
  // Long enough to be cut into runs; whole-number values give many equal
  // areas (the tie rule across runs), NaN points wait outside the order,
  // targets below the inner points leave nothing but the ends, and quiet
  // stretches between busy ones give cut points that do not hold.
  uint32_t seed = 4321;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  struct Case {
    const char* name;
    size_t target;
    std::vector<Point> line;
    int64_t columns = 0;  // whose extremes are held
  };
  std::vector<Case> cases{{"noise", 800, {}},          {"daily rhythm", 800, {}}, {"small counts", 800, {}},
                          {"walk", 800, {}},           {"NaN gaps", 800, {}},     {"few kept", 7, {}},
                          {"many kept", 20000, {}},    {"only the ends", 0, {}},  {"repeated times", 800, {}},
                          {"steps", 800, {}},          {"quiet and busy stretches", 800, {}},
                          {"quiet and busy, fewer kept", 684, {}},
                          {"noise, a chart's columns held", 800, {}, 345},
                          {"walk, more held than kept", 100, {}, 345},
                          {"NaN gaps, columns held", 800, {}, 200}};
  double walk = 0;
  for (size_t i = 0; i < 40000; ++i) {
    const double x = 60.0 * static_cast<double>(i);
    const double noise = (next() % 1000) / 100.0;
    walk += static_cast<double>(next() % 3) - 1;
    cases[0].line.push_back({x, noise});
    cases[1].line.push_back({x, 25 + 20 * std::sin(static_cast<double>(i) / 229.0) + noise});
    cases[2].line.push_back({x, static_cast<double>(next() % 4)});
    cases[3].line.push_back({x, walk});
    cases[4].line.push_back({x, next() % 97 == 0 ? std::nan("") : static_cast<double>(next() % 7)});
    cases[5].line.push_back({x, static_cast<double>(next() % 10)});
    cases[6].line.push_back({x, static_cast<double>(next() % 10)});
    cases[7].line.push_back({x, noise});
    cases[8].line.push_back({static_cast<double>(i / 3), static_cast<double>(next() % 3)});
    cases[9].line.push_back({x, static_cast<double>((i / 700) % 3) + (i % 2000 == 0 ? 5 : 0)});
    // Pieces of the quiet stretches look important to their neighbours
    // only, so cuts guessed there must be found out and undone.
    for (size_t c = 10; c < 12; ++c) {
      cases[c].line.push_back({x, ((i / 5000) % 2 ? 5.0 : 0.02) * static_cast<double>(next() % 4)});
    }
    cases[12].line.push_back({x, noise + (i % 9973 == 0 ? 90 : 0)});
    cases[13].line.push_back({x, walk});
    cases[14].line.push_back(cases[4].line.back());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> held =
        column_extremes(c.line, {c.line.front().x, c.line.back().x, c.columns});
    const size_t held_count = static_cast<size_t>(std::count(held.begin(), held.end(), 1));
    const auto out = visvalingam_whyatt(c.line, c.target, held);
    EXPECT_LE(out.size(), std::max<size_t>(c.target, 2 + held_count));
    // Compared bit for bit: the kept NaN points are the same points.
    const auto expected = plain_removal(c.line, c.target, held);
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(Point)), 0);
  }
}

TEST(ColumnExtremes, FirstHighestAndLowestOfEachColumn) {
  const double nan = std::nan("");
  const std::vector<Point> line{{-1, 9}, {0, 1}, {1, 3}, {2, 3}, {3, 0}, {4, nan}, {5, 2}, {6, 2}, {7, -9}};
  // Two columns over [0, 6]: x 0 to 3 and 3 to 6 (the end in the last).
  EXPECT_EQ(column_extremes(line, {0, 6, 2}), (std::vector<char>{0, 1, 1, 0, 1, 0, 1, 0, 0}));
  // A column of one point holds it once; no columns, no span: nothing.
  EXPECT_EQ(column_extremes({{0, 5}}, {0, 1, 1}), (std::vector<char>{1}));
  EXPECT_TRUE(column_extremes(line, {0, 6, 0}).empty());
  EXPECT_TRUE(column_extremes(line, {6, 6, 3}).empty());
}

// Whatever the two passes drop, each pixel column keeps its highest and
// lowest point: narrow spikes up and down in noise, on a chart narrow
// enough that the held points fit the target and on one so wide that they
// outnumber it.
TEST(SimplifySeries, EachColumnKeepsItsHighestAndLowestPoint) {
  uint32_t seed = 99;
  std::vector<Point> line;
  for (size_t i = 0; i < 100000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    double y = 5.0 * static_cast<double>(seed >> 8) / 16777216.0;
    if (i % 7919 == 11) y = 90;
    if (i % 6007 == 13) y = -40;
    line.push_back({60.0 * static_cast<double>(i), y});
  }
  for (const int64_t columns : {345, 1795}) {
    SCOPED_TRACE(columns);
    const PixelColumns cols{line.front().x, line.back().x, columns};
    const std::vector<char> held = column_extremes(line, cols);
    const auto out = simplify_series(line, 0.5, cols);
    EXPECT_TRUE(is_subsequence(out, line));
    size_t held_count = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (!held[i]) continue;
      ++held_count;
      const auto at = std::lower_bound(out.begin(), out.end(), line[i].x,
                                       [](const Point& p, double x) { return p.x < x; });
      EXPECT_TRUE(at != out.end() && *at == line[i]) << "point " << i << " went";
    }
    EXPECT_LE(out.size(), std::max<size_t>(800, held_count + 2));
    EXPECT_GE(out.size(), std::min<size_t>(800, held_count));
  }
  // Without columns nothing is held and the target is the plain 800.
  EXPECT_EQ(simplify_series(line, 0.5).size(), 800u);
}

TEST(SimplifyPoints, PairsUpToTheShorterList) {
  const std::vector<double> times{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<double> values{0, 3, 0, 3, 0, 3, 0, 3};
  const auto out = simplify_points(times, values);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out.back(), (Point{7, 3}));
}

}  // namespace
}  // namespace tessorim::chart
