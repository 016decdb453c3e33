// The time grid, the series builders, units, palettes and the pixel budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "chart/chart_dimensions.hpp"
#include "chart/chart_series.hpp"
#include "chart/palettes.hpp"

namespace tessorim::chart {
namespace {

// Checks how history rows become chart data, against expected values worked out by hand. Many of
// the tests build rows with this helper, set just the columns that matter, pass them to a builder
// with a range and a step, and compare whole vectors. The range start is rounded down to a
// multiple of the step, `to` is exclusive, and a row is drawn where its bucket equals a grid
// start. Further tests cover the compact row storage through reversal and clearing, then panel
// choice, units, CPU scaling, colours and size limits. The tests share no state, so they can run
// in any order.
HistoryRow row_at(int64_t bucket) {
  HistoryRow r;
  r.time_bucket = bucket;
  r.time_end = bucket + 60;
  return r;
}

TEST(TimeGrid, PointsAndTimesFollowTheAlignedStart) {
  struct Case {
    int64_t from, to, step;
    size_t points;
    double first, last;
  };
  // Times are bucket midpoints. From 1000 with step 60 the start rounds down to 960, so buckets
  // run 960, 1020 up to 4560: 61 points, the first at 990 and the last at 4590. The last case
  // would need 2^40 buckets and stops at a million, which puts its final midpoint at 999999.5.
  const Case cases[] = {
      {0, 3600, 60, 60, 30, 3570},
      {1000, 4600, 60, 61, 990, 4590},
      {1000, 4600, 0, 61, 990, 4590},    // step 0 means 60
      {1000, 4600, -5, 61, 990, 4590},   // so does a negative one
      {3600, 3600, 60, 0, 0, 0},         // a bucket at `to` is not drawn
      {1000, 900, 60, 0, 0, 0},          // `to` before the aligned start
      {0, int64_t{1} << 40, 1, 1000000, 0.5, 999999.5},  // capped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " step " + std::to_string(c.step));
    const UsageSeries s = build_usage_series({}, PanelKind::CPU, c.from, c.to, c.step);
    ASSERT_EQ(s.times.size(), c.points);
    EXPECT_EQ(s.average.size(), c.points);
    EXPECT_EQ(s.limit.size(), c.points);
    // The fault builders must give the same number of points as the usage builder, since their
    // values are matched to times by position alone.
    EXPECT_EQ(build_fault_series({}, PanelKind::IO, c.from, c.to, c.step).size(), c.points);
    const FaultsPanelSeries f = build_faults_panel_series({}, c.from, c.to, c.step);
    EXPECT_EQ(f.times.size(), c.points);
    // The seven fault series are there even when the grid has no points.
    ASSERT_EQ(f.faults.size(), 7u);
    // An empty grid is a valid result, but front() and back() on an empty vector are undefined, so
    // the time checks are left out for it.
    if (c.points == 0) continue;
    EXPECT_DOUBLE_EQ(s.times.front(), c.first);
    EXPECT_DOUBLE_EQ(s.times.back(), c.last);
  }
}

TEST(UsageSeries, GapsShowZeroUnderTheLastPositiveLimit) {
  // Rows at buckets 0, 2 (limit 0) and 4 of six; bucket 5 is a gap.
  std::vector<HistoryRow> rows{row_at(0), row_at(120), row_at(240)};
  rows[0].aCPU = 7;
  rows[0].lCPU = 100;
  rows[1].aCPU = 3;
  rows[1].lCPU = 0;
  rows[2].aCPU = 5;
  rows[2].lCPU = 80;
  const UsageSeries s = build_usage_series(rows, PanelKind::CPU, 0, 360, 60);
  EXPECT_EQ(s.average, (std::vector<double>{7, 0, 3, 0, 5, 0}));
  // The row at 120 shows its own limit of 0, yet that 0 is not carried on: the gap at 180 goes
  // back to 100, the last positive limit. The gap at 300 takes 80 from the row at 240. A gap at 60
  // likewise repeats the 100 before it.
  EXPECT_EQ(s.limit, (std::vector<double>{100, 100, 0, 100, 80, 80}));
}

TEST(UsageSeries, CarriedLimitStartsFromTheFirstRowEvenOffTheGrid) {
  std::vector<HistoryRow> rows{row_at(-600), row_at(120)};  // the first lies before the range
  rows[0].lCPU = 50;
  rows[1].aCPU = 1;
  rows[1].lCPU = 60;
  const UsageSeries s = build_usage_series(rows, PanelKind::CPU, 0, 240, 60);
  // The row at -600 draws no point, but its limit of 50 fills buckets 0 and 60. The row at 120
  // then brings 60, which also fills the gap at 180.
  EXPECT_EQ(s.limit, (std::vector<double>{50, 50, 60, 60}));
  // With no rows there is no limit to carry, so the line stays at 0 over the full length of the
  // grid.
  EXPECT_EQ(build_usage_series({}, PanelKind::CPU, 0, 240, 60).limit, (std::vector<double>{0, 0, 0, 0}));
}

TEST(UsageSeries, LaterRowOfABucketWinsAndOffGridRowsAreIgnored) {
  std::vector<HistoryRow> rows{row_at(60), row_at(60), row_at(90)};
  rows[0].aIO = 1;
  rows[0].IOf = 4;
  rows[1].aIO = 2;
  rows[1].IOf = 6;
  rows[2].aIO = 99;  // not a bucket start of the grid
  rows[2].IOf = 99;
  // The grid starts are 0, 60 and 120. The two rows at 60 are neither added nor averaged: the
  // second one's 2 replaces the 1. The row at 90 is not rounded into a neighbouring bucket, so 99
  // must appear nowhere.
  const UsageSeries s = build_usage_series(rows, PanelKind::IO, 0, 180, 60);
  EXPECT_EQ(s.average, (std::vector<double>{0, 2, 0}));
  EXPECT_EQ(build_fault_series(rows, PanelKind::IO, 0, 180, 60), (std::vector<double>{0, 6, 0}));
  const FaultsPanelSeries f = build_faults_panel_series(rows, 0, 180, 60);
  EXPECT_EQ(f.faults[5], (std::vector<double>{0, 6, 0}));  // IO is the sixth series
  // The faults were put in the IO column alone, so another series must stay at zero.
  EXPECT_EQ(f.faults[0], (std::vector<double>{0, 0, 0}));
}

TEST(UsageSeries, BothMemoryPanelsAreInBytes) {
  HistoryRow r = row_at(0);
  r.aVMem = 2;
  r.lVMem = 3;
  r.aPMem = 5;
  r.lPMem = 7;
  r.aEP = 2;
  const auto vmem = build_usage_series({r}, PanelKind::VMem, 0, 60, 60);
  const auto pmem = build_usage_series({r}, PanelKind::PMem, 0, 60, 60);
  // Averages and limits of the memory kinds are multiplied by 4096, so an aVMem of 2 is drawn as
  // 8192.
  EXPECT_EQ(vmem.average[0], 2 * 4096.0);
  EXPECT_EQ(vmem.limit[0], 3 * 4096.0);
  EXPECT_EQ(pmem.average[0], 5 * 4096.0);
  EXPECT_EQ(pmem.limit[0], 7 * 4096.0);
  // Kinds other than memory keep the stored number: the 2 stays 2.
  EXPECT_EQ(build_usage_series({r}, PanelKind::EP, 0, 60, 60).average[0], 2);
  // Faults has no usage average of its own, and asking for one gives zeros instead of failing.
  EXPECT_EQ(build_usage_series({r}, PanelKind::Faults, 0, 60, 60).average[0], 0);
}

TEST(UsageSeries, SharedIndexGivesTheSameSeries) {
  std::vector<HistoryRow> rows;
  // Rows sit in each third bucket, leaving two gaps after each one, so the carried limit is
  // compared along with the values read straight from rows.
  for (int i = 0; i < 50; i += 3) {
    rows.push_back(row_at(i * 60));
    rows.back().aNproc = i;
    rows.back().lNproc = 100 - i;
    rows.back().NprocF = i % 2;
  }
  // The start of 30 is off the grid on purpose: the index must round it down to 0 just as the
  // builder without an index does, or the two series would be shifted against each other.
  const RowIndex index = build_row_index(rows, 30, 3000, 60);
  const UsageSeries a = build_usage_series(rows, index, PanelKind::Nproc);
  const UsageSeries b = build_usage_series(rows, PanelKind::Nproc, 30, 3000, 60);
  EXPECT_EQ(a.times, b.times);
  EXPECT_EQ(a.average, b.average);
  EXPECT_EQ(a.limit, b.limit);
  EXPECT_EQ(build_fault_series(rows, index, PanelKind::Nproc), build_fault_series(rows, PanelKind::Nproc, 30, 3000, 60));
}

// The compact rows keep each column a panel draws: with every value of a
// history row distinct, each kind's series reads its own average, limit
// and fault count (the memory kinds in bytes), and no other.
TEST(ChartRows, EachKindReadsItsOwnColumns) {
  HistoryRow r = row_at(0);
  double next = 1;
  // The values run from 1 to 29 in this order, so a swapped column shows up as a wrong number. CPU
  // must give 1, 3 and 4 and never the 2 of mCPU. VMem gives 9 * 4096 and 11 * 4096, while its
  // fault count stays a plain 12.
  for (double* v : {&r.aCPU, &r.mCPU, &r.lCPU, &r.CPUf, &r.aEP, &r.mEP, &r.lEP, &r.EPf, &r.aVMem, &r.mVMem,
                    &r.lVMem, &r.VMemF, &r.aPMem, &r.mPMem, &r.lPMem, &r.PMemF, &r.aNproc, &r.mNproc, &r.lNproc,
                    &r.NprocF, &r.aIO, &r.mIO, &r.lIO, &r.IOf, &r.aIOPS, &r.mIOPS, &r.lIOPS, &r.IOPSf, &r.anyF})
    *v = next++;
  struct Case {
    PanelKind kind;
    double average, limit, fault;
  };
  const Case cases[] = {
      {PanelKind::CPU, r.aCPU, r.lCPU, r.CPUf},
      {PanelKind::EP, r.aEP, r.lEP, r.EPf},
      {PanelKind::VMem, r.aVMem * 4096, r.lVMem * 4096, r.VMemF},
      {PanelKind::PMem, r.aPMem * 4096, r.lPMem * 4096, r.PMemF},
      {PanelKind::Nproc, r.aNproc, r.lNproc, r.NprocF},
      {PanelKind::IO, r.aIO, r.lIO, r.IOf},
      {PanelKind::IOPS, r.aIOPS, r.lIOPS, r.IOPSf},
  };
  const ChartRows rows{r};
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.time_bucket(0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(panel_title(c.kind));
    const UsageSeries s = build_usage_series(rows, c.kind, 0, 60, 60);
    EXPECT_EQ(s.average, (std::vector<double>{c.average}));
    EXPECT_EQ(s.limit, (std::vector<double>{c.limit}));
    EXPECT_EQ(build_fault_series(rows, c.kind, 0, 60, 60), (std::vector<double>{c.fault}));
  }
}

// A column reads back every value exactly as put, in each of its forms,
// before and after it is turned round: a limit that rarely changes, fault
// counts now and then, a value changing every row, a column that repeats
// for long and then changes every row (it leaves runs part way), the
// values a run must not merge and thousandths cannot hold (0 and -0, NaN),
// thousandths throughout, and thousandths until a value too large for
// them.
TEST(ValueColumn, ReadsBackEveryValueInBothFormsAndReversed) {
  // The changes at 2500 and 3000 fall well inside the 5000 values, so a column has a long uniform
  // stretch behind it when the pattern breaks. Kinds 2 and 5 look alike but are computed
  // differently: 0.001 * i and i / 1000.0 can round to different last bits, and both must come
  // back exactly. Kind 6 starts with -0.0, runs down to -2.999 and then jumps above 5e9.
  const auto pattern = [](int kind, size_t i) -> double {
    switch (kind) {
      case 0: return i < 3000 ? 100 : 80;
      case 1: return i % 97 == 0 ? static_cast<double>(i % 5) : 0;
      case 2: return 0.001 * static_cast<double>(i);
      case 3: return i < 2500 ? 7 : static_cast<double>(i);
      case 4: return i % 3 == 0 ? -0.0 : (i % 3 == 1 ? 0.0 : std::numeric_limits<double>::quiet_NaN());
      case 5: return static_cast<double>(i) / 1000.0;
      default: return i < 3000 ? -static_cast<double>(i) / 1000.0 : 5e9 + static_cast<double>(i);
    }
  };
  // Comparing with == would not do here: NaN differs from itself, and 0.0 equals -0.0 although
  // their sign bits differ.
  const auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  for (int kind = 0; kind < 7; ++kind) {
    SCOPED_TRACE("pattern " + std::to_string(kind));
    const size_t n = 5000;
    std::vector<double> want;
    ValueColumn column;
    column.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      want.push_back(pattern(kind, i));
      column.push(want.back());
    }
    // The first turn reads the column as pushed, the second reads it reversed. The reversal ending
    // the second turn restores the original order before the clear.
    for (int turn = 0; turn < 2; ++turn) {
      size_t wrong = 0;
      // Mismatches are counted, so a broken form gives one failure with a total instead of
      // thousands of messages.
      for (size_t i = 0; i < n; ++i) wrong += bits(column.at(i)) != bits(want[i]);
      EXPECT_EQ(wrong, 0u) << "turn " << turn;
      EXPECT_EQ(column.any_positive(), std::any_of(want.begin(), want.end(), [](double v) { return v > 0; }));
      column.reverse();
      std::reverse(want.begin(), want.end());
    }
    // The column is used again after clearing. A positive flag left over from the old values would
    // show at once, because the only value pushed afterwards is negative.
    column.clear();
    EXPECT_FALSE(column.any_positive());
    column.push(-1);
    EXPECT_EQ(column.at(0), -1);
  }
}

// The title's domain name is that of the first row naming one, also after
// the rows are turned round (a newest-first read) and never after a clear.
TEST(ChartRows, DomainNameIsTheFirstNamedRowsInTheRowsOrder) {
  const auto named = [](int64_t bucket, std::optional<std::string> name) {
    HistoryRow r = row_at(bucket);
    r.domain_name = std::move(name);
    return r;
  };
  ChartRows rows;
  EXPECT_EQ(rows.domain_name(), std::nullopt);
  rows.add(named(0, std::nullopt));
  rows.add(named(60, "a.example"));
  rows.add(named(120, "b.example"));
  rows.add(named(180, "c.example"));
  rows.add(named(240, std::nullopt));
  EXPECT_EQ(rows.domain_name(), "a.example");
  // Reversed, the unnamed row at 240 comes first and is passed over, so the name comes from the
  // row at 180. The second reversal must bring back a.example, so the first name may not be lost
  // on the way.
  rows.reverse();
  EXPECT_EQ(rows.time_bucket(0), 240);
  EXPECT_EQ(rows.domain_name(), "c.example");
  rows.reverse();
  EXPECT_EQ(rows.domain_name(), "a.example");
  rows.clear();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.domain_name(), std::nullopt);
  // An unnamed row after the clear must not bring an old name back.
  rows.add(named(0, std::nullopt));
  EXPECT_EQ(rows.domain_name(), std::nullopt);
}

