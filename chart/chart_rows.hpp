// The columns of history rows that a chart draws, kept compactly: a year
// of minute rows as HistoryRows would hold every column and a name per
// row, the chart needs 22 numbers of each.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "db/history/history_sink.hpp"
#include "db/history/history_types.hpp"

namespace tessorim::chart {

// One row as the chart reads it: the bucket and each kind's average,
// limit and fault count, as the history row holds them.
struct ChartRow {
  int64_t time_bucket = 0;
  double aCPU = 0, lCPU = 0, CPUf = 0;
  double aEP = 0, lEP = 0, EPf = 0;
  double aVMem = 0, lVMem = 0, VMemF = 0;
  double aPMem = 0, lPMem = 0, PMemF = 0;
  double aNproc = 0, lNproc = 0, NprocF = 0;
  double aIO = 0, lIO = 0, IOf = 0;
  double aIOPS = 0, lIOPS = 0, IOPSf = 0;
};

ChartRow chart_row(const history::HistoryRow& row);

// The rows of one chart in the order read, filled by a history read as its
// rows arrive, with the domain name of the first row that carries one.
class ChartRows final : public history::HistoryRowSink {
 public:
  ChartRows() = default;
  // Not explicit: a list of history rows charts as it is.
  ChartRows(const std::vector<history::HistoryRow>& rows);
  ChartRows(std::initializer_list<history::HistoryRow> rows);

  void reserve(size_t rows) override { rows_.reserve(rows); }
  void add(history::HistoryRow&& row) override;
  void clear() override;
  void reverse() override;
  size_t size() const override { return rows_.size(); }

  bool empty() const { return rows_.empty(); }
  const ChartRow& operator[](size_t i) const { return rows_[i]; }
  const ChartRow& front() const { return rows_.front(); }
  std::vector<ChartRow>::const_iterator begin() const { return rows_.begin(); }
  std::vector<ChartRow>::const_iterator end() const { return rows_.end(); }
  const std::optional<std::string>& domain_name() const { return domain_name_; }

 private:
  std::vector<ChartRow> rows_;
  // The names of the first and of the last row that carry one, so a
  // reversal knows its new first.
  std::optional<std::string> domain_name_;
  std::optional<std::string> last_domain_name_;
};

}  // namespace tessorim::chart
