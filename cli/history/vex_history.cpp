/*
 * Builds and runs the SELECTs over tessorim2_history_vex in three shapes: raw rows, rows merged
 * per time bucket and uid, and one merged row per uid for the whole range. The statements share
 * where_sql, so each binds a single parameter, the server id, and has its integers written into
 * the text. query_vex_history may run up to three statements to return the newest rows when a
 * limit cuts the range. decode_rows reads the answers by column name, which is why merged columns
 * keep the stored names.
 */
#include "cli/history/vex_history.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "cli/history/history_query.hpp"
#include "cli/history/history_sql.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/engine/text_row.hpp"

namespace tessorim::cli {

namespace {

constexpr std::string_view kRawColumns =
    "ts, uid, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
    "limit_write_on_period_end, cause_of_restrict";

// A bit is set in the group when any of its rows has it.
constexpr std::string_view kCauseBits =
    "MAX(CASE WHEN (cause_of_restrict & 4) <> 0 THEN 4 ELSE 0 END) + MAX(CASE WHEN (cause_of_restrict & 2) <> 0 "
    "THEN 2 ELSE 0 END) + MAX(CASE WHEN (cause_of_restrict & 1) <> 0 THEN 1 ELSE 0 END)";

// A step of 0 or less falls back to raw rows, which keeps a zero divisor out of the bucket
// expression.
bool is_bucketed(const VexHistoryQuery& q) { return q.bucketed && q.step > 0; }

// Seconds as whole minutes, rounded up, at least 1.
int64_t minutes_up(int64_t seconds) {
  // The remainder is tested apart because adding 59 first could overflow. 90 seconds give 2, 3600
  // give 60 and 0 gives 1, so the result can be used as a divisor.
  if (seconds <= 0) return 1;
  return std::max<int64_t>(1, seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
}

// The start of the bucket that holds ts: ts 1000 with step 300 gives 3 * 300 = 900. The quotient
// has to lose its fraction before the multiplication, or the result would be ts again.
std::string bucket(DbKind kind, int64_t step) {
  const std::string s = sql_int(step);
  if (kind == DbKind::Sqlite) return "CAST(ts / " + s + " AS INTEGER) * " + s;
  return "FLOOR(ts / " + s + ") * " + s;
}

// The three sums divided by the minutes of a group, the largest limits
// and the cause bits, with the column names as aliases.
std::string merged_items(DbKind kind, int64_t minutes) {
  const std::string k = sql_int(minutes);
  // Each item starts with a comma, so the caller must have put a column before this text.
  std::string out;
  for (const char* column : {"sum_cpu", "sum_write", "sum_read"}) {
    std::string sum = "SUM(" + std::string(column) + ")";
    // SQLite, for one, drops the fraction when it divides integers, so a sum of 90 over 60 minutes
    // would give 1 instead of 1.5. MySQL's division keeps it without the cast.
    if (kind != DbKind::Mysql) sum = "CAST(" + sum + " AS REAL)";
    out += ", " + sum + " / " + k + " AS " + column;
  }
  for (const char* column : {"limit_cpu_on_period_end", "limit_read_on_period_end", "limit_write_on_period_end"})
    out += ", MAX(" + std::string(column) + ") AS " + column;
  // The bits are distinct, so their sum acts as an OR: rows with 1 and 4 give 5.
  out += ", " + std::string(kCauseBits) + " AS cause_of_restrict";
  return out;
}

// Holds the statement's one placeholder, so a builder uses this text once and binds server_id
// alone. The range includes `from` and leaves out `to`; a single uid takes precedence over the
// list.
std::string where_sql(DbKind kind, const VexHistoryQuery& q) {
  uint32_t n = 1;
  std::string out = " FROM tessorim2_history_vex WHERE server_id = " + next_placeholder(kind, n) +
                    " AND ts >= " + sql_int(q.from) + " AND ts < " + sql_int(q.to);
  if (q.uid) {
    out += " AND uid = " + sql_int(*q.uid);
  } else if (q.uids) {
    if (q.uids->empty()) {
      // An empty list must match no row; leaving the filter out would match every uid, and an
      // empty IN list is an error in MySQL.
      out += " AND 1=0";
    } else {
      out += " AND uid IN (";
      for (size_t i = 0; i < q.uids->size(); ++i) out += (i ? "," : "") + sql_int((*q.uids)[i]);
      out += ")";
    }
  }
  return out;
}

// The query's own LIMIT is added first so that apply_row_limit gets it together with the cap;
// OFFSET goes last because SQL wants it after LIMIT.
Result<BoundQuery> capped(std::string sql, const VexHistoryQuery& q, uint32_t cap, uint64_t offset) {
  if (q.limit != 0) sql += " LIMIT " + std::to_string(q.limit);
  auto limited = apply_row_limit(sql, cap);
  if (!limited.ok()) return limited.error();
  std::string text = std::move(limited).value();
  if (offset != 0) text += " OFFSET " + std::to_string(offset);
  return BoundQuery{std::move(text), {SqlValue::Text(q.server_id)}};
}

// The position of the first column named `name` (ASCII case ignored), or
// the row's size when there is none.
size_t column_index(const TextRow& row, std::string_view name) {
  for (size_t i = 0; i < row.size(); ++i) {
    const std::string& col = row[i].first;
    if (col.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < col.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(col[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return i;
  }
  return row.size();
}

// The common plain forms are read in place; anything else goes through
// the shared parsers, whose rules decide.
int64_t int_or_zero(const TextRow& row, size_t at) {
  if (at >= row.size()) return 0;
  const std::string& text = row[at].second;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so a text like 12.0 leaves a rest and
  // goes on to parse_opt_i64.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return v;
  return parse_opt_i64(text).value_or(0);
}

double float_or_zero(const TextRow& row, size_t at) {
  if (at >= row.size()) return 0;
  const std::string& text = row[at].second;
  const char* first = text.data();
  const char* last = first + text.size();
  double v = 0;
  // from_chars would also take the words nan and inf; the test of the first character sends them
  // to parse_f64.
  if (first != last && (*first == '-' || (*first >= '0' && *first <= '9'))) {
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec == std::errc() && end == last) return v;
  }
  auto parsed = parse_f64(text);
  return parsed.ok() ? parsed.value() : 0;
}

std::vector<VexHistoryRow> decode_rows(const std::vector<TextRow>& rows) {
  std::vector<VexHistoryRow> out;
  out.reserve(rows.size());
  if (rows.empty()) return out;
  // Every row of one answer has the same select list: the columns are
  // found by name once, not once per row (a year of minutes is half a
  // million rows).
  const TextRow& first = rows.front();
  const size_t ts = column_index(first, "ts"), uid = column_index(first, "uid"),
               cpu = column_index(first, "sum_cpu"), write = column_index(first, "sum_write"),
               read = column_index(first, "sum_read"), lcpu = column_index(first, "limit_cpu_on_period_end"),
               lread = column_index(first, "limit_read_on_period_end"),
               lwrite = column_index(first, "limit_write_on_period_end"),
               cause = column_index(first, "cause_of_restrict");
  for (const auto& row : rows) {
    VexHistoryRow r;
    r.ts = int_or_zero(row, ts);
    r.uid = int_or_zero(row, uid);
    r.sum_cpu = float_or_zero(row, cpu);
    r.sum_write = float_or_zero(row, write);
    r.sum_read = float_or_zero(row, read);
    r.limit_cpu_on_period_end = int_or_zero(row, lcpu);
    r.limit_read_on_period_end = int_or_zero(row, lread);
    r.limit_write_on_period_end = int_or_zero(row, lwrite);
    r.cause_of_restrict = int_or_zero(row, cause);
    out.push_back(r);
  }
  return out;
}

}  // namespace

Result<BoundQuery> build_vex_history_query(DbKind kind, const VexHistoryQuery& query, uint32_t cap,
                                           uint64_t offset) {
  std::string sql;
  if (is_bucketed(query)) {
    // The bucket's length in minutes, rounded up.
    const std::string b = bucket(kind, query.step);
    // GROUP BY and ORDER BY repeat the expression because the alias ts is also a stored column,
    // and the bare name could mean the raw second. With step 300 the sums are divided by 5.
    sql = "SELECT " + b + " AS ts, uid" + merged_items(kind, minutes_up(query.step)) + where_sql(kind, query) +
          " GROUP BY " + b + ", uid ORDER BY " + b + " ASC";
  } else {
    sql = "SELECT " + std::string(kRawColumns) + where_sql(kind, query) + " ORDER BY ts ASC";
  }
  return capped(std::move(sql), query, cap, offset);
}

// Counts what build_vex_history_query would return with no limit or offset: groups when bucketed,
// else rows. The derived table is named because MySQL demands it.
BoundQuery build_vex_history_count(DbKind kind, const VexHistoryQuery& query) {
  std::string sql;
  if (is_bucketed(query)) {
    const std::string b = bucket(kind, query.step);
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
  q.limit = 0;
  return query_vex_history(pool, q, kVexChartRowCap);
}

Result<std::vector<VexHistoryRow>> query_vex_history(const DbPool& pool, const VexHistoryQuery& query,
                                                     uint32_t cap) {
  auto first = build_vex_history_query(pool.kind(), query, cap);
  if (!first.ok()) return first.error();
  auto rows = fetch_rows(pool, first->sql, first->params);
  if (!rows.ok()) return rows.error();
  // A full answer may have cut the range; the oldest rows are then
  // skipped so the newest ones come back. The common, uncut answer costs
  // one statement.
  const uint64_t kept = query.limit != 0 ? std::min(query.limit, cap) : cap;
  if (kept != 0 && rows->size() >= kept) {
    auto count_q = build_vex_history_count(pool.kind(), query);
    auto counted = fetch_rows(pool, count_q.sql, count_q.params);
    if (!counted.ok()) return counted.error();
    std::optional<int64_t> total;
    if (!counted->empty() && !counted->front().empty()) total = parse_opt_i64(counted->front().front().second);
    // With a cap of 100 and no limit, 250 matching rows give an offset of 150, so rows 151 to 250
    // come back, still oldest first. A total equal to kept means nothing was cut, and an
    // unreadable total leaves the first answer in place.
    if (total && *total > 0 && static_cast<uint64_t>(*total) > kept) {
      auto newest = build_vex_history_query(pool.kind(), query, cap, static_cast<uint64_t>(*total) - kept);
      if (!newest.ok()) return newest.error();
      rows = fetch_rows(pool, newest->sql, newest->params);
      if (!rows.ok()) return rows.error();
    }
  }
  return decode_rows(*rows);
}

Result<BoundQuery> build_vex_history_grouped_query(DbKind kind, const VexHistoryQuery& query, uint32_t cap) {
  // An empty or reversed range keeps span 0, which minutes_up turns into 1, and a difference too
  // large for int64 becomes the maximum. A range of 86400 seconds divides the sums by 1440.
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
  auto rows = fetch_rows(pool, q->sql, q->params);
  if (!rows.ok()) return rows.error();
  auto out = decode_rows(*rows);
  // The select list has no ts, so decode_rows leaves it 0; each row gets the start of the range
  // instead.
  for (auto& r : out) r.ts = query.from;
  return out;
}

}  // namespace tessorim::cli
