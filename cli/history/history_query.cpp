/*
 * Runs the usage history query and turns its text rows into numeric HistoryRow values.
 * history_show checks the step, asks history_time_range which part of the range hourly rows can
 * serve, lets build_history_query make the SQL, and decodes what comes back. A query with an id
 * gives a time series of buckets; one without gives rows that carry the whole range. Column names
 * are looked up once into a DecodePlan, which the following rows reuse.
 */
#include "cli/history/history_query.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "cli/history/history_sql.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::cli {

namespace {

// Both tables below are sized by this and paired by index, so an alias and its field must move
// together. A list one entry short still compiles, with an empty alias or a null member pointer at
// its end.
constexpr size_t kValueCount = 29;

// The SQL aliases of the 29 values and the fields they fill, in the order
// of the select list.
constexpr std::array<std::string_view, kValueCount> kValueAliases = {
    "aCPU",  "mCPU",  "lCPU",  "CPUf",   "aEP",    "mEP",    "lEP",    "EPf",  "aVMem", "mVMem",
    "lVMem", "VMemF", "aPMem", "mPMem",  "lPMem",  "PMemF",  "aNproc", "mNproc", "lNproc", "NprocF",
    "aIO",   "mIO",   "lIO",   "IOf",    "aIOPS",  "mIOPS",  "lIOPS",  "IOPSf", "anyF",
};
constexpr std::array<double HistoryRow::*, kValueCount> kValueFields = {
    &HistoryRow::aCPU,   &HistoryRow::mCPU,   &HistoryRow::lCPU,   &HistoryRow::CPUf,   &HistoryRow::aEP,
    &HistoryRow::mEP,    &HistoryRow::lEP,    &HistoryRow::EPf,    &HistoryRow::aVMem,  &HistoryRow::mVMem,
    &HistoryRow::lVMem,  &HistoryRow::VMemF,  &HistoryRow::aPMem,  &HistoryRow::mPMem,  &HistoryRow::lPMem,
    &HistoryRow::PMemF,  &HistoryRow::aNproc, &HistoryRow::mNproc, &HistoryRow::lNproc, &HistoryRow::NprocF,
    &HistoryRow::aIO,    &HistoryRow::mIO,    &HistoryRow::lIO,    &HistoryRow::IOf,    &HistoryRow::aIOPS,
    &HistoryRow::mIOPS,  &HistoryRow::lIOPS,  &HistoryRow::IOPSf,  &HistoryRow::anyF,
};
// aCPU, mCPU and lCPU are stored in hundredths of a percent.
constexpr size_t kCpuScaledCount = 3;

// The row count is plain text here, so a change of kHistorySeriesCap does not reach it.
constexpr std::string_view kCapWarning =
    "history_show: single-user result reached the safety cap of 8000000 rows; oldest buckets dropped \u2014 "
    "narrow the time range or lower keep_history_days";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Where each wanted value sits in the rows of one result; -1 when absent.
// A later column of the same lowered name wins.
struct DecodePlan {
  int id = -1;
  int time_bucket = -1;
  // Starts as zeros, which would mean column 0, so a plan is usable only after plan_for has filled
  // it.
  std::array<int, kValueCount> values{};
};

// Scans from the end, so the first hit is the last column of that name.
int last_column(const TextRow& row, std::string_view name) {
  for (size_t i = row.size(); i-- > 0;)
    if (ascii_iequal(row[i].first, name)) return static_cast<int>(i);
  return -1;
}

DecodePlan plan_for(const TextRow& row) {
  DecodePlan plan;
  plan.id = last_column(row, "id");
  plan.time_bucket = last_column(row, "time_bucket");
  for (size_t i = 0; i < kValueCount; ++i) plan.values[i] = last_column(row, kValueAliases[i]);
  return plan;
}

bool same_columns(const TextRow& a, const TextRow& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first) return false;
  return true;
}

// An absent column and a text that does not parse both give 0, so one bad value does not fail the
// whole result.
int64_t int_at(const TextRow& row, int index) {
  if (index < 0) return 0;
  auto v = parse_i64(row[static_cast<size_t>(index)].second);
  return v.ok() ? v.value() : 0;
}

double float_at(const TextRow& row, int index) {
  if (index < 0) return 0;
  auto v = parse_f64(row[static_cast<size_t>(index)].second);
  return v.ok() ? v.value() : 0;
}

// Overflow needs both numbers to have the same sign, so the sign of b tells which end to stop at:
// the maximum minus 10, plus 60, gives the maximum.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

