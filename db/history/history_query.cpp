#include "db/history/history_query.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "db/history/history_sql.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::history {

namespace {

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

// The two forms a result row comes in, read alike: a TextRow's texts, or
// a row as the engine reads it.
struct TextRowAccess {
  const TextRow& row;
  size_t size() const { return row.size(); }
  std::string_view name(size_t i) const { return row[i].first; }
  int64_t int_or_zero(size_t i) const {
    auto v = parse_i64(row[i].second);
    return v.ok() ? v.value() : 0;
  }
  double float_or_zero(size_t i) const {
    auto v = parse_f64(row[i].second);
    return v.ok() ? v.value() : 0;
  }
};

struct ViewAccess {
  const RowView& row;
  size_t size() const { return row.size(); }
  std::string_view name(size_t i) const { return row.name(i); }
  int64_t int_or_zero(size_t i) const { return row.i64(i).value_or(0); }
  double float_or_zero(size_t i) const { return row.f64(i).value_or(0); }
};

// Where each wanted value sits in the rows of one result; -1 when absent.
// A later column of the same lowered name wins.
struct DecodePlan {
  int id = -1;
  int time_bucket = -1;
  std::array<int, kValueCount> values{};
};

template <typename Row>
int last_column(const Row& row, std::string_view name) {
  for (size_t i = row.size(); i-- > 0;)
    if (ascii_iequal(row.name(i), name)) return static_cast<int>(i);
  return -1;
}

template <typename Row>
DecodePlan plan_for(const Row& row) {
  DecodePlan plan;
  plan.id = last_column(row, "id");
  plan.time_bucket = last_column(row, "time_bucket");
  for (size_t i = 0; i < kValueCount; ++i) plan.values[i] = last_column(row, kValueAliases[i]);
  return plan;
}

template <typename Row>
int64_t int_at(const Row& row, int index) {
  return index < 0 ? 0 : row.int_or_zero(static_cast<size_t>(index));
}

template <typename Row>
double float_at(const Row& row, int index) {
  return index < 0 ? 0 : row.float_or_zero(static_cast<size_t>(index));
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

template <typename Row>
HistoryRow decode_with(const Row& row, const DecodePlan& plan, const HistoryQuery& query, bool time_series) {
  HistoryRow out;
  out.id = query.id ? *query.id : int_at(row, plan.id);
  if (time_series) {
    out.time_bucket = int_at(row, plan.time_bucket);
    out.time_end = saturating_add(out.time_bucket, query.step);
  } else {
    out.time_bucket = query.from;
    out.time_end = query.to;
  }
  for (size_t i = 0; i < kValueCount; ++i) {
    double v = float_at(row, plan.values[i]);
    if (i < kCpuScaledCount) v /= 100.0;
    out.*kValueFields[i] = round3(v);
  }
  return out;
}

}  // namespace

HistoryRow decode_history_row(const TextRow& row, const HistoryQuery& query, bool time_series) {
  const TextRowAccess access{row};
  return decode_with(access, plan_for(access), query, time_series);
}

Status for_each_history_row(const DbPool& pool, const HistorySql& statement, const HistoryQuery& decoding,
                            bool time_series, const std::function<bool(const RowView&, HistoryRow&&)>& take) {
  std::vector<SqlValue> params;
  params.reserve(statement.second.size());
  for (const auto& t : statement.second) params.push_back(SqlValue::Text(t));
  // Every row of one result has the same columns: they are found by name
  // once.
  std::optional<DecodePlan> plan;
  return for_each_row(pool, statement.first, params, [&](const RowView& row) {
    const ViewAccess access{row};
    if (!plan) plan = plan_for(access);
    return take(row, decode_with(access, *plan, decoding, time_series));
  }, TempStore::File, decoding.sorter_threads);
}

size_t series_reservation(int64_t from, int64_t to, int64_t step, uint32_t cap) {
  if (step <= 0 || to <= from) return 0;
  const uint64_t buckets = (static_cast<uint64_t>(to) - static_cast<uint64_t>(from)) / static_cast<uint64_t>(step) + 1;
  // Reserved pages that no row fills are never touched, so an upper bound
  // costs no memory; it spares the copies (and the doubled peak) of growth.
  return static_cast<size_t>(std::min<uint64_t>({buckets, cap, kSeriesReservationLimit}));
}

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
  std::optional<int64_t> min, max;
  auto read = for_each_row(pool, sql, {SqlValue::Text(server_id)}, [&](const RowView& row) {
    if (row.size() >= 2) {
      min = row.i64(0);
      max = row.i64(1);
    }
    return false;
  });
  if (!read.ok()) return read.error();
  if (!min || !max) return std::optional<X60Window>();
  return std::optional<X60Window>(X60Window{*min - 3599, *max});
}

