/*
 * Lays history rows on an even time grid and reads the panels' lines off it. time_grid fixes the
 * buckets, build_row_index notes which row fills each, and the usage and fault builders read the
 * columns through that index, so lines built from one index match point for point. The overloads
 * taking a range build an index for that one call. The database overlay skips the index and
 * averages its own rows into the same grid.
 */
#include "chart/chart_series.hpp"

#include <cmath>
#include <limits>

namespace tessorim::chart {

namespace {

// Keeps the divisions and remainders by the step away from zero.
int64_t effective_step(int64_t step) { return step <= 0 ? 60 : step; }

// Test drawn before using the columns: left at their defaults they name aCPU, not "none".
struct KindFields {
  bool drawn = false;  // false for the Faults panel, which has no columns of its own
  ChartColumn average{}, limit{}, fault{};
  double multiplier = 1;
};

// Both memory panels read pages from the history, so both scale by the
// page size; the others are drawn as stored.
KindFields fields_of(PanelKind kind) {
  using C = ChartColumn;
  // Each list gives drawn, average, limit, fault and multiplier, in that order.
  switch (kind) {
    case PanelKind::CPU: return {true, C::aCPU, C::lCPU, C::CPUf, 1};
    case PanelKind::VMem: return {true, C::aVMem, C::lVMem, C::VMemF, 4096};
    case PanelKind::PMem: return {true, C::aPMem, C::lPMem, C::PMemF, 4096};
    case PanelKind::IO: return {true, C::aIO, C::lIO, C::IOf, 1};
    case PanelKind::IOPS: return {true, C::aIOPS, C::lIOPS, C::IOPSf, 1};
    case PanelKind::EP: return {true, C::aEP, C::lEP, C::EPf, 1};
    case PanelKind::Nproc: return {true, C::aNproc, C::lNproc, C::NprocF, 1};
    case PanelKind::Faults: break;
  }
  return {};
}

// Fault counts are taken as stored, without the kind's multiplier. A bucket without a row keeps 0.
std::vector<double> fault_counts(const ChartRows& rows, const RowIndex& index, PanelKind kind) {
  std::vector<double> out(index.grid.points, 0.0);
  const KindFields f = fields_of(kind);
  if (!f.drawn) return out;
  for (size_t i = 0; i < index.grid.points; ++i) {
    if (index.slot[i] >= 0) out[i] = rows.value(f.fault, static_cast<size_t>(index.slot[i]));
  }
  return out;
}

}  // namespace

std::vector<double> grid_times(const TimeGrid& grid) {
  std::vector<double> times(grid.points);
  for (size_t i = 0; i < grid.points; ++i) times[i] = grid.time_at(i);
  return times;
}

// For 125 to 300 at step 60, start is 120 and the span 180, so capacity is 4, stop is 360 and end
// is 300. That leaves 3 points: 120, 180 and 240.
TimeGrid time_grid(int64_t from, int64_t to, int64_t step) {
  TimeGrid grid;
  grid.step = effective_step(step);
  grid.start = from - from % grid.step;
  grid.end = grid.start;
  int64_t span = 0;
  // A range that ends before its first bucket, or whose span overflows, returns with start equal
  // to end and no points, so no row can fall in it.
  if (__builtin_sub_overflow(to, grid.start, &span) || span < 0) return grid;
  // Capping the quotient one below the maximum keeps capacity within kMaxGridPoints.
  const int64_t quotient = std::min<int64_t>(span / grid.step, kMaxGridPoints - 1);
  grid.capacity = static_cast<size_t>(quotient) + 1;
  int64_t reach = 0, stop = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(grid.capacity), grid.step, &reach) ||
      __builtin_add_overflow(grid.start, reach, &stop)) {
    // On overflow the stop saturates, which leaves `to` as the end.
    stop = std::numeric_limits<int64_t>::max();
  }
  grid.end = std::min(stop, to);
  // Buckets begin below end; the last one begins at most at end - 1.
  const int64_t room = grid.end - grid.start;
  // The end is exclusive: a room of 180 at step 60 gives 3 points, 181 gives 4.
  grid.points = room <= 0 ? 0 : static_cast<size_t>((room - 1) / grid.step + 1);
  if (grid.points > grid.capacity) grid.points = grid.capacity;
  return grid;
}

RowIndex build_row_index(const ChartRows& rows, int64_t from, int64_t to, int64_t step) {
  RowIndex index;
  index.grid = time_grid(from, to, step);
  // -1 marks a bucket without a row; the builders test for a negative slot before using it as a
  // row number.
  index.slot.assign(index.grid.points, -1);
  const TimeGrid& g = index.grid;
  for (size_t r = 0; r < rows.size(); ++r) {
    const int64_t bucket = rows.time_bucket(r);
    // This check also keeps the offset from going negative, so the slot index below can't either.
    if (bucket < g.start || bucket >= g.end) continue;
    const int64_t offset = bucket - g.start;
    if (offset % g.step != 0) continue;  // not a grid bucket: never looked up
    const auto at = static_cast<size_t>(offset / g.step);
    if (at < g.points) index.slot[at] = static_cast<int32_t>(r);  // later rows replace earlier ones
  }
  return index;
}

