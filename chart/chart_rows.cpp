/*
 * Keeps a chart's history rows as separate columns, each in whichever of three forms suits its
 * values. A column starts as runs; push turns it into thousandths or doubles once runs stop
 * paying, and from thousandths into doubles at the first value they can't hold. It returns to runs
 * only through clear. ChartRows sends each row's fields through kSources into the columns and its
 * bucket into buckets_, so one row number addresses them all.
 */
#include "chart/chart_rows.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

namespace tessorim::chart {

namespace {

using history::HistoryRow;

// The history row's field of each column, in the columns' order.
constexpr std::array<double HistoryRow::*, kChartColumnCount> kSources = {
    &HistoryRow::aCPU,   &HistoryRow::lCPU,   &HistoryRow::CPUf,   &HistoryRow::aEP,   &HistoryRow::lEP,
    &HistoryRow::EPf,    &HistoryRow::aVMem,  &HistoryRow::lVMem,  &HistoryRow::VMemF, &HistoryRow::aPMem,
    &HistoryRow::lPMem,  &HistoryRow::PMemF,  &HistoryRow::aNproc, &HistoryRow::lNproc, &HistoryRow::NprocF,
    &HistoryRow::aIO,    &HistoryRow::lIO,    &HistoryRow::IOf,    &HistoryRow::aIOPS, &HistoryRow::lIOPS,
    &HistoryRow::IOPSf,
};

// A run costs a start and a value, 12 bytes, where a row costs 4 in
// thousandths: past this many rows a column whose runs outnumber a third
// of its rows leaves them (below it, every form is small).
constexpr size_t kDenseCheckRows = 1024;

// Compares bit patterns, not numbers: a repeated NaN extends its run, while 0.0 and -0.0 stay
// apart, so at gives back exactly what was pushed.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The value as thousandths that read back as exactly it, if there are.
std::optional<int32_t> as_milli(double value) {
  // 1.234 gives 1234, which divides back to 1.234 and is accepted; 0.0004 gives 0, which reads
  // back as 0 and is refused. The range test must precede the cast, which is undefined for a
  // double outside int32_t.
  const double k = std::round(value * 1000.0);
  if (!(std::fabs(k) < 2147483647.0)) return std::nullopt;  // NaN fails too
  const auto m = static_cast<int32_t>(k);
  if (!same_bits(static_cast<double>(m) / 1000.0, value)) return std::nullopt;  // -0 among them
  return m;
}

}  // namespace

void ValueColumn::push(double value) {
  switch (form_) {
    case Form::runs:
      if (values_.empty() || !same_bits(values_.back(), value)) {
        // rows_ is still the new row's own index here, so the increment has to come afterwards.
        starts_.push_back(static_cast<uint32_t>(rows_));
        values_.push_back(value);
      }
      ++rows_;
      // With 1024 rows, 341 runs stay (1023 is not above 1024) and 342 leave (1026 is).
      if (rows_ >= kDenseCheckRows && values_.size() * 3 > rows_) leave_runs();
      return;
    case Form::milli:
      if (auto m = as_milli(value)) {
        milli_.push_back(*m);
        ++rows_;
        return;
      }
      // The stored values become doubles first, then the refused one is appended below as in the
      // dense form.
      leave_milli();
      break;
    case Form::dense: break;
  }
  values_.push_back(value);
  ++rows_;
}

// Testing one value per run covers every row, as a run's rows share their bits. push has already
// counted the new row, so the last run ends at rows_.
void ValueColumn::leave_runs() {
  const bool milli = std::all_of(values_.begin(), values_.end(), [](double v) { return as_milli(v).has_value(); });
  std::vector<double> dense;
  if (milli) {
    milli_.reserve(std::max(reservation_, rows_));
  } else {
    dense.reserve(std::max(reservation_, rows_));
  }
  for (size_t run = 0; run < values_.size(); ++run) {
    // With starts 0 and 3 and 5 rows, the first run expands to 3 values and the second to 2.
    const size_t end = run + 1 < starts_.size() ? starts_[run + 1] : rows_;
    if (milli) {
      milli_.insert(milli_.end(), end - starts_[run], *as_milli(values_[run]));
    } else {
      dense.insert(dense.end(), end - starts_[run], values_[run]);
    }
  }
  // In the milli case dense is empty, so this also empties values_, which leave_milli and reverse
  // rely on.
  values_ = std::move(dense);
  starts_ = {};
  form_ = milli ? Form::milli : Form::dense;
}

void ValueColumn::leave_milli() {
  // Called before the refused value is counted, hence the one extra place.
  values_.reserve(std::max(reservation_, rows_ + 1));
  for (int32_t m : milli_) values_.push_back(static_cast<double>(m) / 1000.0);
  milli_ = {};
  form_ = Form::dense;
}

double ValueColumn::at(size_t row) const {
  switch (form_) {
    case Form::milli: return static_cast<double>(milli_[row]) / 1000.0;
    case Form::dense: return values_[row];
    case Form::runs: break;
  }
  // The run holding a row is the one before the first that starts after it: with starts 0, 3 and
  // 7, row 5 finds index 2 and reads run 1. The first start is 0, so for a valid row the
  // subtraction can't go below 0.
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(row));
  return values_[static_cast<size_t>(after - starts_.begin()) - 1];
}