Result<std::vector<int64_t>> history_container_ids(const DbPool& pool, const std::string& server_id, int64_t from,
                                                   int64_t to) {
  std::vector<int64_t> ids;
  if (pool.kind() != DbKind::Sqlite) return ids;
  // Each step finds the next id on the (id, created, server_id) key, and
  // one probe of the same key tells whether it has a row in the range.
  const std::string table(schema::kHistory);
  const std::string sql =
      "WITH RECURSIVE ids(id) AS (SELECT MIN(id) FROM " + table + " WHERE id > 0 UNION ALL SELECT (SELECT MIN(h.id) FROM " +
      table + " h WHERE h.id > ids.id) FROM ids WHERE ids.id IS NOT NULL) SELECT id FROM ids WHERE id IS NOT NULL AND "
      "EXISTS (SELECT 1 FROM " + table + " h WHERE h.id = ids.id AND h.created >= " + sql_int(from) +
      " AND h.created < " + sql_int(to) + " AND h.server_id = ?)";
  auto read = for_each_row(pool, sql, {SqlValue::Text(server_id)}, [&](const RowView& row) {
    if (auto id = row.size() > 0 ? row.i64(0) : std::nullopt) ids.push_back(*id);
    return true;
  });
  if (!read.ok()) return read.error();
  return ids;
}

void warn_if_series_capped(const HistoryQuery& query, size_t row_count) {
  if (query.id && query.limit == 0 && row_count >= kHistorySeriesCap) log_warn(kHistoryLogTarget, kCapWarning);
}

namespace {

int64_t bucket_of(int64_t created, int64_t step) { return created / step * step; }

// True when no two period rows of the range share a bucket; the reading
// stops at the first pair that does.
Result<bool> periods_one_per_bucket(const DbPool& pool, const HistoryQuery& query) {
  auto [sql, texts] = build_period_times_query(pool.kind(), query);
  std::vector<SqlValue> params;
  for (auto& t : texts) params.push_back(SqlValue::Text(std::move(t)));
  bool single = true;
  std::optional<int64_t> last;
  auto read = for_each_row(pool, sql, params, [&](const RowView& row) {
    const int64_t b = bucket_of(row.size() > 0 ? row.i64(0).value_or(0) : 0, query.step);
    if (last && *last == b) single = false;
    last = b;
    return single;
  });
  if (!read.ok()) return read.error();
  return single;
}

// A time series on SQLite read row by row into `out`, for the common
// chart case of a step no wider than the history's periods. False, with
// `out` emptied, when a bucket turns out to hold two rows of the container
// or two period rows: the grouped statement then reads the series.
Result<bool> single_row_series(const DbPool& pool, const HistoryQuery& query, HistoryRowSink& out) {
  auto periods = periods_one_per_bucket(pool, query);
  if (!periods.ok()) return periods.error();
  if (!*periods) return false;
  out.reserve(series_reservation(query.from, query.to, query.step,
                                 query.limit != 0 ? query.limit : kHistorySeriesCap));
  bool single = true;
  std::optional<int64_t> last;
  auto read = for_each_history_row(pool, build_single_row_series_query(query), query, true,
                                   [&](const RowView&, HistoryRow&& row) {
                                     if (last && *last == row.time_bucket) single = false;
                                     last = row.time_bucket;
                                     if (single) out.add(std::move(row));
                                     return single;
                                   });
  if (!read.ok() || !single) out.clear();
  if (!read.ok()) return read.error();
  if (!single) return false;
  out.reverse();
  return true;
}

}  // namespace

Status history_show_into(const DbPool& pool, const HistoryQuery& query, HistoryRowSink& out) {
  // The bucket expression divides by the step.
  if (query.id && query.step <= 0)
    return CoreError::config("history time series needs a positive step, got " + std::to_string(query.step));
  std::optional<X60Window> window;
  if (!query.raw_only && !query.id) {
    auto w = history_time_range(pool, schema::kHistoryX60, query.server_id, query.from, query.to);
    if (!w.ok()) return w.error();
    window = *w;
  }
  const bool time_series = query.id.has_value();
  if (time_series && pool.kind() == DbKind::Sqlite) {
    auto plain = single_row_series(pool, query, out);
    if (!plain.ok()) return plain.error();
    if (*plain) {
      warn_if_series_capped(query, out.size());
      return {};
    }
  }
  if (time_series)
    out.reserve(series_reservation(query.from, query.to, query.step,
                                   query.limit != 0 ? query.limit : kHistorySeriesCap));
  auto read = for_each_history_row(pool, build_history_query(pool.kind(), query, window), query, time_series,
                                   [&](const RowView&, HistoryRow&& row) {
                                     out.add(std::move(row));
                                     return true;
                                   });
  if (!read.ok()) return read.error();
  warn_if_series_capped(query, out.size());
  return {};
}

Result<std::vector<HistoryRow>> history_show(const DbPool& pool, const HistoryQuery& query) {
  HistoryRowList rows;
  if (auto read = history_show_into(pool, query, rows); !read.ok()) return read.error();
  return std::move(rows).take();
}

}  // namespace tessorim::history