UsageSeries build_usage_series(const ChartRows& rows, PanelKind kind, int64_t from, int64_t to, int64_t step) {
  return build_usage_series(rows, build_row_index(rows, from, to, step), kind);
}

UsageSeries build_usage_series(const ChartRows& rows, const RowIndex& index, PanelKind kind) {
  UsageSeries out;
  const size_t n = index.grid.points;
  out.times = grid_times(index.grid);
  out.average.assign(n, 0.0);
  out.limit.assign(n, 0.0);
  const KindFields f = fields_of(kind);
  if (!f.drawn) return out;
  // Starts from row 0 even if that row lies outside the grid, already multiplied because it is
  // written straight into the limit line.
  double carried = rows.empty() ? 0.0 : rows.value(f.limit, 0) * f.multiplier;
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = index.slot[i];
    if (r < 0) {
      out.limit[i] = carried;
      continue;
    }
    const auto row = static_cast<size_t>(r);
    out.average[i] = rows.value(f.average, row) * f.multiplier;
    out.limit[i] = rows.value(f.limit, row) * f.multiplier;
    // A limit of 0 is drawn in its own bucket but not carried on: limits of 100, 0 and then a gap
    // draw as 100, 0, 100.
    if (out.limit[i] > 0) carried = out.limit[i];
  }
  return out;
}

std::vector<double> build_fault_series(const ChartRows& rows, PanelKind kind, int64_t from, int64_t to, int64_t step) {
  return build_fault_series(rows, build_row_index(rows, from, to, step), kind);
}

std::vector<double> build_fault_series(const ChartRows& rows, const RowIndex& index, PanelKind kind) {
  return fault_counts(rows, index, kind);
}

FaultsPanelSeries build_faults_panel_series(const ChartRows& rows, int64_t from, int64_t to, int64_t step) {
  return build_faults_panel_series(rows, build_row_index(rows, from, to, step));
}

FaultsPanelSeries build_faults_panel_series(const ChartRows& rows, const RowIndex& index) {
  FaultsPanelSeries out;
  out.times = grid_times(index.grid);
  for (PanelKind k : kFaultsPanelKinds) out.faults.push_back(fault_counts(rows, index, k));
  return out;
}

// Rows are grouped by the bucket they fall in, so unlike in build_row_index a time between bucket
// starts counts too, and several rows share a bucket. Values 30 and 50 give 40, or 35 if cap is
// set and the panel's average there is 35.
std::vector<double> build_db_overlay_series(const std::vector<VexHistoryRow>& vex_rows, PanelKind kind,
                                            int64_t from, int64_t to, int64_t step,
                                            const std::vector<double>& average, bool cap) {
  const TimeGrid g = time_grid(from, to, step);
  std::vector<double> sum(g.points, 0.0);
  std::vector<uint32_t> count(g.points, 0);
  for (const VexHistoryRow& row : vex_rows) {
    if (row.ts < g.start || row.ts >= g.end) continue;
    const auto at = static_cast<size_t>((row.ts - g.start) / g.step);
    if (at >= g.capacity || at >= g.points) continue;
    double value = 0;
    if (kind == PanelKind::CPU) value = row.sum_cpu;
    if (kind == PanelKind::IO) value = (row.sum_read + row.sum_write) * 1048576.0;
    sum[at] += value;
    ++count[at];
  }
  for (size_t i = 0; i < g.points; ++i) {
    // An empty bucket is set to 0 rather than dividing 0 by 0, which would put NaN in the line.
    sum[i] = count[i] == 0 ? 0.0 : sum[i] / count[i];
    // Points beyond the end of average are left uncapped.
    if (cap && i < average.size() && sum[i] > average[i]) sum[i] = average[i];
  }
  return sum;
}

std::vector<PanelKind> select_panel_kinds(const ChartRows& rows, bool show_all) {
  if (show_all) return {kAllPanelKinds.begin(), kAllPanelKinds.end()};
  std::vector<PanelKind> kinds{PanelKind::CPU};
  for (PanelKind k : {PanelKind::VMem, PanelKind::PMem, PanelKind::IO, PanelKind::IOPS, PanelKind::EP,
                      PanelKind::Nproc}) {
    // Tests the stored limit without its multiplier, which is positive for these kinds and so
    // can't change the answer.
    if (rows.any_positive(fields_of(k).limit)) kinds.push_back(k);
  }
  kinds.push_back(PanelKind::Faults);
  return kinds;
}

// An empty list, or one with nothing above 0, gives 0, which normalize_user_cpu takes as nothing
// to scale by.
double largest_value(const std::vector<double>& values) {
  double m = 0;
  for (double v : values) {
    if (v > m) m = v;  // NaN compares false and is skipped
  }
  return m;
}

// The divisor is fixed before limit itself is rescaled. Limits of 50 and 200 give u = 200 and
// become 25 and 100, while an average of 100 becomes 50. With u at 0 the lists stay as they are.
double normalize_user_cpu(std::vector<double>& average, std::vector<double>& limit, std::vector<double>* db) {
  const double u = largest_value(limit);
  if (u > 0) {
    const auto rescale = [u](std::vector<double>& values) {
      for (double& v : values) v = v * 100.0 / u;
    };
    if (db != nullptr) rescale(*db);
    rescale(average);
    rescale(limit);
  }
  return u;
}

}  // namespace tessorim::chart
