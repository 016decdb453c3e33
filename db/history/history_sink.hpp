// Where a history read puts its rows as they are decoded, so a caller that
// keeps only some columns never holds the whole answer as HistoryRows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "db/history/history_types.hpp"

namespace tessorim::history {

class HistoryRowSink {
 public:
  virtual ~HistoryRowSink() = default;
  // Room for at most `rows` rows: an upper bound, whose untouched pages
  // cost nothing.
  virtual void reserve(size_t rows) = 0;
  virtual void add(HistoryRow&& row) = 0;
  // Drops the rows added so far: the read starts over another way.
  virtual void clear() = 0;
  // Puts the rows added so far in reverse order.
  virtual void reverse() = 0;
  virtual size_t size() const = 0;
};

// The sink that keeps every row as it is.
class HistoryRowList final : public HistoryRowSink {
 public:
  void reserve(size_t rows) override { rows_.reserve(rows); }
  void add(HistoryRow&& row) override { rows_.push_back(std::move(row)); }
  void clear() override { rows_.clear(); }
  void reverse() override { std::reverse(rows_.begin(), rows_.end()); }
  size_t size() const override { return rows_.size(); }
  std::vector<HistoryRow> take() && { return std::move(rows_); }

 private:
  std::vector<HistoryRow> rows_;
};

}  // namespace tessorim::history
