#include "chart/chart_rows.hpp"

#include <algorithm>

namespace tessorim::chart {

ChartRow chart_row(const history::HistoryRow& r) {
  ChartRow c;
  c.time_bucket = r.time_bucket;
  c.aCPU = r.aCPU, c.lCPU = r.lCPU, c.CPUf = r.CPUf;
  c.aEP = r.aEP, c.lEP = r.lEP, c.EPf = r.EPf;
  c.aVMem = r.aVMem, c.lVMem = r.lVMem, c.VMemF = r.VMemF;
  c.aPMem = r.aPMem, c.lPMem = r.lPMem, c.PMemF = r.PMemF;
  c.aNproc = r.aNproc, c.lNproc = r.lNproc, c.NprocF = r.NprocF;
  c.aIO = r.aIO, c.lIO = r.lIO, c.IOf = r.IOf;
  c.aIOPS = r.aIOPS, c.lIOPS = r.lIOPS, c.IOPSf = r.IOPSf;
  return c;
}

ChartRows::ChartRows(const std::vector<history::HistoryRow>& rows) {
  rows_.reserve(rows.size());
  for (history::HistoryRow row : rows) add(std::move(row));
}

ChartRows::ChartRows(std::initializer_list<history::HistoryRow> rows) {
  rows_.reserve(rows.size());
  for (history::HistoryRow row : rows) add(std::move(row));
}

void ChartRows::add(history::HistoryRow&& row) {
  rows_.push_back(chart_row(row));
  if (!row.domain_name) return;
  if (!domain_name_) domain_name_ = row.domain_name;
  last_domain_name_ = std::move(row.domain_name);
}

void ChartRows::clear() {
  rows_.clear();
  domain_name_.reset();
  last_domain_name_.reset();
}

void ChartRows::reverse() {
  std::reverse(rows_.begin(), rows_.end());
  std::swap(domain_name_, last_domain_name_);
}

}  // namespace tessorim::chart