HistoryRow decode_with(const TextRow& row, const DecodePlan& plan, const HistoryQuery& query, bool time_series) {
  HistoryRow out;
  out.id = query.id ? *query.id : int_at(row, plan.id);
  if (time_series) {
    out.time_bucket = int_at(row, plan.time_bucket);
    // A bucket that starts at 1200 with step 300 ends at 1500; near the int64 limit the end stops
    // there instead of wrapping.
    out.time_end = saturating_add(out.time_bucket, query.step);
  } else {
    out.time_bucket = query.from;
    out.time_end = query.to;
  }
  for (size_t i = 0; i < kValueCount; ++i) {
    double v = float_at(row, plan.values[i]);
    // Scaling comes before rounding so the three decimals are those of a percent: 1234.56 becomes
    // 12.3456, then 12.346.
    if (i < kCpuScaledCount) v /= 100.0;
    out.*kValueFields[i] = round3(v);
  }
  return out;
}

}  // namespace

std::optional<int64_t> row_get_i64(const TextRow& row, std::string_view name) {
  return parse_opt_i64(text_row_value(row, name));
}

HistoryRow decode_history_row(const TextRow& row, const HistoryQuery& query, bool time_series) {
  return decode_with(row, plan_for(row), query, time_series);
}

// Finds the span that hourly rows can serve inside [from, to), or none. The order of the first two
// tests matters: with `to` below `from`, the unsigned difference would wrap to a huge range.
Result<std::optional<X60Window>> history_time_range(const DbPool& pool, std::string_view table,
                                                    const std::string& server_id, int64_t from, int64_t to) {
  // A range of an hour or less never uses the hourly table.
  if (to < from || static_cast<uint64_t>(to) - static_cast<uint64_t>(from) < 3601) return std::optional<X60Window>();
  // An hourly row stamped H covers the periods (H - 3600, H]: it lies
  // inside [from, to) when H - 3599 >= from and H < to. From the range
  // check, from + 3599 cannot overflow.
  const int64_t first = from + 3599;
  uint32_t n = 1;
  const std::string sql = "SELECT MIN(created), MAX(created) FROM " + std::string(table) +
                          " WHERE server_id = " + next_placeholder(pool.kind(), n) + " AND created >= " +
                          sql_int(first) + " AND created < " + sql_int(to);
  auto rows = fetch_rows(pool, sql, {SqlValue::Text(server_id)});
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().size() < 2) return std::optional<X60Window>();
  const TextRow& row = rows->front();
  auto min = parse_opt_i64(row[0].second);
  auto max = parse_opt_i64(row[1].second);
  // MIN and MAX without GROUP BY return a row even when nothing matches, with both values NULL, so
  // a returned row alone does not prove there is a window.
  if (!min || !max) return std::optional<X60Window>();
  // The window starts at the first second the oldest row covers: with from 0 and to 7200, a single
  // row stamped 3600 gives 1 to 3600.
  return std::optional<X60Window>(X60Window{*min - 3599, *max});
}

void warn_if_series_capped(const HistoryQuery& query, size_t row_count) {
  if (query.id && query.limit == 0 && row_count >= kHistorySeriesCap) log_warn(kHistoryLogTarget, kCapWarning);
}

Result<std::vector<HistoryRow>> history_show(const DbPool& pool, const HistoryQuery& query) {
  // The bucket expression divides by the step.
  if (query.id && query.step <= 0)
    return CoreError::config("history time series needs a positive step, got " + std::to_string(query.step));
  std::optional<X60Window> window;
  // A time series or a raw-only query leaves the window empty and costs no extra statement.
  if (!query.raw_only && !query.id) {
    auto w = history_time_range(pool, schema::kHistoryX60, query.server_id, query.from, query.to);
    if (!w.ok()) return w.error();
    window = *w;
  }
  auto [sql, texts] = build_history_query(pool.kind(), query, window);
  std::vector<SqlValue> params;
  params.reserve(texts.size());
  for (auto& t : texts) params.push_back(SqlValue::Text(std::move(t)));
  auto rows = fetch_rows(pool, sql, params);
  if (!rows.ok()) return rows.error();
  warn_if_series_capped(query, rows->size());

  const bool time_series = query.id.has_value();
  std::vector<HistoryRow> out;
  out.reserve(rows->size());
  DecodePlan plan;
  const TextRow* planned = nullptr;
  for (const auto& row : *rows) {
    // Every row of one result has the same columns; plan once, and again
    // only if a row differs.
    if (planned == nullptr || !same_columns(*planned, row)) {
      plan = plan_for(row);
      // Points into rows, which is not changed during the loop, so the pointer stays valid.
      planned = &row;
    }
    out.push_back(decode_with(row, plan, query, time_series));
  }
  return out;
}

}  // namespace tessorim::cli