TEST(DbOverlaySeries, MeansPerBucketScaledForIoAndCappedAtTheAverage) {
  // Bucket 0 holds the rows at 0 and 30, bucket 60 one row, and bucket 120 the row at 170. Their
  // CPU means are (4 + 8) / 2 = 6, 10 and 3. For IO the fourth and fifth values are added: (1 + 2
  // + 0 + 1) / 2 = 2, then multiplied by 1048576.
  std::vector<VexHistoryRow> vex{{0, 1, 4, 1, 2, 0, 0, 0, 0},   {30, 1, 8, 0, 1, 0, 0, 0, 0},
                                 {60, 1, 10, 0, 0, 0, 0, 0, 0}, {170, 1, 3, 0, 0, 0, 0, 0, 0},
                                 {180, 1, 50, 0, 0, 0, 0, 0, 0}};  // at `to`: outside
  // Capping takes the smaller value at each position: 6 becomes 5, 10 stays under 20, and 3
  // becomes 0. An average of 0 is a real cap, not a missing one.
  const std::vector<double> average{5, 20, 0};
  EXPECT_EQ(build_db_overlay_series(vex, PanelKind::CPU, 0, 180, 60, average, false),
            (std::vector<double>{6, 10, 3}));
  EXPECT_EQ(build_db_overlay_series(vex, PanelKind::CPU, 0, 180, 60, average, true),
            (std::vector<double>{5, 10, 0}));
  EXPECT_EQ(build_db_overlay_series(vex, PanelKind::IO, 0, 180, 60, average, false),
            (std::vector<double>{2 * 1048576.0, 0, 0}));
  // The overlay has no data for EP, so it gives zeros of the grid's length.
  EXPECT_EQ(build_db_overlay_series(vex, PanelKind::EP, 0, 180, 60, average, false),
            (std::vector<double>{0, 0, 0}));
  // Averages shorter than the grid leave the later values uncapped.
  EXPECT_EQ(build_db_overlay_series(vex, PanelKind::CPU, 0, 180, 60, {1}, true), (std::vector<double>{1, 10, 3}));
}