bool ValueColumn::any_positive() const {
  if (form_ == Form::milli) return std::any_of(milli_.begin(), milli_.end(), [](int32_t m) { return m > 0; });
  return std::any_of(values_.begin(), values_.end(), [](double v) { return v > 0; });
}

// Drops the reservation too, so a refill needs reserve again to get its room up front.
void ValueColumn::clear() {
  *this = ValueColumn{};
}

void ValueColumn::reverse() {
  // The vector a form doesn't use is empty, so both can be reversed without asking which form is
  // held.
  std::reverse(milli_.begin(), milli_.end());
  std::reverse(values_.begin(), values_.end());
  if (form_ != Form::runs) return;
  // Run i of k covered rows [start_i, end_i); it becomes run k - 1 - i,
  // covering [rows - end_i, rows - start_i).
  const size_t k = starts_.size();
  std::vector<uint32_t> starts(k);
  for (size_t i = 0; i < k; ++i) {
    const size_t end = i + 1 < k ? starts_[i + 1] : rows_;
    // With starts 0 and 3 over 5 rows, the run ending at 3 now starts at 2 and the one ending at 5
    // starts at 0.
    starts[k - 1 - i] = static_cast<uint32_t>(rows_ - end);
  }
  starts_ = std::move(starts);
}

ChartRows::ChartRows(const std::vector<HistoryRow>& rows) {
  reserve(rows.size());
  for (HistoryRow row : rows) add(std::move(row));
}

ChartRows::ChartRows(std::initializer_list<HistoryRow> rows) {
  reserve(rows.size());
  for (HistoryRow row : rows) add(std::move(row));
}

// Only the buckets take memory now; a column just notes the number until it leaves runs.
void ChartRows::reserve(size_t rows) {
  buckets_.reserve(rows);
  for (ValueColumn& column : columns_) column.reserve(rows);
}

void ChartRows::add(HistoryRow&& row) {
  buckets_.push_back(row.time_bucket);
  for (size_t c = 0; c < kChartColumnCount; ++c) columns_[c].push(row.*kSources[c]);
  if (!row.domain_name) return;
  // The first name is copied before the move below empties the row's own.
  if (!domain_name_) domain_name_ = row.domain_name;
  last_domain_name_ = std::move(row.domain_name);
}

void ChartRows::clear() {
  buckets_.clear();
  for (ValueColumn& column : columns_) column.clear();
  domain_name_.reset();
  last_domain_name_.reset();
}

void ChartRows::reverse() {
  std::reverse(buckets_.begin(), buckets_.end());
  for (ValueColumn& column : columns_) column.reverse();
  std::swap(domain_name_, last_domain_name_);
}

}  // namespace tessorim::chart
