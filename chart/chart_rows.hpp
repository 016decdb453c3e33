// The columns of history rows that a chart draws, kept compactly: a year
// of minute rows as HistoryRows would hold every column and a name per
// row; the chart needs 22 numbers of each, and its limits and fault counts
// mostly repeat from row to row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "db/history/history_sink.hpp"
#include "db/history/history_types.hpp"

namespace tessorim::chart {

// The columns a chart reads: each kind's average, limit and fault count,
// as the history row holds them.
enum class ChartColumn : uint8_t {
  aCPU, lCPU, CPUf,
  aEP, lEP, EPf,
  aVMem, lVMem, VMemF,
  aPMem, lPMem, PMemF,
  aNproc, lNproc, NprocF,
  aIO, lIO, IOf,
  aIOPS, lIOPS, IOPSf,
};
inline constexpr size_t kChartColumnCount = 21;

// One column of values, one a row: held as runs of equal values (the first
// row of each and its value) while runs are the smaller form, else a value
// a row, in thousandths as 32-bit integers while each value reads back
// exactly from them (history values are rounded to three decimals), else
// as doubles. Values read back exactly as they were put.
class ValueColumn {
 public:
  // Room for `rows` values a row should the column turn dense.
  void reserve(size_t rows) { reservation_ = rows; }
  void push(double value);
  double at(size_t row) const;
  bool any_positive() const;
  void clear();
  void reverse();

 private:
  enum class Form : uint8_t { runs, milli, dense };
  void leave_runs();
  void leave_milli();
  Form form_ = Form::runs;
  size_t rows_ = 0;
  size_t reservation_ = 0;
  std::vector<double> values_;    // runs: one a run; dense: one a row
  std::vector<uint32_t> starts_;  // runs: the first row of each
  std::vector<int32_t> milli_;    // milli: thousandths, one a row
};

// The rows of one chart in the order read, filled by a history read as its
// rows arrive, with the domain name of the first row that carries one.
class ChartRows final : public history::HistoryRowSink {
 public:
  ChartRows() = default;
  // Not explicit: a list of history rows charts as it is.
  ChartRows(const std::vector<history::HistoryRow>& rows);
  ChartRows(std::initializer_list<history::HistoryRow> rows);

  void reserve(size_t rows) override;
  void add(history::HistoryRow&& row) override;
  void clear() override;
  void reverse() override;
  size_t size() const override { return buckets_.size(); }

  bool empty() const { return buckets_.empty(); }
  int64_t time_bucket(size_t row) const { return buckets_[row]; }
  double value(ChartColumn column, size_t row) const { return columns_[static_cast<size_t>(column)].at(row); }
  // Whether any row holds a value above 0 in the column.
  bool any_positive(ChartColumn column) const { return columns_[static_cast<size_t>(column)].any_positive(); }
  const std::optional<std::string>& domain_name() const { return domain_name_; }

 private:
  std::vector<int64_t> buckets_;
  std::array<ValueColumn, kChartColumnCount> columns_;
  // The names of the first and of the last row that carry one, so a
  // reversal knows its new first.
  std::optional<std::string> domain_name_;
  std::optional<std::string> last_domain_name_;
};

}  // namespace tessorim::chart