TEST(SelectPanelKinds, UsagePanelsWithAPositiveLimitBetweenCpuAndFaults) {
  using K = PanelKind;
  EXPECT_EQ(select_panel_kinds({}, false), (std::vector<K>{K::CPU, K::Faults}));
  HistoryRow r = row_at(0);
  r.lVMem = 1;
  EXPECT_EQ(select_panel_kinds({r}, false), (std::vector<K>{K::CPU, K::VMem, K::Faults}));
  HistoryRow s = row_at(60);
  s.lNproc = 5;
  s.lIO = 2;
  // One row with a positive limit is enough, and different rows can each bring in a panel. The
  // order is fixed: IO comes before Nproc although lNproc was set first.
  EXPECT_EQ(select_panel_kinds({r, s}, false), (std::vector<K>{K::CPU, K::VMem, K::IO, K::Nproc, K::Faults}));
  // The flag shows the full set of eight panels even without rows.
  EXPECT_EQ(select_panel_kinds({}, true).size(), 8u);
}

TEST(PanelTitles, UnitsFollowTheLargestAverageOrLimit) {
  struct Case {
    PanelKind kind;
    double largest;
    const char* suffix;
    double divisor;
  };
  const double gib = 1073741824.0;
  // Memory and IO step up by 1024, IOPS and Nproc by 1000. A unit starts exactly at its threshold:
  // 1 GiB reads as GB, one less as MB. CPU and Faults are never scaled, even at 5e12.
  const Case cases[] = {
      {PanelKind::VMem, gib, "GB", gib},
      {PanelKind::PMem, gib - 1, "MB", 1048576},
      {PanelKind::PMem, 1023, "B", 1},
      {PanelKind::VMem, 1099511627776.0, "TB", 1099511627776.0},
      {PanelKind::IO, 1024, "KB/s", 1024},
      {PanelKind::IO, 10, "B/s", 1},
      {PanelKind::IOPS, 999, "/s", 1},
      {PanelKind::IOPS, 1000, "K/s", 1000},
      {PanelKind::EP, 999, "", 1},
      {PanelKind::Nproc, 2e9, "G", 1e9},
      {PanelKind::CPU, 5e12, "%", 1},
      {PanelKind::Faults, 5e12, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(panel_title(c.kind) + " " + std::to_string(c.largest));
    // The largest value may sit in either list; NaN is skipped.
    const PanelTitle t = panel_titles(c.kind, {std::nan(""), 0}, {c.largest, 1});
    EXPECT_EQ(t.unit.suffix, c.suffix);
    EXPECT_EQ(t.unit.divisor, c.divisor);
    EXPECT_EQ(panel_titles(c.kind, {c.largest}, {}).unit.suffix, c.suffix);
  }
  EXPECT_EQ(panel_titles(PanelKind::IO, {}, {}).title, "Input/Output Usage");
}

TEST(NormalizeUserCpu, LargestLimitBecomesOneHundredPercent) {
  std::vector<double> average{1, 2}, limit{2, 4}, db{4, 0};
  // The largest limit, 4, is returned and gives a factor of 100 / 4 = 25, applied in place to the
  // three lists: an average of 1 becomes 25 and a limit of 2 becomes 50.
  EXPECT_EQ(normalize_user_cpu(average, limit, &db), 4);
  EXPECT_EQ(average, (std::vector<double>{25, 50}));
  EXPECT_EQ(limit, (std::vector<double>{50, 100}));
  EXPECT_EQ(db, (std::vector<double>{100, 0}));
  std::vector<double> idle_average{3}, idle_limit{0};
  // With no positive limit there is nothing to divide by, so 0 is returned and the lists are not
  // scaled. The overlay pointer may be null.
  EXPECT_EQ(normalize_user_cpu(idle_average, idle_limit, nullptr), 0);
  EXPECT_EQ(idle_average, (std::vector<double>{3}));  // left as built
}

TEST(Palettes, ColoursOfTheUsageAndFaultsPanels) {
  const auto usage = series_styles(PanelKind::PMem);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].name, "Average");
  EXPECT_EQ(colour_hex_lower(usage[0].colour), "#008000");
  EXPECT_EQ(colour_hex_upper(usage[1].colour), "#FF0000");
  const auto faults = series_styles(PanelKind::Faults);
  std::vector<std::string> written;
  for (const auto& s : faults) written.push_back(s.name + " " + colour_hex_lower(s.colour));
  // Styles are matched to fault series by position, so this order matters: IO is sixth here, as in
  // faults[5] above.
  EXPECT_EQ(written, (std::vector<std::string>{"CPU #8db600", "EP #008000", "VMem #00ddff", "Nproc #ff0000",
                                               "PMem #0000ff", "IO #9966cc", "IOPS #007fff"}));
}

