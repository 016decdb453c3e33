/*
 * Reads per-user rows of tessorim2_history_vex in three shapes: as stored, merged into time
 * buckets, or one row per user. The builders share one WHERE clause, whose single placeholder
 * takes the server ID, and the row-returning ones pass through `capped` for their limit. Rows are
 * decoded by column name, so the three select lists share one decoder. A raw or bucketed read
 * starts with the oldest rows; when it comes back full, the rows are counted and the statement
 * runs again with an offset to get the newest.
 */
#include "db/history/vex_history.hpp"

#include <algorithm>
#include <limits>

#include "db/history/history_query.hpp"
#include "db/history/history_sql.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/engine/text_row.hpp"

namespace tessorim::history {

namespace {

// The names must match those `locate` looks up: a name that differs would make its field read as 0
// without an error.
constexpr std::string_view kRawColumns =
    "ts, uid, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
    "limit_write_on_period_end, cause_of_restrict";

// A bit is set in the group when any of its rows has it.
constexpr std::string_view kCauseBits =
    "MAX(CASE WHEN (cause_of_restrict & 4) <> 0 THEN 4 ELSE 0 END) + MAX(CASE WHEN (cause_of_restrict & 2) <> 0 "
    "THEN 2 ELSE 0 END) + MAX(CASE WHEN (cause_of_restrict & 1) <> 0 THEN 1 ELSE 0 END)";

// A question marked bucketed with a step of 0 or less is treated as raw. The select and the count
// both ask here, so they agree on what one row of the answer is.
bool is_bucketed(const VexHistoryQuery& q) { return q.bucketed && q.step > 0; }

// Seconds as whole minutes, rounded up, at least 1.
int64_t minutes_up(int64_t seconds) {
  // An empty span would otherwise give a divisor of 0.
  if (seconds <= 0) return 1;
  // 90 seconds give 1 + 1 = 2 and 300 give 5. Adding the extra minute after the division, rather
  // than 59 seconds before it, keeps the largest int64 from overflowing.
  return std::max<int64_t>(1, seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
}

// The three sums divided by the minutes of a group, the largest limits
// and the cause bits, with the column names as aliases.
std::string merged_items(DbKind kind, int64_t minutes) {
  const std::string k = sql_int(minutes);
  std::string out;
  for (const char* column : {"sum_cpu", "sum_write", "sum_read"}) {
    // The divisor is the group's whole length, not the minutes that have rows: two rows summing to
    // 10 in a 300-second bucket give 10 / 5 = 2. Each item starts with a comma, so the caller must
    // put a column in front.
    out += ", " + SqlDialect(kind).float_sum(column) + " / " + k + " AS " + column;
  }
  for (const char* column : {"limit_cpu_on_period_end", "limit_read_on_period_end", "limit_write_on_period_end"})
    out += ", MAX(" + std::string(column) + ") AS " + column;
  // Each bit has its own maximum, so rows with causes 4 and 1 merge to 5; a plain MAX of the
  // column would give 4 and lose the 1.
  out += ", " + std::string(kCauseBits) + " AS cause_of_restrict";
  return out;
}

// The server ID must stay the one placeholder in this text, because the builders that use it bind
// exactly one parameter.
std::string where_sql(DbKind kind, const VexHistoryQuery& q) {
  uint32_t n = 1;
  std::string out = " FROM tessorim2_history_vex WHERE server_id = " + next_placeholder(kind, n) +
                    " AND ts >= " + sql_int(q.from) + " AND ts < " + sql_int(q.to);
  if (q.uid) {
    out += " AND uid = " + sql_int(*q.uid);
  } else if (q.uids) {
    if (q.uids->empty()) {
      // An empty list asks for no user, while an absent list asks for every user. The false
      // condition says so without writing "IN ()", which not every backend accepts.
      out += " AND 1=0";
    } else {
      out += " AND uid IN (";
      for (size_t i = 0; i < q.uids->size(); ++i) out += (i ? "," : "") + sql_int((*q.uids)[i]);
      out += ")";
    }
  }
  return out;
}

Result<BoundQuery> capped(std::string sql, const VexHistoryQuery& q, uint32_t cap, uint64_t offset) {
  // The question's own limit goes in first so that `apply_row_limit` can lower it: a limit of 500
  // with a cap of 100 ends as 100.
  if (q.limit != 0) sql += " LIMIT " + std::to_string(q.limit);
  auto limited = apply_row_limit(sql, cap);
  if (!limited.ok()) return limited.error();
  std::string text = std::move(limited).value();
  // OFFSET is added last, so the LIMIT is still the end of the text when `apply_row_limit` works
  // on it.
  if (offset != 0) text += " OFFSET " + std::to_string(offset);
  return BoundQuery{std::move(text), {SqlValue::Text(q.server_id)}};
}

// Where each field sits in the rows of one answer; the row's size when
// there is no column of that name (the first one of a name counts).
struct VexColumns {
  size_t ts, uid, cpu, write, read, lcpu, lread, lwrite, cause;
};

size_t column_index(const RowView& row, std::string_view name) { return row.find(name).value_or(row.size()); }

VexColumns locate(const RowView& row) {
  return {column_index(row, "ts"),
          column_index(row, "uid"),
          column_index(row, "sum_cpu"),
          column_index(row, "sum_write"),
          column_index(row, "sum_read"),
          column_index(row, "limit_cpu_on_period_end"),
          column_index(row, "limit_read_on_period_end"),
          column_index(row, "limit_write_on_period_end"),
          column_index(row, "cause_of_restrict")};
}

// The index is tested before the read because an absent column sits at the row's size. Grouped
// rows, which carry no ts column, rely on this to decode at all.
int64_t int_or_zero(const RowView& row, size_t at) { return at < row.size() ? row.i64(at).value_or(0) : 0; }
double float_or_zero(const RowView& row, size_t at) { return at < row.size() ? row.f64(at).value_or(0) : 0; }

VexHistoryRow decode_row(const RowView& row, const VexColumns& c) {
  VexHistoryRow r;
  r.ts = int_or_zero(row, c.ts);
  r.uid = int_or_zero(row, c.uid);
  r.sum_cpu = float_or_zero(row, c.cpu);
  r.sum_write = float_or_zero(row, c.write);
  r.sum_read = float_or_zero(row, c.read);
  r.limit_cpu_on_period_end = int_or_zero(row, c.lcpu);
  r.limit_read_on_period_end = int_or_zero(row, c.lread);
  r.limit_write_on_period_end = int_or_zero(row, c.lwrite);
  r.cause_of_restrict = int_or_zero(row, c.cause);
  return r;
}

// Runs the statement, decoding the rows as they arrive. Every row of one
// answer has the same select list: the columns are found by name once.
Status read_vex_rows(const DbPool& pool, const BoundQuery& q, std::vector<VexHistoryRow>& out) {
  // `query_vex_history` reads twice into one vector; without clearing, the newest rows would be
  // appended to the oldest.
  out.clear();
  std::optional<VexColumns> columns;
  return for_each_row(pool, q.sql, q.params, [&](const RowView& row) {
    if (!columns) columns = locate(row);
    out.push_back(decode_row(row, *columns));
    return true;
  }, TempStore::File);
}

}  // namespace

Result<BoundQuery> build_vex_history_query(DbKind kind, const VexHistoryQuery& query, uint32_t cap,
                                           uint64_t offset) {
  std::string sql;
  if (is_bucketed(query)) {
    // The bucket's length in minutes, rounded up.
    const std::string b = SqlDialect(kind).time_bucket("ts", query.step);
    // GROUP BY repeats the bucket expression because a bare "ts" there can mean the stored column,
    // which would leave nearly every row in a group of its own.
    sql = "SELECT " + b + " AS ts, uid" + merged_items(kind, minutes_up(query.step)) + where_sql(kind, query) +
          " GROUP BY " + b + ", uid ORDER BY " + b + " ASC";
  } else {
    sql = "SELECT " + std::string(kRawColumns) + where_sql(kind, query) + " ORDER BY ts ASC";
  }
  return capped(std::move(sql), query, cap, offset);
}

// Filter and grouping must stay the same as in `build_vex_history_query`, since
// `query_vex_history` turns this total into an offset. The question's limit is left out on
// purpose: the total has to show what the limit cut off.
BoundQuery build_vex_history_count(DbKind kind, const VexHistoryQuery& query) {
  std::string sql;
  if (is_bucketed(query)) {
    const std::string b = SqlDialect(kind).time_bucket("ts", query.step);
    // The outer count sees one row per bucket and user, so two users in one bucket count as 2.
    // MySQL requires the alias on the sub-select.
    sql = "SELECT COUNT(*) FROM (SELECT " + b + " AS bucket, uid" + where_sql(kind, query) + " GROUP BY " + b +
          ", uid) AS buckets";
  } else {
    sql = "SELECT COUNT(*)" + where_sql(kind, query);
  }
  return BoundQuery{std::move(sql), {SqlValue::Text(query.server_id)}};
}

Result<std::vector<VexHistoryRow>> query_vex_chart_rows(const DbPool& pool, uint32_t uid, const std::string& server_id,
                                                        int64_t from, int64_t to) {
  VexHistoryQuery q;
  q.uid = uid;
  q.bucketed = false;
  q.server_id = server_id;
  q.from = from;
  q.to = to;
  // Zero adds no limit of its own, so the chart cap alone bounds the answer; a range with more
  // rows loses its oldest ones.
  q.limit = 0;
  return query_vex_history(pool, q, kVexChartRowCap);
}

Result<std::vector<VexHistoryRow>> query_vex_history(const DbPool& pool, const VexHistoryQuery& query,
                                                     uint32_t cap) {
  auto first = build_vex_history_query(pool.kind(), query, cap);
  if (!first.ok()) return first.error();
  std::vector<VexHistoryRow> rows;
  auto read = read_vex_rows(pool, *first, rows);
  if (!read.ok()) return read.error();
  // A full answer may have cut the range; the oldest rows are then
  // skipped so the newest ones come back. The common, uncut answer costs
  // one statement.
  const uint64_t kept = query.limit != 0 ? std::min(query.limit, cap) : cap;
  if (kept != 0 && rows.size() >= kept) {
    auto count_q = build_vex_history_count(pool.kind(), query);
    std::optional<int64_t> total;
    auto counted = for_each_row(pool, count_q.sql, count_q.params, [&](const RowView& row) {
      if (row.size() > 0) total = row.i64(0);
      return false;
    }, TempStore::File);
    if (!counted.ok()) return counted.error();
    // With a limit of 500 and a cap of 100000, `kept` is 500; a total of 620 skips 120 rows and
    // reads the last 500. A total equal to `kept` means the first answer was already whole.
    if (total && *total > 0 && static_cast<uint64_t>(*total) > kept) {
      auto newest = build_vex_history_query(pool.kind(), query, cap, static_cast<uint64_t>(*total) - kept);
      if (!newest.ok()) return newest.error();
      read = read_vex_rows(pool, *newest, rows);
      if (!read.ok()) return read.error();
    }
  }
  return rows;
}

Result<BoundQuery> build_vex_history_grouped_query(DbKind kind, const VexHistoryQuery& query, uint32_t cap) {
  // The span stays 0 when `to` is not after `from`, which makes the divisor 1. A difference too
  // large for int64 is held at the largest value instead of wrapping to a negative one.
  int64_t span = 0;
  if (query.to > query.from && __builtin_sub_overflow(query.to, query.from, &span))
    span = std::numeric_limits<int64_t>::max();
  const std::string sql = "SELECT uid" + merged_items(kind, minutes_up(span)) + where_sql(kind, query) +
                          " GROUP BY uid ORDER BY uid ASC";
  return capped(sql, query, cap, 0);
}

Result<std::vector<VexHistoryRow>> query_vex_history_grouped(const DbPool& pool, const VexHistoryQuery& query,
                                                             uint32_t cap) {
  auto q = build_vex_history_grouped_query(pool.kind(), query, cap);
  if (!q.ok()) return q.error();
  std::vector<VexHistoryRow> out;
  auto read = read_vex_rows(pool, *q, out);
  if (!read.ok()) return read.error();
  // The grouped select has no ts column, so the decoder left 0 here.
  for (auto& r : out) r.ts = query.from;
  return out;
}

}  // namespace tessorim::history
