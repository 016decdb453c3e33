// The time grid every chart series is laid out on, and the builders that
// turn history rows into panel series.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_rows.hpp"
#include "chart/palettes.hpp"
#include "db/history/history_types.hpp"

namespace tessorim::chart {

using history::HistoryRow;
using history::VexHistoryRow;

// Grid points are capped whatever the range.
inline constexpr int64_t kMaxGridPoints = 1000000;

// Buckets start, start + step, ... below end; `capacity` bounds the
// bucket indexes a row may fall in.
struct TimeGrid {
  int64_t start = 0;
  int64_t end = 0;
  int64_t step = 60;
  size_t capacity = 0;  // 0 when the grid is empty
  size_t points = 0;    // number of buckets drawn
  double time_at(size_t i) const {
    return static_cast<double>(start + static_cast<int64_t>(i) * step) + static_cast<double>(step) / 2.0;
  }
};

// The grid of [from, to) at `step` (0 or less means 60).
TimeGrid time_grid(int64_t from, int64_t to, int64_t step);

// For each grid bucket the index of the last row whose bucket it is, or
// -1. Built once per chart and shared by every panel's builders.
struct RowIndex {
  TimeGrid grid;
  std::vector<int32_t> slot;
};
RowIndex build_row_index(const ChartRows& rows, int64_t from, int64_t to, int64_t step);

struct UsageSeries {
  std::vector<double> times;  // bucket middles, Unix seconds
  std::vector<double> average;
  std::vector<double> limit;
};

// The kinds of the Faults panel's lines, in its legend's order.
inline constexpr std::array<PanelKind, 7> kFaultsPanelKinds = {PanelKind::CPU,   PanelKind::EP, PanelKind::VMem,
                                                               PanelKind::Nproc, PanelKind::PMem, PanelKind::IO,
                                                               PanelKind::IOPS};

// The bucket middles of a grid, Unix seconds.
std::vector<double> grid_times(const TimeGrid& grid);

struct FaultsPanelSeries {
  std::vector<double> times;
  // CPU, EP, VMem, Nproc, PMem, IO, IOPS (the Faults legend's order).
  std::vector<std::vector<double>> faults;
};

// Average and limit per grid point; a gap shows 0 under the last positive
// limit (the first row's limit before any).
UsageSeries build_usage_series(const ChartRows& rows, PanelKind kind, int64_t from, int64_t to, int64_t step);
UsageSeries build_usage_series(const ChartRows& rows, const RowIndex& index, PanelKind kind);

// The fault count of one kind per grid point (all zero for Faults).
std::vector<double> build_fault_series(const ChartRows& rows, PanelKind kind, int64_t from, int64_t to, int64_t step);
std::vector<double> build_fault_series(const ChartRows& rows, const RowIndex& index, PanelKind kind);

FaultsPanelSeries build_faults_panel_series(const ChartRows& rows, int64_t from, int64_t to, int64_t step);
FaultsPanelSeries build_faults_panel_series(const ChartRows& rows, const RowIndex& index);

// The database vexator's mean per bucket (CPU, or read + write in bytes
// for IO; 0 for other kinds), lowered to the panel's average with `cap`.
std::vector<double> build_db_overlay_series(const std::vector<history::VexHistoryRow>& vex_rows, PanelKind kind,
                                            int64_t from, int64_t to, int64_t step,
                                            const std::vector<double>& average, bool cap);

// CPU, the kinds with a positive limit in some row (all with show_all),
// then Faults.
std::vector<PanelKind> select_panel_kinds(const ChartRows& rows, bool show_all);

// The user view's CPU rescaling: with a largest limit u above 0 every
// value v becomes v * 100 / u (db too when given). Returns u.
double normalize_user_cpu(std::vector<double>& average, std::vector<double>& limit, std::vector<double>* db);

// Largest value of a list, from 0 and skipping NaN.
double largest_value(const std::vector<double>& values);

// One panel as a renderer assembles it.
struct ChartPanel {
  PanelKind kind = PanelKind::CPU;
  std::string title;
  PanelUnit unit;
  UsageSeries usage;                // times also hold the Faults panel's points
  std::vector<double> faults;       // this kind's fault counts
  FaultsPanelSeries fault_kinds;    // Faults panel only
  std::vector<SeriesStyle> styles;
};

}  // namespace tessorim::chart