TEST(CheckChartDimensions, PixelBudgetAndZeroSides) {
  struct Case {
    uint32_t width, height;
    const char* error;  // nullptr: accepted
  };
  // A pixel takes 4 bytes, so 8192 x 8192 is exactly 256 MiB and still accepted. One more column
  // goes over, though the message rounds down to 256. For the largest sides the byte count does
  // not fit 64 bits and must stop at 2^64 - 1 instead of wrapping, which gives 2^44 - 1 MiB.
  const Case cases[] = {
      {8192, 8192, nullptr},
      {1, 1, nullptr},
      {8193, 8192, "chart dimensions 8193x8192 would allocate 256 MiB (max 256 MiB); reduce width/height"},
      {0, 120, "chart dimensions must be non-zero (got 0x120)"},
      {550, 0, "chart dimensions must be non-zero (got 550x0)"},
      {4294967295u, 4294967295u,
       "chart dimensions 4294967295x4294967295 would allocate 17592186044415 MiB (max 256 MiB); reduce width/height"},
  };
  for (const Case& c : cases) {
    const Status s = check_chart_dimensions(c.width, c.height);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.width << "x" << c.height;
    } else {
      // This must stop the test on an accepted size, since the lines below read an error that only
      // a failed status has.
      ASSERT_FALSE(s.ok()) << c.width << "x" << c.height;
      EXPECT_EQ(s.error().kind(), ErrorKind::Chart);
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessorim::chart
