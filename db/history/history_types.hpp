// The tools' history questions and answer rows: per-container history
// (time series or summary), per-domain history and the vexator's
// per-user history. Plain records; the queries live beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessorim::history {

// Time-series row cap when the question sets no limit: the newest buckets
// are kept, so a long range at a small step cannot exhaust memory.
inline constexpr uint32_t kHistorySeriesCap = 8000000;
// Default row cap of the vexator history; the chart tools pass their own.
inline constexpr uint32_t kVexHistoryRowCap = 100000;

// The span (start, end), both inclusive, in which the summary reads rows
// of an hourly table in place of raw rows.
struct X60Window {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const X60Window&, const X60Window&) = default;
};

// A summary filter: the resource keys and the fraction (usage) or fault
// count (faults) a container must reach for any of them.
using HistoryFilter = std::pair<std::vector<std::string>, double>;

// One history question. With `id` it asks for one container's time
// series, without for a per-container summary.
struct HistoryQuery {
  std::optional<int64_t> id;
  std::string server_id = "localhost";
  std::string order_by = "aCPU";  // summary order key
  std::optional<HistoryFilter> by_usage;
  std::optional<HistoryFilter> by_fault;
  std::optional<std::vector<int64_t>> ids;  // summary: only these containers
  int64_t from = 0;                         // inclusive
  int64_t to = 0;                           // exclusive for raw rows
  int64_t step = 300;                       // time-series bucket width, positive
  uint32_t limit = 10;                      // series: row cap (0 = 8000000); summary: LIMIT (0 = none)
  bool raw_only = false;                    // never read the hourly table
  uint32_t sorter_threads = 0;              // SQLite: worker threads for the statement's sorters
};

// One answer row of the history queries. The value fields are named after
// their SQL aliases, rounded to three decimals; the CPU average, maximum
// and limit are divided by 100.
struct HistoryRow {
  int64_t id = 0;
  int64_t time_bucket = 0;  // bucket start, or the summary's `from`
  int64_t time_end = 0;     // bucket start + step, or the summary's `to`
  double aCPU = 0, mCPU = 0, lCPU = 0, CPUf = 0;
  double aEP = 0, mEP = 0, lEP = 0, EPf = 0;
  double aVMem = 0, mVMem = 0, lVMem = 0, VMemF = 0;
  double aPMem = 0, mPMem = 0, lPMem = 0, PMemF = 0;
  double aNproc = 0, mNproc = 0, lNproc = 0, NprocF = 0;
  double aIO = 0, mIO = 0, lIO = 0, IOf = 0;
  double aIOPS = 0, mIOPS = 0, lIOPS = 0, IOPSf = 0;
  double anyF = 0;
  // Per-domain rows only.
  std::optional<int64_t> owner_uid;
  std::optional<int64_t> domain_id;
  std::optional<std::string> domain_name;  // the name, else the document root

  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// One per-domain history question: a time series (`series`) or one row
// per domain over the range.
struct DomainHistoryQuery {
  std::optional<int64_t> owner_uid;
  std::optional<int64_t> domain_id;  // also the rows' id and domain_id
  std::string server_id = "localhost";
  std::string order_by = "aCPU";  // totals order key
  std::optional<std::vector<int64_t>> owner_uids;
  int64_t from = 0;  // inclusive
  int64_t to = 0;    // exclusive for raw rows
  int64_t step = 60;   // series bucket width; 0 or less means 60
  uint32_t limit = 0;  // series: row cap (0 = 8000000); totals: LIMIT (0 = none)
  bool series = false;
  bool raw_only = false;  // never read the hourly domain table
};

// One vexator history question: raw rows, or rows merged into buckets of
// `step` seconds when `bucketed` is set and `step` is positive.
struct VexHistoryQuery {
  std::optional<int64_t> uid;
  bool bucketed = false;
  int64_t step = 0;
  std::string server_id = "localhost";
  std::optional<std::vector<int64_t>> uids;  // used only without `uid`
  int64_t from = 0;                          // ts >= from
  int64_t to = 0;                            // ts < to
  uint32_t limit = 0;                        // LIMIT, 0 = none (the row cap still holds)
};

// One vexator history row, fields in the order of the statement.
struct VexHistoryRow {
  int64_t ts = 0;  // the period, the bucket start, or the range start when grouped
  int64_t uid = 0;
  double sum_cpu = 0;
  double sum_write = 0;
  double sum_read = 0;
  int64_t limit_cpu_on_period_end = 0;
  int64_t limit_read_on_period_end = 0;
  int64_t limit_write_on_period_end = 0;
  int64_t cause_of_restrict = 0;  // bits 4, 2 and 1

  friend bool operator==(const VexHistoryRow&, const VexHistoryRow&) = default;
};

}  // namespace tessorim::history
