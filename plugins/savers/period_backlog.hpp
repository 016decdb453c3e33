// The closed periods a history saver could not write (the database was
// unreachable, or its batch failed), kept in memory to be written again,
// oldest first, with their own `created`. Bounded by age: a period more
// than an hour older than the newest one kept is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"

namespace tessorim {

// One closed period's rows, as its saver writes them.
template <typename Row>
struct KeptPeriod {
  int64_t created = 0;
  uint32_t zel_version = 0;
  std::vector<Row> rows;
};

template <typename Row>
class PeriodBacklog {
 public:
  static constexpr int64_t kKeepSeconds = 3600;

  bool empty() const { return periods_.empty(); }
  size_t size() const { return periods_.size(); }
  KeptPeriod<Row>& oldest() { return periods_.front(); }
  void drop_oldest() { periods_.pop_front(); }

  // Keeps a period that failed (after the ones kept before it) and returns
  // the periods that fell out of the bound: those whose `created` lies an
  // hour or more before the newest kept one, oldest first.
  std::vector<KeptPeriod<Row>> keep(KeptPeriod<Row> period) {
    periods_.push_back(std::move(period));
    int64_t newest = periods_.front().created;
    for (const auto& p : periods_) newest = std::max(newest, p.created);
    std::vector<KeptPeriod<Row>> dropped;
    while (!periods_.empty() && newest - periods_.front().created >= kKeepSeconds) {
      dropped.push_back(std::move(periods_.front()));
      periods_.pop_front();
    }
    return dropped;
  }

  // The rows waiting in all kept periods.
  size_t rows() const {
    size_t n = 0;
    for (const auto& p : periods_) n += p.rows.size();
    return n;
  }

 private:
  std::deque<KeptPeriod<Row>> periods_;
};

// The log texts of one saver's backlog.
struct BacklogTexts {
  std::string_view wrote;    // kept periods written
  std::string_view dropped;  // a kept period fell out of the hour
  std::string_view kept;     // a failed period is kept for retry
};

// Writes the kept periods oldest first through `write` until one fails
// (that one and the newer ones stay kept); logs what was written. The
// failure, if any.
template <typename Row, typename Write>
Status write_kept_periods(PeriodBacklog<Row>& backlog, Write write, std::string_view target,
                          const BacklogTexts& texts) {
  size_t periods = 0;
  size_t rows = 0;
  Status status;
  while (!backlog.empty()) {
    status = write(backlog.oldest());
    if (!status.ok()) break;
    ++periods;
    rows += backlog.oldest().rows.size();
    backlog.drop_oldest();
  }
  if (periods > 0)
    log_info(target, texts.wrote,
             {{"periods", LogValue(periods)}, {"rows", LogValue(rows)}, {"waiting", LogValue(backlog.size())}});
  return status;
}

// Keeps a period whose batch failed, logging it and every period that the
// hour bound drops.
template <typename Row>
void keep_failed_period(PeriodBacklog<Row>& backlog, KeptPeriod<Row> period, std::string_view target,
                        const BacklogTexts& texts) {
  const int64_t created = period.created;
  const size_t rows = period.rows.size();
  for (const KeptPeriod<Row>& dropped : backlog.keep(std::move(period)))
    log_warn(target, texts.dropped,
             {{"created", LogValue(dropped.created)}, {"rows", LogValue(dropped.rows.size())}});
  log_warn(target, texts.kept,
           {{"created", LogValue(created)}, {"rows", LogValue(rows)}, {"waiting", LogValue(backlog.size())}});
}

}  // namespace tessorim
